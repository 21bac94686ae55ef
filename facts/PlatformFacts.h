// The hardware facts and the module's limits every part outside the module shares: the TPM
// register window (TCG PC Client Platform TPM Profile: FIFO and CRB register
// sets), the chipset's PTT status register, the RTC and CMOS ports, the GUIDs
// and variables the module reads or installs, the six command images it sends,
// and the limits of its waits. The simulator, the image's checks, the fuzzers
// and the tests take them from here, once. The module keeps its own
// definitions, so that what checks the module does not share its constants;
// tests/facts/ compares the two sets value by value.
//
// Freestanding: nothing beyond <stdint.h> and <stddef.h>, the compiler's own
// headers, so that the bare-metal image and the test PEIMs (built for a target
// without a C++ library) can use it too.
#ifndef ZUL_FACTS_PLATFORMFACTS_H_
#define ZUL_FACTS_PLATFORMFACTS_H_

#include <stddef.h>
#include <stdint.h>

namespace zulfacts {

// ---------------------------------------------------------------------------
// The TPM's locality-0 register window.
inline constexpr uint64_t kTpmWindowBase = 0xFED40000;
inline constexpr uint64_t kTpmWindowSize = 0x1000;
constexpr uint64_t TpmAddress(uint64_t offset) { return kTpmWindowBase + offset; }

// TPM_INTERFACE_ID_0 (both register sets, offset 0x30).
namespace interface_id {
inline constexpr uint64_t kOffset = 0x30;
inline constexpr uint64_t kHighOffset = 0x34;  // CRB: DID/VID
inline constexpr uint32_t kNone = 0x00000000;
inline constexpr uint32_t kAllOnes = 0xFFFFFFFF;  // also what a TIS 1.3 part without it reads
inline constexpr uint32_t kTypeMask = 0x0000000F;
inline constexpr uint32_t kTypeFifo = 0x0;
inline constexpr uint32_t kTypeCrb = 0x1;
inline constexpr uint32_t kVersionCrb = 0x1u << 4;
inline constexpr uint32_t kCapLocality = 1u << 8;
inline constexpr uint32_t kCapCrbIdleBypass = 1u << 9;
inline constexpr uint32_t kCapDataXfer64 = 0x3u << 11;
inline constexpr uint32_t kCapFifo = 1u << 13;
inline constexpr uint32_t kCapCrb = 1u << 14;
inline constexpr uint32_t kSelectorCrb = 0x1u << 17;
// A PTP FIFO part: InterfaceType FIFO, CapLocality, CapFIFO.
inline constexpr uint32_t kPtpFifo = kTypeFifo | kCapLocality | kCapFifo;
}  // namespace interface_id

// FIFO register set (TIS 1.3 / PTP FIFO), offsets in the window.
namespace fifo {
inline constexpr uint64_t kAccess = 0x00;
inline constexpr uint64_t kIntEnable = 0x08;
inline constexpr uint64_t kIntVector = 0x0C;
inline constexpr uint64_t kIntStatus = 0x10;
inline constexpr uint64_t kIntfCapability = 0x14;
inline constexpr uint64_t kSts = 0x18;
inline constexpr uint64_t kBurstCountLow = 0x19;
inline constexpr uint64_t kBurstCountHigh = 0x1A;
inline constexpr uint64_t kStsHigh = 0x1B;
inline constexpr uint64_t kDataFifo = 0x24;
inline constexpr uint64_t kXDataFifo = 0x80;
inline constexpr uint64_t kDidVid = 0xF00;
inline constexpr uint64_t kRid = 0xF04;

// TPM_ACCESS_0.
inline constexpr uint8_t kAccessEstablishment = 0x01;  // tpmEstablishment
inline constexpr uint8_t kAccessRequestUse = 0x02;
inline constexpr uint8_t kAccessBeenSeized = 0x10;
inline constexpr uint8_t kAccessActiveLocality = 0x20;  // written: relinquish
inline constexpr uint8_t kAccessValid = 0x80;            // tpmRegValidSts
// What TPM_ACCESS_0 reads when no TPM answers: nothing decoded (floating
// high) or a window that reads zero.
inline constexpr uint8_t kAccessFloating = 0xFF;
inline constexpr uint8_t kAccessNone = 0x00;

// TPM_STS_0, low byte.
inline constexpr uint8_t kStsResponseRetry = 0x02;
inline constexpr uint8_t kStsSelfTestDone = 0x04;
inline constexpr uint8_t kStsExpect = 0x08;
inline constexpr uint8_t kStsDataAvail = 0x10;
inline constexpr uint8_t kStsGo = 0x20;
inline constexpr uint8_t kStsCommandReady = 0x40;
inline constexpr uint8_t kStsValid = 0x80;
// TPM_STS_0, byte 3: tpmFamily (bits 27:26) = 01 for TPM 2.0.
inline constexpr uint8_t kStsHighFamilyTpm20 = 0x04;
}  // namespace fifo

// CRB register set, offsets in the window.
namespace crb {
inline constexpr uint64_t kLocState = 0x00;
inline constexpr uint64_t kLocCtrl = 0x08;
inline constexpr uint64_t kLocSts = 0x0C;
inline constexpr uint64_t kCtrlExt = 0x38;
inline constexpr uint64_t kCtrlReq = 0x40;
inline constexpr uint64_t kCtrlSts = 0x44;
inline constexpr uint64_t kCtrlCancel = 0x48;
inline constexpr uint64_t kCtrlStart = 0x4C;
inline constexpr uint64_t kIntEnable = 0x50;
inline constexpr uint64_t kIntSts = 0x54;
inline constexpr uint64_t kCmdSize = 0x58;
inline constexpr uint64_t kCmdLowAddress = 0x5C;
inline constexpr uint64_t kCmdHighAddress = 0x60;
inline constexpr uint64_t kRspSize = 0x64;
inline constexpr uint64_t kRspLowAddress = 0x68;
inline constexpr uint64_t kRspHighAddress = 0x6C;
inline constexpr uint64_t kDataBuffer = 0x80;

// TPM_LOC_STATE_0.
inline constexpr uint32_t kLocStateEstablishment = 1u << 0;
inline constexpr uint32_t kLocStateAssigned = 1u << 1;
inline constexpr uint32_t kLocStateActiveLocalityMask = 0x7u << 2;
inline constexpr uint32_t kLocStateRegValid = 1u << 7;
// TPM_LOC_CTRL_0.
inline constexpr uint32_t kLocCtrlRequestAccess = 1u << 0;
inline constexpr uint32_t kLocCtrlRelinquish = 1u << 1;
inline constexpr uint32_t kLocCtrlSeize = 1u << 2;
// TPM_LOC_STS_0.
inline constexpr uint32_t kLocStsGranted = 1u << 0;
// TPM_CRB_CTRL_REQ_0.
inline constexpr uint32_t kCtrlReqCmdReady = 1u << 0;
inline constexpr uint32_t kCtrlReqGoIdle = 1u << 1;
// TPM_CRB_CTRL_STS_0.
inline constexpr uint32_t kCtrlStsTpmStatus = 1u << 0;  // fatal error
inline constexpr uint32_t kCtrlStsTpmIdle = 1u << 1;
// TPM_CRB_CTRL_START_0.
inline constexpr uint32_t kCtrlStartCommand = 1u << 0;

// The buffer the module sets up when the platform has set up none: command
// and response both at the start of the data buffer, this many bytes each.
inline constexpr uint32_t kModuleBufferSize = 1280;
}  // namespace crb

// The chipset's PTT status register: a PTT when bits 16, 17 and 18 all read 1.
namespace ptt {
inline constexpr uint64_t kStatusAddress = 0xFED30800;
inline constexpr uint32_t kPresentMask = 0x00070000;
}  // namespace ptt

// The registers' names, as the TCG PC Client Platform TPM Profile (PTP)
// Specification names them (locality 0): a register of `size` bytes at
// `offset` in the window.
struct RegisterName {
  uint64_t offset;
  uint64_t size;
  const char *name;
};
namespace fifo {
inline constexpr RegisterName kRegisterNames[] = {
    {kAccess, 1, "TPM_ACCESS_0"},
    {kIntEnable, 4, "TPM_INT_ENABLE_0"},
    {kIntVector, 1, "TPM_INT_VECTOR_0"},
    {kIntStatus, 4, "TPM_INT_STATUS_0"},
    {kIntfCapability, 4, "TPM_INTF_CAPABILITY_0"},
    {kSts, 4, "TPM_STS_0"},
    {kDataFifo, 4, "TPM_DATA_FIFO_0"},
    {interface_id::kOffset, 4, "TPM_INTERFACE_ID_0"},
    {kXDataFifo, 4, "TPM_XDATA_FIFO_0"},
    {kDidVid, 4, "TPM_DID_VID_0"},
    {kRid, 1, "TPM_RID_0"},
};
}  // namespace fifo
namespace crb {
inline constexpr RegisterName kRegisterNames[] = {
    {kLocState, 4, "TPM_LOC_STATE_0"},
    {kLocCtrl, 4, "TPM_LOC_CTRL_0"},
    {kLocSts, 4, "TPM_LOC_STS_0"},
    {interface_id::kOffset, 8, "TPM_CRB_INTF_ID_0"},
    {kCtrlExt, 8, "TPM_CRB_CTRL_EXT_0"},
    {kCtrlReq, 4, "TPM_CRB_CTRL_REQ_0"},
    {kCtrlSts, 4, "TPM_CRB_CTRL_STS_0"},
    {kCtrlCancel, 4, "TPM_CRB_CTRL_CANCEL_0"},
    {kCtrlStart, 4, "TPM_CRB_CTRL_START_0"},
    {kIntEnable, 4, "TPM_CRB_INT_ENABLE_0"},
    {kIntSts, 4, "TPM_CRB_INT_STS_0"},
    {kCmdSize, 4, "TPM_CRB_CTRL_CMD_SIZE_0"},
    {kCmdLowAddress, 4, "TPM_CRB_CTRL_CMD_LADDR_0"},
    {kCmdHighAddress, 4, "TPM_CRB_CTRL_CMD_HADDR_0"},
    {kRspSize, 4, "TPM_CRB_CTRL_RSP_SIZE_0"},
    {kRspLowAddress, 8, "TPM_CRB_CTRL_RSP_ADDR_0"},
    {kDataBuffer, kTpmWindowSize - kDataBuffer, "TPM_CRB_DATA_BUFFER_0"},
};
}  // namespace crb

// The real-time clock and CMOS: ports 0x70/0x71 reach the lower bank (RTC
// registers first), ports 0x72/0x73 the whole 256 bytes with an 8-bit index.
namespace cmos {
inline constexpr uint16_t kRtcIndexPort = 0x70;
inline constexpr uint16_t kRtcDataPort = 0x71;
inline constexpr uint16_t kExtendedIndexPort = 0x72;
inline constexpr uint16_t kExtendedDataPort = 0x73;
inline constexpr uint16_t kFirstPort = kRtcIndexPort;
inline constexpr unsigned kPortCount = 4;

// RTC registers (MC146818).
inline constexpr uint8_t kSeconds = 0x00;
inline constexpr uint8_t kMinutes = 0x02;
inline constexpr uint8_t kHours = 0x04;
inline constexpr uint8_t kWeekday = 0x06;
inline constexpr uint8_t kDayOfMonth = 0x07;
inline constexpr uint8_t kMonth = 0x08;
inline constexpr uint8_t kYear = 0x09;
inline constexpr uint8_t kStatusA = 0x0A;
inline constexpr uint8_t kStatusB = 0x0B;
inline constexpr uint8_t kStatusC = 0x0C;
inline constexpr uint8_t kStatusD = 0x0D;
inline constexpr uint8_t kStatusAUpdateInProgress = 0x80;
inline constexpr uint8_t kStatusB24Hour = 0x02;
inline constexpr uint8_t kStatusBBinary = 0x04;
inline constexpr uint8_t kStatusDValidRam = 0x80;
// The alarm (the image's S3 wake): its registers, "don't care" in each of
// them, and the alarm interrupt's enable in status register B.
inline constexpr uint8_t kSecondsAlarm = 0x01;
inline constexpr uint8_t kMinutesAlarm = 0x03;
inline constexpr uint8_t kHoursAlarm = 0x05;
inline constexpr uint8_t kAlarmAny = 0xFF;
inline constexpr uint8_t kStatusBAlarmInterrupt = 0x20;

// The module-entry recorder's cells in the upper bank.
inline constexpr uint8_t kRecorderFirstCell = 0x90;
inline constexpr uint8_t kRecorderInitialised = 0x98;
inline constexpr uint8_t kRecorderHistoryCount = 0x99;
inline constexpr unsigned kRecorderHistoryRows = 3;
inline constexpr unsigned kRecorderColumns = 9;
// CMOS index of each cell: row 0 the current record, rows 1-3 the history (1
// the oldest). Columns: four GUID bytes, checksum, auxiliary byte, month, two
// bytes of packed day, hour and minute.
inline constexpr uint8_t kRecorderCells[kRecorderHistoryRows + 1][kRecorderColumns] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};
}  // namespace cmos

