// The facts everything outside the module shares against the module's own
// definitions, value by value: a change on either side fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Diagnostics/EntryRecorderInternal.h"
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommandInternal.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "facts/PlatformFacts.h"

namespace {

namespace f = zulfacts;

// One number held on both sides. Both are widened to 64 bits, so constants of different integer
// types still compare by value, and a difference in type alone passes.
struct Value {
  const char *name;
  uint64_t facts;
  uint64_t module;
};

// A view of one object on each side, with no copy taken: the pointers must stay valid until the
// test has run, which holds for objects of static storage. A void pointer carries no extent, so
// each side brings its own size, in bytes and not in elements.
struct Bytes {
  const char *name;
  const void *facts;
  size_t facts_size;
  const void *module;
  size_t module_size;
};

// Both objects are taken by reference, so an array arrives as an array and sizeof gives its whole
// length: a 12-byte command gives 12, where a pointer parameter would give the size of a pointer.
// The two types are independent, so facts stored as plain bytes can be held against a structure in
// the module, and unequal lengths compile and show up when the test runs.
template <typename A, typename B>
Bytes Compare(const char *name, const A &facts, const B &module) {
  // The addresses outlive this call, so neither argument may be a temporary: a const reference
  // would accept one and leave a dangling pointer in the table. The size counts the object as it
  // lies in memory, including any padding a structure has.
  return {name, &facts, sizeof(facts), &module, sizeof(module)};
}

// The test walks this table, so a constant without a row is not compared here. Facts that are
// register offsets pass through TpmAddress first, because the module's constants for them are full
// addresses; the window base has a row of its own. The braces refuse narrowing: a negative
// constant on either side stops the build instead of becoming a huge unsigned number.
const Value kValues[] = {
    // The register window.
    {"TPM_BASE_ADDRESS", f::kTpmWindowBase, TPM_BASE_ADDRESS},
    {"TPM_WINDOW_SIZE", f::kTpmWindowSize, TPM_WINDOW_SIZE},
    {"TPM_ACCESS_0", f::TpmAddress(f::fifo::kAccess), TPM_ACCESS_0},
    {"TPM_INTERFACE_ID_0", f::TpmAddress(f::interface_id::kOffset), TPM_INTERFACE_ID_0},
    {"TPM_INTERFACE_ID_NONE", f::interface_id::kNone, TPM_INTERFACE_ID_NONE},
    {"TPM_INTERFACE_ID_ALL_ONES", f::interface_id::kAllOnes, TPM_INTERFACE_ID_ALL_ONES},
    {"TPM_INTERFACE_TYPE_MASK", f::interface_id::kTypeMask, TPM_INTERFACE_TYPE_MASK},
    {"TPM_INTERFACE_TYPE_FIFO", f::interface_id::kTypeFifo, TPM_INTERFACE_TYPE_FIFO},
    {"TPM_INTERFACE_TYPE_CRB", f::interface_id::kTypeCrb, TPM_INTERFACE_TYPE_CRB},
    {"TPM_INTERFACE_CAP_CRB_IDLE_BYPASS", f::interface_id::kCapCrbIdleBypass,
     TPM_INTERFACE_CAP_CRB_IDLE_BYPASS},
    {"TPM_INTERFACE_CAP_CRB", f::interface_id::kCapCrb, TPM_INTERFACE_CAP_CRB},
    {"TPM_ACCESS_ESTABLISHMENT", f::fifo::kAccessEstablishment, TPM_ACCESS_ESTABLISHMENT},
    {"TPM_ACCESS_REQUEST_USE", f::fifo::kAccessRequestUse, TPM_ACCESS_REQUEST_USE},
    {"TPM_ACCESS_ACTIVE_LOCALITY", f::fifo::kAccessActiveLocality, TPM_ACCESS_ACTIVE_LOCALITY},
    {"TPM_ACCESS_VALID", f::fifo::kAccessValid, TPM_ACCESS_VALID},
    {"TPM_STS_0", f::TpmAddress(f::fifo::kSts), TPM_STS_0},
    {"TPM_BURST_COUNT_LOW_0", f::TpmAddress(f::fifo::kBurstCountLow), TPM_BURST_COUNT_LOW_0},
    {"TPM_BURST_COUNT_HIGH_0", f::TpmAddress(f::fifo::kBurstCountHigh), TPM_BURST_COUNT_HIGH_0},
    {"TPM_DATA_FIFO_0", f::TpmAddress(f::fifo::kDataFifo), TPM_DATA_FIFO_0},
    {"TPM_STS_EXPECT", f::fifo::kStsExpect, TPM_STS_EXPECT},
    {"TPM_STS_DATA_AVAIL", f::fifo::kStsDataAvail, TPM_STS_DATA_AVAIL},
    {"TPM_STS_GO", f::fifo::kStsGo, TPM_STS_GO},
    {"TPM_STS_COMMAND_READY", f::fifo::kStsCommandReady, TPM_STS_COMMAND_READY},
    {"TPM_STS_VALID", f::fifo::kStsValid, TPM_STS_VALID},
    {"TPM_LOC_STATE_0", f::TpmAddress(f::crb::kLocState), TPM_LOC_STATE_0},
    {"TPM_LOC_CTRL_0", f::TpmAddress(f::crb::kLocCtrl), TPM_LOC_CTRL_0},
    {"TPM_CRB_CTRL_REQ_0", f::TpmAddress(f::crb::kCtrlReq), TPM_CRB_CTRL_REQ_0},
    {"TPM_CRB_CTRL_STS_0", f::TpmAddress(f::crb::kCtrlSts), TPM_CRB_CTRL_STS_0},
    {"TPM_CRB_CTRL_START_0", f::TpmAddress(f::crb::kCtrlStart), TPM_CRB_CTRL_START_0},
    {"TPM_CRB_CTRL_CMD_SIZE_0", f::TpmAddress(f::crb::kCmdSize), TPM_CRB_CTRL_CMD_SIZE_0},
    {"TPM_CRB_CTRL_CMD_LADDR_0", f::TpmAddress(f::crb::kCmdLowAddress), TPM_CRB_CTRL_CMD_LADDR_0},
    {"TPM_CRB_CTRL_RSP_SIZE_0", f::TpmAddress(f::crb::kRspSize), TPM_CRB_CTRL_RSP_SIZE_0},
    {"TPM_CRB_CTRL_RSP_ADDR_0", f::TpmAddress(f::crb::kRspLowAddress), TPM_CRB_CTRL_RSP_ADDR_0},
    {"TPM_CRB_DATA_BUFFER_0", f::TpmAddress(f::crb::kDataBuffer), TPM_CRB_DATA_BUFFER_0},
    {"TPM_CRB_DATA_BUFFER_SIZE", f::crb::kModuleBufferSize, TPM_CRB_DATA_BUFFER_SIZE},
    {"TPM_LOC_STATE_LOC_ASSIGNED", f::crb::kLocStateAssigned, TPM_LOC_STATE_LOC_ASSIGNED},
    {"TPM_LOC_STATE_ACTIVE_LOCALITY_MASK", f::crb::kLocStateActiveLocalityMask,
     TPM_LOC_STATE_ACTIVE_LOCALITY_MASK},
    {"TPM_LOC_STATE_REG_VALID", f::crb::kLocStateRegValid, TPM_LOC_STATE_REG_VALID},
    {"TPM_LOC_CTRL_REQUEST_ACCESS", f::crb::kLocCtrlRequestAccess, TPM_LOC_CTRL_REQUEST_ACCESS},
    {"TPM_CRB_CTRL_REQ_CMD_READY", f::crb::kCtrlReqCmdReady, TPM_CRB_CTRL_REQ_CMD_READY},
    {"TPM_CRB_CTRL_REQ_GO_IDLE", f::crb::kCtrlReqGoIdle, TPM_CRB_CTRL_REQ_GO_IDLE},
    {"TPM_CRB_CTRL_STS_TPM_STATUS", f::crb::kCtrlStsTpmStatus, TPM_CRB_CTRL_STS_TPM_STATUS},
    {"TPM_CRB_CTRL_STS_TPM_IDLE", f::crb::kCtrlStsTpmIdle, TPM_CRB_CTRL_STS_TPM_IDLE},
    {"TPM_CRB_CTRL_START_COMMAND", f::crb::kCtrlStartCommand, TPM_CRB_CTRL_START_COMMAND},
    {"PTT_STATUS_REGISTER", f::ptt::kStatusAddress, PTT_STATUS_REGISTER},
    {"PTT_STATUS_PRESENT_MASK", f::ptt::kPresentMask, PTT_STATUS_PRESENT_MASK},
    // RTC and CMOS.
    {"RTC_INDEX_PORT", f::cmos::kRtcIndexPort, RTC_INDEX_PORT},
    {"RTC_DATA_PORT", f::cmos::kRtcDataPort, RTC_DATA_PORT},
    {"EXTENDED_CMOS_INDEX_PORT", f::cmos::kExtendedIndexPort, EXTENDED_CMOS_INDEX_PORT},
    {"EXTENDED_CMOS_DATA_PORT", f::cmos::kExtendedDataPort, EXTENDED_CMOS_DATA_PORT},
    {"RTC_MINUTES", f::cmos::kMinutes, RTC_MINUTES},
    {"RTC_HOURS", f::cmos::kHours, RTC_HOURS},
    {"RTC_DAY_OF_MONTH", f::cmos::kDayOfMonth, RTC_DAY_OF_MONTH},
    {"RTC_MONTH", f::cmos::kMonth, RTC_MONTH},
    {"ENTRY_RECORDER_INITIALISED", f::cmos::kRecorderInitialised, ENTRY_RECORDER_INITIALISED},
    {"ENTRY_HISTORY_COUNT", f::cmos::kRecorderHistoryCount, ENTRY_HISTORY_COUNT},
    {"ENTRY_HISTORY_ROWS", f::cmos::kRecorderHistoryRows, ENTRY_HISTORY_ROWS},
    {"ENTRY_RECORD_COLUMNS", f::cmos::kRecorderColumns, ENTRY_RECORD_COLUMNS},
    // Variables and boot modes.
    {"SETUP_VARIABLE_SIZE", f::variables::kSetupSize, SETUP_VARIABLE_SIZE},
    {"SETUP_ACTIVATION_OFFSET", f::variables::kSetupActivationOffset, SETUP_ACTIVATION_OFFSET},
    {"CPU_SETUP_VARIABLE_SIZE", f::variables::kCpuSetupSize, CPU_SETUP_VARIABLE_SIZE},
    {"CPU_SETUP_WAIT_BYPASS_OFFSET", f::variables::kCpuSetupWaitBypassOffset,
     CPU_SETUP_WAIT_BYPASS_OFFSET},
    {"BOOT_WITH_FULL_CONFIGURATION", f::boot_mode::kFullConfiguration,
     BOOT_WITH_FULL_CONFIGURATION},
    {"BOOT_ON_S3_RESUME", f::boot_mode::kS3Resume, BOOT_ON_S3_RESUME},
    // Command header and buffers.
    {"TPM_HEADER_SIZE", f::tpm::kHeaderSize, TPM_HEADER_SIZE},
    {"TPM_HEADER_SIZE_OFFSET", f::tpm::kHeaderSizeOffset, TPM_HEADER_SIZE_OFFSET},
    {"TPM_HEADER_CODE_OFFSET", f::tpm::kHeaderCodeOffset, TPM_HEADER_CODE_OFFSET},
    {"TPM_RESPONSE_BUFFER_SIZE", f::limits::kResponseBufferSize, TPM_RESPONSE_BUFFER_SIZE},
    {"CRB_RESPONSE_HEADER_READ", f::limits::kCrbResponseHeaderRead, CRB_RESPONSE_HEADER_READ},
    {"CRB_RESPONSE_MINIMUM", f::limits::kCrbResponseMinimum, CRB_RESPONSE_MINIMUM},
    {"CRB_REFUSED_RESPONSE_TAG", f::limits::kCrbRefusedResponseTag, CRB_REFUSED_RESPONSE_TAG},
    {"DEBUG_MESSAGE_BUFFER_SIZE", f::limits::kDebugMessageBufferSize, DEBUG_MESSAGE_BUFFER_SIZE},
    {"DBG_INFO", f::limits::kDebugLevelInfo, DBG_INFO},
    {"DBG_ERROR", f::limits::kDebugLevelError, DBG_ERROR},
    // Wait limits.
    {"TPM_ACCESS_VALID_PASSES", f::limits::kAccessValidPasses, TPM_ACCESS_VALID_PASSES},
    {"TPM_ACCESS_VALID_STALL_US", f::limits::kAccessValidStallUs, TPM_ACCESS_VALID_STALL_US},
    {"TIS_POLL_STALL_MICROSECONDS", f::limits::kTisPollStallUs, TIS_POLL_STALL_MICROSECONDS},
    {"TIS_POLL_STALLS", f::limits::kTisPollStalls, TIS_POLL_STALLS},
    {"TIS_VALID_WAIT_POLLS", f::limits::kTisValidWaitPolls, TIS_VALID_WAIT_POLLS},
    {"TIS_LOCALITY_WAIT_POLLS", f::limits::kTisLocalityWaitPolls, TIS_LOCALITY_WAIT_POLLS},
    {"TIS_BURST_WAIT_POLLS", f::limits::kTisBurstWaitPolls, TIS_BURST_WAIT_POLLS},
    {"TIS_RELEASE_WAIT_PASSES", f::limits::kTisReleaseWaitPasses, TIS_RELEASE_WAIT_PASSES},
    {"TIS_COMMAND_READY_POLLS", f::limits::kTisCommandReadyPolls, TIS_COMMAND_READY_POLLS},
    {"TIS_COMMAND_READY_ATTEMPTS", f::limits::kTisCommandReadyAttempts,
     TIS_COMMAND_READY_ATTEMPTS},
    {"TIS_DATA_AVAIL_WAIT_POLLS", f::limits::kTisDataAvailWaitPolls, TIS_DATA_AVAIL_WAIT_POLLS},
    {"CRB_STALL_US", f::limits::kCrbStallUs, CRB_STALL_US},
    {"CRB_LOCALITY_WAIT_STEPS", f::limits::kCrbLocalityWaitSteps, CRB_LOCALITY_WAIT_STEPS},
    {"CRB_READY_WAIT_STEPS", f::limits::kCrbReadyWaitSteps, CRB_READY_WAIT_STEPS},
    {"CRB_IDLE_WAIT_STEPS", f::limits::kCrbIdleWaitSteps, CRB_IDLE_WAIT_STEPS},
    {"CRB_START_WAIT_STEPS", f::limits::kCrbStartWaitSteps, CRB_START_WAIT_STEPS},
    {"CPUID_TSC_LEAF", f::limits::kCpuidTscLeaf, CPUID_TSC_LEAF},
    {"DEFAULT_CRYSTAL_HZ", f::limits::kDefaultCrystalHz, DEFAULT_CRYSTAL_HZ},
};

// Objects that do not fit in one number, compared by their memory image. Only addresses and sizes
// are stored here; the bytes are read when the test runs, so the order in which objects of
// different files are initialised does not matter. A GUID is compared in its stored byte order: on
// a little-endian machine, one whose Data1 is 0x11223344 must start 44 33 22 11 on both sides.
const Bytes kImages[] = {
    Compare("Tpm20PcrReadCommand", f::tpm::kTpm20PcrReadCommand, Tpm20PcrReadCommand),
    Compare("Tpm20StartupClearCommand", f::tpm::kTpm20StartupClearCommand,
            Tpm20StartupClearCommand),
    Compare("Tpm20StartupStateCommand", f::tpm::kTpm20StartupStateCommand,
            Tpm20StartupStateCommand),
    Compare("Tpm12PcrReadCommand", f::tpm::kTpm12PcrReadCommand, Tpm12PcrReadCommand),
    Compare("Tpm12StartupClearCommand", f::tpm::kTpm12StartupClearCommand,
            Tpm12StartupClearCommand),
    Compare("Tpm12StartupStateCommand", f::tpm::kTpm12StartupStateCommand,
            Tpm12StartupStateCommand),
    Compare("gEfiPeiReadOnlyVariable2PpiGuid", f::guids::kReadOnlyVariable2Ppi,
            gEfiPeiReadOnlyVariable2PpiGuid),
    Compare("gEfiPeiMasterBootModePpiGuid", f::guids::kMasterBootModePpi,
            gEfiPeiMasterBootModePpiGuid),
    Compare("SkipTpmStartupPpiGuid", f::guids::kSkipTpmStartupPpi, SkipTpmStartupPpiGuid),
    Compare("SetupVariableGuid", f::guids::kSetupVariable, SetupVariableGuid),
    Compare("CpuSetupVariableGuid", f::guids::kCpuSetupVariable, CpuSetupVariableGuid),
    Compare("ModuleEntryRecord", f::cmos::kRecorderCells, ModuleEntryRecord),
};

// Turns bytes into text, three characters for each: 0x80 and 0x01 become 80 01 with a space after
// each. The fixed width keeps the text one to one with the bytes, so equal strings mean equal
// bytes. A size of zero gives an empty string without touching the pointer.
std::string Hex(const void *bytes, size_t size) {
  std::string text;
  for (size_t index = 0; index < size; ++index) {
    // Two digits, a space and the terminating null fill the four characters exactly.
    char piece[4];
    // The cast to an unsigned byte keeps the value within 0 to 255 and so within two digits.
    // Through a signed char, 0x80 would print as FFFFFF80 and be cut to FFF by the buffer's limit.
    std::snprintf(piece, sizeof piece, "%02X ", static_cast<const uint8_t *>(bytes)[index]);
    text += piece;
  }
  return text;
}

TEST(PlatformFacts, AreTheModulesOwnValues) {
  for (const Value &value : kValues) {
    // EXPECT lets the loop go on after a mismatch, so one run lists every number that differs. The
    // name is added because the macro itself prints just value.facts and value.module with their
    // numbers.
    EXPECT_EQ(value.facts, value.module) << value.name;
  }
  for (const Bytes &image : kImages) {
    // ASSERT returns from the test at the first unequal length, so the images after it are not
    // compared in that run. It comes before the byte comparison so that a missing or extra byte is
    // reported as two sizes.
    ASSERT_EQ(image.facts_size, image.module_size) << image.name;
    // Comparing the dumps instead of calling memcmp makes a failure print both images, so the byte
    // that differs can be read off.
    EXPECT_EQ(Hex(image.facts, image.facts_size), Hex(image.module, image.module_size))
        << image.name;
  }
}

}  // namespace
