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
namespace tpm = zulfacts::tpm;
using zulfacts::TpmAddress;

// Register names, offsets and bits are facts/PlatformFacts.h's, as they are
// (TPM_ACCESS_0 and the CRB's TPM_LOC_STATE_0 share offset 0). The accesses
// take an offset in the locality-0 window.
UINT8 Read8(UINT64 Offset) { return Mmio8(TpmAddress(Offset)); }
UINT32 Read32(UINT64 Offset) { return Mmio32(TpmAddress(Offset)); }
void Write8(UINT64 Offset, UINT8 Value) { MmioWrite8(TpmAddress(Offset), Value); }
void Write32(UINT64 Offset, UINT32 Value) { MmioWrite32(TpmAddress(Offset), Value); }
constexpr UINT64 STEP_WAIT_MS = 1000;
constexpr UINT64 COMMAND_WAIT_MS = 10000;

using zulfacts::BigEndian16;
using zulfacts::BigEndian32;

// The condition is tested once more after the deadline, so a change that arrives between the last
// test and the time check still counts as success.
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
  return static_cast<UINT16>(Read8(fifo::kBurstCountLow) | (Read8(fifo::kBurstCountHigh) << 8));
}

bool FifoDataAvailable() {
  constexpr UINT8 Ready = fifo::kStsValid | fifo::kStsDataAvail;
  return (Read8(fifo::kSts) & Ready) == Ready;
}

