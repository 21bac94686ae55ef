// The image's own TPM exchange over the FIFO (TCG PC Client Platform TPM
// Profile FIFO / TIS 1.3) or CRB register set, locality 0.
#include "image/ImageTpm.h"

#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"
#include "image/Io.h"

namespace zulimage {
namespace {

namespace fifo = zulfacts::fifo;
namespace crb = zulfacts::crb;
using zulfacts::TpmAddress;

constexpr UINT64 REG_ACCESS = TpmAddress(fifo::kAccess);  // CRB: TPM_LOC_STATE_0
constexpr UINT64 REG_INTERFACE_ID = TpmAddress(zulfacts::interface_id::kOffset);

// FIFO register set.
constexpr UINT64 FIFO_STS = TpmAddress(fifo::kSts);
constexpr UINT64 FIFO_BURST_LOW = TpmAddress(fifo::kBurstCountLow);
constexpr UINT64 FIFO_BURST_HIGH = TpmAddress(fifo::kBurstCountHigh);
constexpr UINT64 FIFO_DATA = TpmAddress(fifo::kDataFifo);
constexpr UINT8 ACCESS_VALID = fifo::kAccessValid;
constexpr UINT8 ACCESS_ACTIVE_LOCALITY = fifo::kAccessActiveLocality;
constexpr UINT8 ACCESS_REQUEST_USE = fifo::kAccessRequestUse;
constexpr UINT8 STS_VALID = fifo::kStsValid;
constexpr UINT8 STS_COMMAND_READY = fifo::kStsCommandReady;
constexpr UINT8 STS_GO = fifo::kStsGo;
constexpr UINT8 STS_DATA_AVAIL = fifo::kStsDataAvail;
constexpr UINT8 STS_EXPECT = fifo::kStsExpect;

// CRB register set.
constexpr UINT64 CRB_LOC_STATE = TpmAddress(crb::kLocState);
constexpr UINT64 CRB_LOC_CTRL = TpmAddress(crb::kLocCtrl);
constexpr UINT64 CRB_CTRL_REQ = TpmAddress(crb::kCtrlReq);
constexpr UINT64 CRB_CTRL_STS = TpmAddress(crb::kCtrlSts);
constexpr UINT64 CRB_CTRL_START = TpmAddress(crb::kCtrlStart);
constexpr UINT64 CRB_CTRL_CMD_SIZE = TpmAddress(crb::kCmdSize);
constexpr UINT64 CRB_CTRL_CMD_LADDR = TpmAddress(crb::kCmdLowAddress);
constexpr UINT64 CRB_CTRL_CMD_HADDR = TpmAddress(crb::kCmdHighAddress);
constexpr UINT64 CRB_CTRL_RSP_SIZE = TpmAddress(crb::kRspSize);
constexpr UINT64 CRB_CTRL_RSP_LADDR = TpmAddress(crb::kRspLowAddress);
constexpr UINT64 CRB_CTRL_RSP_HADDR = TpmAddress(crb::kRspHighAddress);
constexpr UINT32 LOC_STATE_VALID = crb::kLocStateRegValid;
constexpr UINT32 LOC_STATE_ASSIGNED = crb::kLocStateAssigned;
constexpr UINT32 LOC_STATE_ACTIVE_MASK = crb::kLocStateActiveLocalityMask;
constexpr UINT32 LOC_CTRL_REQUEST = crb::kLocCtrlRequestAccess;
constexpr UINT32 LOC_CTRL_RELINQUISH = crb::kLocCtrlRelinquish;
constexpr UINT32 CTRL_REQ_CMD_READY = crb::kCtrlReqCmdReady;
constexpr UINT32 CTRL_REQ_GO_IDLE = crb::kCtrlReqGoIdle;
constexpr UINT32 CTRL_STS_FATAL = crb::kCtrlStsTpmStatus;
constexpr UINT32 CTRL_STS_IDLE = crb::kCtrlStsTpmIdle;

constexpr UINT32 HEADER_SIZE = zulfacts::tpm::kHeaderSize;
constexpr UINT64 STEP_WAIT_MS = 1000;
constexpr UINT64 COMMAND_WAIT_MS = 10000;

using zulfacts::BigEndian16;
using zulfacts::BigEndian32;

template <typename CONDITION>
bool WaitFor(UINT64 Milliseconds, CONDITION Condition) {
  Deadline Limit(Milliseconds);
  while (!Condition()) {
    if (Limit.Passed()) {
      return Condition();
    }
    CpuPause();
  }
  return true;
}

UINT16 FifoBurstCount() {
  return static_cast<UINT16>(Mmio8(FIFO_BURST_LOW) | (Mmio8(FIFO_BURST_HIGH) << 8));
}

bool FifoDataAvailable() {
  return (Mmio8(FIFO_STS) & (STS_VALID | STS_DATA_AVAIL)) == (STS_VALID | STS_DATA_AVAIL);
}

CONST CHAR8 *FifoSendReceive(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  MmioWrite8(FIFO_STS, STS_COMMAND_READY);
  if (!WaitFor(STEP_WAIT_MS, [] { return (Mmio8(FIFO_STS) & STS_COMMAND_READY) != 0; })) {
    return "fifo-ready";
  }
  UINT32 Sent = 0;
  while (Sent < Size) {
    UINT16 Burst = 0;
    if (!WaitFor(STEP_WAIT_MS, [&Burst] { return (Burst = FifoBurstCount()) != 0; })) {
      return "fifo-burst";
    }
    for (; Burst > 0 && Sent < Size; Burst--) {
      MmioWrite8(FIFO_DATA, Command[Sent++]);
    }
  }
  if (!WaitFor(STEP_WAIT_MS, [] { return (Mmio8(FIFO_STS) & STS_VALID) != 0; }) ||
      (Mmio8(FIFO_STS) & STS_EXPECT) != 0) {
    return "fifo-expect";
  }
  MmioWrite8(FIFO_STS, STS_GO);
  if (!WaitFor(COMMAND_WAIT_MS, FifoDataAvailable)) {
    return "fifo-response";
  }
  UINT32 Wanted = HEADER_SIZE;
  while (Exchange->Size < Wanted) {
    if (!WaitFor(STEP_WAIT_MS, FifoDataAvailable)) {
      return "fifo-short";
    }
    Exchange->Response[Exchange->Size++] = Mmio8(FIFO_DATA);
    if (Exchange->Size == HEADER_SIZE) {
      Wanted = BigEndian32(&Exchange->Response[2]);
      if (Wanted < HEADER_SIZE || Wanted > TPM_RESPONSE_CAPACITY) {
        return "fifo-size";
      }
    }
  }
  if (FifoDataAvailable()) {
    return "fifo-extra";
  }
  return NULL;
}

void FifoExchange(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  if ((Mmio8(REG_ACCESS) & ACCESS_ACTIVE_LOCALITY) == 0) {
    MmioWrite8(REG_ACCESS, ACCESS_REQUEST_USE);
    if (!WaitFor(STEP_WAIT_MS, [] {
          return (Mmio8(REG_ACCESS) & (ACCESS_VALID | ACCESS_ACTIVE_LOCALITY)) ==
                 (ACCESS_VALID | ACCESS_ACTIVE_LOCALITY);
        })) {
      Exchange->Error = "fifo-locality";
      return;
    }
  }
  Exchange->Error = FifoSendReceive(Command, Size, Exchange);
  // Leave the TPM as it was found: ready for the next command, locality free.
  MmioWrite8(FIFO_STS, STS_COMMAND_READY);
  MmioWrite8(REG_ACCESS, ACCESS_ACTIVE_LOCALITY);
}

bool CrbLocalityZeroAssigned() {
  UINT32 State = Mmio32(CRB_LOC_STATE);
  return (State & (LOC_STATE_VALID | LOC_STATE_ASSIGNED)) ==
             (LOC_STATE_VALID | LOC_STATE_ASSIGNED) &&
         (State & LOC_STATE_ACTIVE_MASK) == 0;
}

CONST CHAR8 *CrbSendReceive(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  if ((Mmio32(CRB_CTRL_STS) & CTRL_STS_FATAL) != 0) {
    return "crb-fatal";
  }
  MmioWrite32(CRB_CTRL_REQ, CTRL_REQ_CMD_READY);
  if (!WaitFor(STEP_WAIT_MS, [] {
        return (Mmio32(CRB_CTRL_REQ) & CTRL_REQ_CMD_READY) == 0 &&
               (Mmio32(CRB_CTRL_STS) & CTRL_STS_IDLE) == 0;
      })) {
    return "crb-ready";
  }
  UINT64 CommandAddress =
      Mmio32(CRB_CTRL_CMD_LADDR) | (static_cast<UINT64>(Mmio32(CRB_CTRL_CMD_HADDR)) << 32);
  UINT32 CommandCapacity = Mmio32(CRB_CTRL_CMD_SIZE);
  UINT64 ResponseAddress =
      Mmio32(CRB_CTRL_RSP_LADDR) | (static_cast<UINT64>(Mmio32(CRB_CTRL_RSP_HADDR)) << 32);
  UINT32 ResponseCapacity = Mmio32(CRB_CTRL_RSP_SIZE);
  if (CommandAddress == 0 || ResponseAddress == 0) {
    return "crb-buffer";
  }
  if (Size > CommandCapacity) {
    return "crb-command-size";
  }
  for (UINT32 Index = 0; Index < Size; Index++) {
    MmioWrite8(CommandAddress + Index, Command[Index]);
  }
  MmioWrite32(CRB_CTRL_START, 1);
  if (!WaitFor(COMMAND_WAIT_MS, [] { return Mmio32(CRB_CTRL_START) == 0; })) {
    return "crb-start";
  }
  for (UINT32 Index = 0; Index < HEADER_SIZE; Index++) {
    Exchange->Response[Index] = Mmio8(ResponseAddress + Index);
  }
  Exchange->Size = HEADER_SIZE;
  UINT32 Wanted = BigEndian32(&Exchange->Response[2]);
  if (Wanted < HEADER_SIZE || Wanted > TPM_RESPONSE_CAPACITY || Wanted > ResponseCapacity) {
    return "crb-size";
  }
  for (UINT32 Index = HEADER_SIZE; Index < Wanted; Index++) {
    Exchange->Response[Index] = Mmio8(ResponseAddress + Index);
  }
  Exchange->Size = Wanted;
  return NULL;
}

void CrbExchange(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  if (!CrbLocalityZeroAssigned()) {
    MmioWrite32(CRB_LOC_CTRL, LOC_CTRL_REQUEST);
    if (!WaitFor(STEP_WAIT_MS, CrbLocalityZeroAssigned)) {
      Exchange->Error = "crb-locality";
      return;
    }
  }
  Exchange->Error = CrbSendReceive(Command, Size, Exchange);
  // Leave the TPM as it was found: idle, locality free.
  MmioWrite32(CRB_CTRL_REQ, CTRL_REQ_GO_IDLE);
  (void)WaitFor(STEP_WAIT_MS, [] { return (Mmio32(CRB_CTRL_STS) & CTRL_STS_IDLE) != 0; });
  MmioWrite32(CRB_LOC_CTRL, LOC_CTRL_RELINQUISH);
}

// TPM 2.0 commands (TCG TPM 2.0 Library, Part 3: Commands), big-endian.
constexpr UINT8 Tpm2PcrReadSha256Pcr0[] = {
    0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7E,  // PCR_Read
    0x00, 0x00, 0x00, 0x01,                                      // one selection
    0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};                         // SHA-256, PCR 0
constexpr UINT8 Tpm2PcrEventPcr0[] = {
    0x80, 0x02, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x01, 0x3C,  // PCR_Event, sessions
    0x00, 0x00, 0x00, 0x00,                                      // PCR 0
    0x00, 0x00, 0x00, 0x09,                                      // authorization size
    0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,        // password session, empty
    0x00, 0x10,                                                  // event data: 16 bytes
    'Z', 'u', 'l', 'I', 'm', 'a', 'g', 'e', ' ', 'S', '3', ' ', 'm', 'a', 'r', 'k'};
constexpr UINT8 Tpm2ShutdownState[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                       0x00, 0x00, 0x01, 0x45, 0x00, 0x01};

// TPM 1.2 commands (TCG TPM 1.2 Main, Part 3: Commands), big-endian.
constexpr const UINT8 (&Tpm12PcrReadPcr0)[14] = zulfacts::tpm::kTpm12PcrReadCommand;
constexpr UINT8 Tpm12ExtendPcr0[] = {
    0x00, 0xC1, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x14,  // TPM_Extend
    0x00, 0x00, 0x00, 0x00,                                      // PCR 0
    'Z', 'u', 'l', 'I', 'm', 'a', 'g', 'e', ' ', 'S', '3', ' ', 'm', 'a', 'r', 'k',
    0x00, 0x00, 0x00, 0x01};
constexpr UINT8 Tpm12SaveState[] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x98};

// Every image carries its own size in bytes 2-5.
template <UINTN N>
constexpr bool SizedRight(const UINT8 (&Command)[N]) {
  return BigEndian32(Command + 2) == N;
}
static_assert(SizedRight(Tpm2PcrReadSha256Pcr0) && SizedRight(Tpm2PcrEventPcr0) &&
                  SizedRight(Tpm2ShutdownState) && SizedRight(Tpm12PcrReadPcr0) &&
                  SizedRight(Tpm12ExtendPcr0) && SizedRight(Tpm12SaveState),
              "command size fields");

constexpr UINT16 TPM_ST_NO_SESSIONS = zulfacts::tpm::kTpm20NoSessions;
constexpr UINT16 TPM_ST_SESSIONS = zulfacts::tpm::kTpm20Sessions;
constexpr UINT16 TPM_TAG_RSP_COMMAND = zulfacts::tpm::kTpm12ResponseCommand;
constexpr UINT32 NO_RESPONSE = 0xFFFFFFFF;

// First digest of a TPM2_PCR_Read response.
bool Tpm2FirstDigest(CONST TPM_EXCHANGE &Exchange, UINT8 Digest[4]) {
  UINT32 Offset = HEADER_SIZE + 4;  // pcrUpdateCounter
  if (Exchange.Size < Offset + 4) {
    return false;
  }
  UINT32 Selections = BigEndian32(&Exchange.Response[Offset]);
  Offset += 4;
  for (UINT32 Index = 0; Index < Selections; Index++) {
    if (Exchange.Size < Offset + 3) {
      return false;
    }
    Offset += 3 + Exchange.Response[Offset + 2];
  }
  if (Exchange.Size < Offset + 4 || BigEndian32(&Exchange.Response[Offset]) == 0) {
    return false;
  }
  Offset += 4;
  if (Exchange.Size < Offset + 2) {
    return false;
  }
  UINT16 Length = BigEndian16(&Exchange.Response[Offset]);
  Offset += 2;
  if (Length < 4 || Exchange.Size < Offset + Length) {
    return false;
  }
  for (UINT32 Index = 0; Index < 4; Index++) {
    Digest[Index] = Exchange.Response[Offset + Index];
  }
  return true;
}

UINT32 Submit(CONST TPM_WINDOW &Window, CONST UINT8 *Command, UINT32 Size,
              CONST CHAR8 **Error) {
  TPM_EXCHANGE Exchange;
  TpmExchange(Window, Command, Size, &Exchange);
  *Error = Exchange.Error;
  return Exchange.Error == NULL ? Exchange.Code() : NO_RESPONSE;
}

}  // namespace