// ---------------------------------------------------------------------------
// GUIDs, laid out as EFI_GUID is.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// The same GUID in a type of the same layout (EFI_GUID).
template <typename Layout>
constexpr Layout GuidAs(const Guid &guid) {
  return Layout{guid.data1,
                guid.data2,
                guid.data3,
                {guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
                 guid.data4[5], guid.data4[6], guid.data4[7]}};
}

namespace guids {
inline constexpr Guid kReadOnlyVariable2Ppi = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
inline constexpr Guid kMasterBootModePpi = {
    0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
inline constexpr Guid kSkipTpmStartupPpi = {
    0x6EE1B483, 0xA9B8, 0x4EAF, {0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B}};
inline constexpr Guid kSetupVariable = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr Guid kCpuSetupVariable = {
    0x75E3088B, 0x88BB, 0x490F, {0xAA, 0x29, 0xFA, 0xA8, 0x32, 0x44, 0xE8, 0xE3}};
// The module's firmware file.
inline constexpr Guid kModuleFile = {
    0x0D59AEB8, 0x285C, 0x47AD, {0x9F, 0xFB, 0x0D, 0xAD, 0x8B, 0xA7, 0x09, 0x24}};
}  // namespace guids

// The variables the entry point reads, and the byte it tests in each.
namespace variables {
inline constexpr char16_t kSetupName[] = u"Setup";
inline constexpr size_t kSetupSize = 1949;
inline constexpr size_t kSetupActivationOffset = 8;
inline constexpr char16_t kCpuSetupName[] = u"CpuSetup";
inline constexpr size_t kCpuSetupSize = 622;
inline constexpr size_t kCpuSetupWaitBypassOffset = 151;
}  // namespace variables

// EFI_BOOT_MODE values the module tells apart (PI: boot modes).
namespace boot_mode {
inline constexpr uint32_t kFullConfiguration = 0x00;
inline constexpr uint32_t kS3Resume = 0x11;
}  // namespace boot_mode

// ---------------------------------------------------------------------------
// TPM commands and responses (TPM 2.0 Library; TPM Main, for TPM 1.2): the
// header, the codes the module's sequences meet, and the six images it sends.
namespace tpm {
inline constexpr size_t kHeaderSize = 10;
inline constexpr size_t kHeaderSizeOffset = 2;  // commandSize / responseSize / paramSize
inline constexpr size_t kHeaderCodeOffset = 6;  // command code / ordinal / response code

inline constexpr uint16_t kTpm20NoSessions = 0x8001;  // TPM_ST_NO_SESSIONS
inline constexpr uint16_t kTpm20Sessions = 0x8002;    // TPM_ST_SESSIONS
inline constexpr uint16_t kTpm12RequestCommand = 0x00C1;
inline constexpr uint16_t kTpm12ResponseCommand = 0x00C4;

inline constexpr uint32_t kTpm20CcStartup = 0x144;
inline constexpr uint32_t kTpm20CcShutdown = 0x145;
inline constexpr uint32_t kTpm20CcPcrRead = 0x17E;
inline constexpr uint16_t kTpm20SuClear = 0x0000;
inline constexpr uint16_t kTpm20SuState = 0x0001;
inline constexpr uint32_t kTpm12OrdPcrRead = 0x15;
inline constexpr uint32_t kTpm12OrdSaveState = 0x98;
inline constexpr uint32_t kTpm12OrdStartup = 0x99;
inline constexpr uint16_t kTpm12StClear = 0x0001;
inline constexpr uint16_t kTpm12StState = 0x0002;

inline constexpr uint32_t kTpm20RcSuccess = 0x000;
inline constexpr uint32_t kTpm20RcInitialize = 0x100;
inline constexpr uint32_t kTpm20RcFailure = 0x101;
inline constexpr uint32_t kTpm12Success = 0x00;
inline constexpr uint32_t kTpm12FailedSelfTest = 0x1C;
inline constexpr uint32_t kTpm12InvalidPostInit = 0x26;
// What a busy TPM answers: TPM 2.0 warnings, and the TPM 1.2 non-fatal codes.
inline constexpr uint32_t kTpm20RcYielded = 0x908;
inline constexpr uint32_t kTpm20RcTesting = 0x90A;
inline constexpr uint32_t kTpm20RcRetry = 0x922;
inline constexpr uint32_t kTpm12Retry = 0x800;
inline constexpr uint32_t kTpm12NeedsSelftest = 0x801;

// TPM2_PCR_Read of PCR 0 in the SHA-1 and SHA-256 banks.
inline constexpr uint8_t kTpm20PcrReadCommand[26] = {
    0x80, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x7E, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};
inline constexpr uint8_t kTpm20StartupClearCommand[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                                          0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
inline constexpr uint8_t kTpm20StartupStateCommand[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                                          0x00, 0x00, 0x01, 0x44, 0x00, 0x01};
// TPM_PcrRead of PCR 0.
inline constexpr uint8_t kTpm12PcrReadCommand[14] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00,
                                                     0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00};
inline constexpr uint8_t kTpm12StartupClearCommand[12] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C,
                                                          0x00, 0x00, 0x00, 0x99, 0x00, 0x01};
inline constexpr uint8_t kTpm12StartupStateCommand[12] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C,
                                                          0x00, 0x00, 0x00, 0x99, 0x00, 0x02};