CONST CHAR8 *FifoSendReceive(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  Write8(fifo::kSts, fifo::kStsCommandReady);
  if (!WaitFor(STEP_WAIT_MS, [] { return (Read8(fifo::kSts) & fifo::kStsCommandReady) != 0; })) {
    return "fifo-ready";
  }
  UINT32 Sent = 0;
  while (Sent < Size) {
    UINT16 Burst = 0;
    if (!WaitFor(STEP_WAIT_MS, [&Burst] { return (Burst = FifoBurstCount()) != 0; })) {
      return "fifo-burst";
    }
    for (; Burst > 0 && Sent < Size; Burst--) {
      Write8(fifo::kDataFifo, Command[Sent++]);
    }
  }
  if (!WaitFor(STEP_WAIT_MS, [] { return (Read8(fifo::kSts) & fifo::kStsValid) != 0; }) ||
      (Read8(fifo::kSts) & fifo::kStsExpect) != 0) {
    return "fifo-expect";
  }
  Write8(fifo::kSts, fifo::kStsGo);
  if (!WaitFor(COMMAND_WAIT_MS, FifoDataAvailable)) {
    return "fifo-response";
  }
  UINT32 Wanted = tpm::kHeaderSize;
  while (Exchange->Size < Wanted) {
    if (!WaitFor(STEP_WAIT_MS, FifoDataAvailable)) {
      return "fifo-short";
    }
    Exchange->Response[Exchange->Size++] = Read8(fifo::kDataFifo);
    if (Exchange->Size == tpm::kHeaderSize) {
      Wanted = BigEndian32(&Exchange->Response[2]);
      if (Wanted < tpm::kHeaderSize || Wanted > TPM_RESPONSE_CAPACITY) {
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
  if ((Read8(fifo::kAccess) & fifo::kAccessActiveLocality) == 0) {
    Write8(fifo::kAccess, fifo::kAccessRequestUse);
    if (!WaitFor(STEP_WAIT_MS, [] {
          return (Read8(fifo::kAccess) & (fifo::kAccessValid | fifo::kAccessActiveLocality)) ==
                 (fifo::kAccessValid | fifo::kAccessActiveLocality);
        })) {
      Exchange->Error = "fifo-locality";
      return;
    }
  }
  Exchange->Error = FifoSendReceive(Command, Size, Exchange);
  // Leave the TPM as it was found: ready for the next command, locality free.
  Write8(fifo::kSts, fifo::kStsCommandReady);
  Write8(fifo::kAccess, fifo::kAccessActiveLocality);
}

bool CrbLocalityZeroAssigned() {
  UINT32 State = Read32(crb::kLocState);
  return (State & (crb::kLocStateRegValid | crb::kLocStateAssigned)) ==
             (crb::kLocStateRegValid | crb::kLocStateAssigned) &&
         (State & crb::kLocStateActiveLocalityMask) == 0;
}

CONST CHAR8 *CrbSendReceive(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  if ((Read32(crb::kCtrlSts) & crb::kCtrlStsTpmStatus) != 0) {
    return "crb-fatal";
  }
  Write32(crb::kCtrlReq, crb::kCtrlReqCmdReady);
  if (!WaitFor(STEP_WAIT_MS, [] {
        return (Read32(crb::kCtrlReq) & crb::kCtrlReqCmdReady) == 0 &&
               (Read32(crb::kCtrlSts) & crb::kCtrlStsTpmIdle) == 0;
      })) {
    return "crb-ready";
  }
  UINT64 CommandAddress =
      Read32(crb::kCmdLowAddress) | (static_cast<UINT64>(Read32(crb::kCmdHighAddress)) << 32);
  UINT32 CommandCapacity = Read32(crb::kCmdSize);
  UINT64 ResponseAddress =
      Read32(crb::kRspLowAddress) | (static_cast<UINT64>(Read32(crb::kRspHighAddress)) << 32);
  UINT32 ResponseCapacity = Read32(crb::kRspSize);
  if (CommandAddress == 0 || ResponseAddress == 0) {
    return "crb-buffer";
  }
  if (Size > CommandCapacity) {
    return "crb-command-size";
  }
  for (UINT32 Index = 0; Index < Size; Index++) {
    MmioWrite8(CommandAddress + Index, Command[Index]);
  }
  Write32(crb::kCtrlStart, 1);
  if (!WaitFor(COMMAND_WAIT_MS, [] { return Read32(crb::kCtrlStart) == 0; })) {
    return "crb-start";
  }
  for (UINT32 Index = 0; Index < tpm::kHeaderSize; Index++) {
    Exchange->Response[Index] = Mmio8(ResponseAddress + Index);
  }
  Exchange->Size = tpm::kHeaderSize;
  UINT32 Wanted = BigEndian32(&Exchange->Response[2]);
  if (Wanted < tpm::kHeaderSize || Wanted > TPM_RESPONSE_CAPACITY || Wanted > ResponseCapacity) {
    return "crb-size";
  }
  for (UINT32 Index = tpm::kHeaderSize; Index < Wanted; Index++) {
    Exchange->Response[Index] = Mmio8(ResponseAddress + Index);
  }
  Exchange->Size = Wanted;
  return NULL;
}

void CrbExchange(CONST UINT8 *Command, UINT32 Size, TPM_EXCHANGE *Exchange) {
  if (!CrbLocalityZeroAssigned()) {
    Write32(crb::kLocCtrl, crb::kLocCtrlRequestAccess);
    if (!WaitFor(STEP_WAIT_MS, CrbLocalityZeroAssigned)) {
      Exchange->Error = "crb-locality";
      return;
    }
  }
  Exchange->Error = CrbSendReceive(Command, Size, Exchange);
  // Leave the TPM as it was found: idle, locality free.
  Write32(crb::kCtrlReq, crb::kCtrlReqGoIdle);
  (void)WaitFor(STEP_WAIT_MS, [] { return (Read32(crb::kCtrlSts) & crb::kCtrlStsTpmIdle) != 0; });
  Write32(crb::kLocCtrl, crb::kLocCtrlRelinquish);
}

// TPM 2.0 commands (TCG TPM 2.0 Library, Part 3: Commands), big-endian.
constexpr UINT8 Tpm2PcrReadSha256Pcr0[] = {
    0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7E,  // PCR_Read
    0x00, 0x00, 0x00, 0x01,                                      // one selection
    0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};                         // SHA-256, PCR 0
// The size field is the sum of the parts: 10 + 4 + 4 + 9 + 2 + 16 = 45, or 0x2D. The TPM hashes
// the event data itself and extends the PCR in its active banks.
constexpr UINT8 Tpm2PcrEventPcr0[] = {
    0x80, 0x02, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x01, 0x3C,  // PCR_Event, sessions
    0x00, 0x00, 0x00, 0x00,                                      // PCR 0
    0x00, 0x00, 0x00, 0x09,                                      // authorization size
    0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,        // password session, empty
    0x00, 0x10,                                                  // event data: 16 bytes
    'Z', 'u', 'l', 'I', 'm', 'a', 'g', 'e', ' ', 'S', '3', ' ', 'm', 'a', 'r', 'k'};
// The final 00 01 selects the STATE type of shutdown, which keeps the PCR values for a later
// resume.
constexpr UINT8 Tpm2ShutdownState[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                       0x00, 0x00, 0x01, 0x45, 0x00, 0x01};

// TPM 1.2 commands (TCG TPM 1.2 Main, Part 3: Commands), big-endian.
constexpr const UINT8 (&Tpm12PcrReadPcr0)[14] = zulfacts::tpm::kTpm12PcrReadCommand;
// TPM_Extend takes a finished 20-byte digest and does not hash event data, so the 16 text bytes
// are filled up with four more. The total is 10 + 4 + 20 = 34, or 0x22.
constexpr UINT8 Tpm12ExtendPcr0[] = {
    0x00, 0xC1, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x14,  // TPM_Extend
    0x00, 0x00, 0x00, 0x00,                                      // PCR 0
    'Z', 'u', 'l', 'I', 'm', 'a', 'g', 'e', ' ', 'S', '3', ' ', 'm', 'a', 'r', 'k',
    0x00, 0x00, 0x00, 0x01};
constexpr UINT8 Tpm12SaveState[] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x98};

// Every image carries its own size in bytes 2-5.
template <UINTN N>
constexpr bool SizedRight(const UINT8 (&Command)[N]) {
  // Changing a table without its size field breaks the build instead of failing at the TPM.
  return BigEndian32(Command + 2) == N;
}
static_assert(SizedRight(Tpm2PcrReadSha256Pcr0) && SizedRight(Tpm2PcrEventPcr0) &&
                  SizedRight(Tpm2ShutdownState) && SizedRight(Tpm12PcrReadPcr0) &&
                  SizedRight(Tpm12ExtendPcr0) && SizedRight(Tpm12SaveState),
              "command size fields");

constexpr UINT16 TPM_ST_NO_SESSIONS = zulfacts::tpm::kTpm20NoSessions;
constexpr UINT16 TPM_ST_SESSIONS = zulfacts::tpm::kTpm20Sessions;
constexpr UINT16 TPM_TAG_RSP_COMMAND = zulfacts::tpm::kTpm12ResponseCommand;
// Stands for a missing response code; callers tell it from a real one by looking at Error.
constexpr UINT32 NO_RESPONSE = 0xFFFFFFFF;

// First digest of a TPM2_PCR_Read response.
bool Tpm2FirstDigest(CONST TPM_EXCHANGE &Exchange, UINT8 Digest[4]) {
  UINT32 Offset = tpm::kHeaderSize + 4;  // pcrUpdateCounter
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

// Success takes two conditions: *Error is NULL and the returned code is 0. On a transport failure
// the code is NO_RESPONSE.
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
  return Size >= tpm::kHeaderSize ? BigEndian32(&Response[6]) : NO_RESPONSE;
}

TPM_WINDOW ReadTpmWindow() {
  TPM_WINDOW Window;
  Window.Access = Read8(fifo::kAccess);
  Window.InterfaceId = Read32(zulfacts::interface_id::kOffset);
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
  // Both fields are cleared here because callers may reuse the structure, as ProbeTpm does for its
  // second command.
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
  if (Probe.ResponseCode == 0 && Exchange.Size >= tpm::kHeaderSize + 20) {
    for (UINT32 Index = 0; Index < 4; Index++) {
      Probe.Digest[Index] = Exchange.Response[tpm::kHeaderSize + Index];
    }
    Probe.HaveDigest = true;
  }
  return Probe;
}

// A family other than Tpm20, including Unknown, gets the 1.2 command, so call this only after a
// probe has settled the family.
UINT32 ExtendPcr0Marker(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error) {
  if (Family == TpmFamily::Tpm20) {
    return Submit(Window, Tpm2PcrEventPcr0, sizeof(Tpm2PcrEventPcr0), Error);
  }
  return Submit(Window, Tpm12ExtendPcr0, sizeof(Tpm12ExtendPcr0), Error);
}

// This should be the last TPM command before the suspend, after ExtendPcr0Marker, because later
// commands can void the saved state. As above, families other than Tpm20 get the 1.2 command.
UINT32 SaveTpmState(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error) {
  if (Family == TpmFamily::Tpm20) {
    return Submit(Window, Tpm2ShutdownState, sizeof(Tpm2ShutdownState), Error);
  }
  return Submit(Window, Tpm12SaveState, sizeof(Tpm12SaveState), Error);
}

}  // namespace zulimage