UINT16 TPM_EXCHANGE::Tag() const { return Size >= 2 ? BigEndian16(&Response[0]) : 0; }
UINT32 TPM_EXCHANGE::Code() const {
  return Size >= HEADER_SIZE ? BigEndian32(&Response[6]) : NO_RESPONSE;
}

TPM_WINDOW ReadTpmWindow() {
  TPM_WINDOW Window;
  Window.Access = Mmio8(REG_ACCESS);
  Window.InterfaceId = Mmio32(REG_INTERFACE_ID);
  if (Window.Access == 0x00 || Window.Access == 0xFF) {
    Window.Interface = TpmInterface::None;
  } else if (Window.InterfaceId != 0xFFFFFFFF && (Window.InterfaceId & 0xF) == 0x1) {
    Window.Interface = TpmInterface::Crb;
  } else {
    // FIFO (type 0), TIS 1.3 (all ones or no identifier).
    Window.Interface = TpmInterface::Fifo;
  }
  return Window;
}

CONST CHAR8 *InterfaceName(TpmInterface Interface) {
  switch (Interface) {
    case TpmInterface::Fifo:
      return "fifo";
    case TpmInterface::Crb:
      return "crb";
    case TpmInterface::None:
      break;
  }
  return "none";
}

CONST CHAR8 *FamilyName(TpmFamily Family) {
  switch (Family) {
    case TpmFamily::Tpm12:
      return "1.2";
    case TpmFamily::Tpm20:
      return "2.0";
    case TpmFamily::Unknown:
      break;
  }
  return "none";
}