// The longest of the six.
inline constexpr size_t kLongestCommand = sizeof(kTpm20PcrReadCommand);
}  // namespace tpm

// ---------------------------------------------------------------------------
// The limits of the module's waits and buffers.
namespace limits {
// Entry gate: the access-valid wait.
inline constexpr unsigned kAccessValidPasses = 750;
inline constexpr unsigned kAccessValidStallUs = 1000;

// FIFO transport: every wait counts poll delays of five 30 us stalls.
inline constexpr unsigned kTisPollStallUs = 30;
inline constexpr unsigned kTisPollStalls = 5;
inline constexpr uint32_t kTisValidWaitPolls = 30000;
inline constexpr uint32_t kTisLocalityWaitPolls = 30000;
inline constexpr uint32_t kTisBurstWaitPolls = 7500;
inline constexpr uint32_t kTisReleaseWaitPasses = 7500;
inline constexpr uint32_t kTisCommandReadyPolls = 30000;
inline constexpr uint32_t kTisCommandReadyAttempts = 2;
// The module's own bound on the whole wait for dataAvail, which has no other
// end, in poll delays.
inline constexpr uint32_t kTisDataAvailWaitPolls = 60000;

// CRB transport: every wait step is one 50 us stall.
inline constexpr unsigned kCrbStallUs = 50;
inline constexpr uint32_t kCrbLocalityWaitSteps = 15000;
inline constexpr uint32_t kCrbReadyWaitSteps = 15000;
inline constexpr uint32_t kCrbIdleWaitSteps = 15000;
inline constexpr uint32_t kCrbStartWaitSteps = 1200000;
inline constexpr uint32_t kCrbResponseHeaderRead = 12;  // the header and the two bytes after it
inline constexpr uint32_t kCrbResponseMinimum = 10;
inline constexpr uint16_t kCrbRefusedResponseTag = 0x00C4;

// Every length the module's waits stall for, shortest first.
inline constexpr unsigned kStallLengthsUs[] = {kTisPollStallUs, kCrbStallUs, kAccessValidStallUs};

// The command exchange: the response buffer, and the commands of one boot
// (a probe and a Startup for TPM 2.0, then for TPM 1.2).
inline constexpr uint32_t kResponseBufferSize = 1024;
inline constexpr unsigned kCommandsPerBoot = 4;

// Diagnostics: the formatted message, terminator included, and the two
// debug levels the module passes.
inline constexpr size_t kDebugMessageBufferSize = 256;
inline constexpr uint64_t kDebugLevelInfo = 0x00000040;
inline constexpr uint64_t kDebugLevelError = 0x80000000;

// Time base: CPUID leaf 0x15, and the crystal assumed when it reports none.
inline constexpr uint32_t kCpuidTscLeaf = 0x15;
inline constexpr uint64_t kDefaultCrystalHz = 24000000;
}  // namespace limits

}  // namespace zulfacts

#endif  // ZUL_FACTS_PLATFORMFACTS_H_