void TpmExchange(CONST TPM_WINDOW &Window, CONST UINT8 *Command, UINT32 Size,
                 TPM_EXCHANGE *Exchange) {
  Exchange->Error = NULL;
  Exchange->Size = 0;
  switch (Window.Interface) {
    case TpmInterface::Fifo:
      FifoExchange(Command, Size, Exchange);
      return;
    case TpmInterface::Crb:
      CrbExchange(Command, Size, Exchange);
      return;
    case TpmInterface::None:
      break;
  }
  Exchange->Error = "no-tpm";
}

TPM_PROBE ProbeTpm(CONST TPM_WINDOW &Window) {
  TPM_PROBE Probe;
  Probe.Present = Window.Interface != TpmInterface::None;
  Probe.Error = NULL;
  Probe.Family = TpmFamily::Unknown;
  Probe.ResponseCode = NO_RESPONSE;
  Probe.HaveDigest = false;
  if (!Probe.Present) {
    return Probe;
  }
  TPM_EXCHANGE Exchange;
  TpmExchange(Window, Tpm2PcrReadSha256Pcr0, sizeof(Tpm2PcrReadSha256Pcr0), &Exchange);
  if (Exchange.Error != NULL) {
    Probe.Error = Exchange.Error;
    return Probe;
  }
  UINT16 Tag = Exchange.Tag();
  if (Tag == TPM_ST_NO_SESSIONS || Tag == TPM_ST_SESSIONS) {
    Probe.Family = TpmFamily::Tpm20;
    Probe.ResponseCode = Exchange.Code();
    Probe.HaveDigest = Probe.ResponseCode == 0 && Tpm2FirstDigest(Exchange, Probe.Digest);
    return Probe;
  }
  if (Tag != TPM_TAG_RSP_COMMAND) {
    Probe.Error = "unknown-tag";
    return Probe;
  }
  Probe.Family = TpmFamily::Tpm12;
  TpmExchange(Window, Tpm12PcrReadPcr0, sizeof(Tpm12PcrReadPcr0), &Exchange);
  if (Exchange.Error != NULL) {
    Probe.Error = Exchange.Error;
    return Probe;
  }
  Probe.ResponseCode = Exchange.Code();
  if (Probe.ResponseCode == 0 && Exchange.Size >= HEADER_SIZE + 20) {
    for (UINT32 Index = 0; Index < 4; Index++) {
      Probe.Digest[Index] = Exchange.Response[HEADER_SIZE + Index];
    }
    Probe.HaveDigest = true;
  }
  return Probe;
}

UINT32 ExtendPcr0Marker(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error) {
  if (Family == TpmFamily::Tpm20) {
    return Submit(Window, Tpm2PcrEventPcr0, sizeof(Tpm2PcrEventPcr0), Error);
  }
  return Submit(Window, Tpm12ExtendPcr0, sizeof(Tpm12ExtendPcr0), Error);
}

UINT32 SaveTpmState(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error) {
  if (Family == TpmFamily::Tpm20) {
    return Submit(Window, Tpm2ShutdownState, sizeof(Tpm2ShutdownState), Error);
  }
  return Submit(Window, Tpm12SaveState, sizeof(Tpm12SaveState), Error);
}

}  // namespace zulimage
