/*
 * Ties the values of each boot choice to their names and help text, and hands the tables out by
 * reference. Each array of rows is wrapped in a NameTable, which keeps only a span over it, so
 * rows and tables sit at namespace scope and the returned references stay valid while the program
 * runs. BootModeText looks values up through the same boot mode table.
 */
#include "sim/BootChoices.h"

#include <cstdio>

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

// Here nullopt is a value of its own: Find("none") gives a filled result that holds nullopt, while
// an unknown name gives an empty result, so callers must check the outer optional first.
constexpr Named<TpmChoice> kTpmChoices[] = {
    {TpmFamily::kTpm20, "2.0", "a TPM 2.0 part"},
    {TpmFamily::kTpm12, "1.2", "a TPM 1.2 part"},
    {std::nullopt, "none", "nothing at the register window"},
};

constexpr Named<TpmInterface> kInterfaces[] = {
    {TpmInterface::kFifo, "fifo", "FIFO register set (TIS 1.3 / PTP FIFO)"},
    {TpmInterface::kCrb, "crb", "Command Response Buffer, discrete part"},
    {TpmInterface::kPtt, "ptt", "CRB on a PTT chipset"},
};

constexpr Named<TpmStartState> kStartStates[] = {
    {TpmStartState::kFresh, "fresh", "needs Startup"},
    {TpmStartState::kStarted, "started", "Startup(CLEAR) already done"},
    {TpmStartState::kS3Saved, "s3-saved", "state saved before sleep"},
    {TpmStartState::kS3Lost, "s3-lost", "started, then reset without a saved state"},
    {TpmStartState::kFailed, "failed", "failure mode: refuses every command"},
};

constexpr Named<EngineKind> kEngines[] = {
    {EngineKind::kLibtpms, "libtpms", "a real TPM"},
    {EngineKind::kScripted, "scripted", "a fixed-answer table"},
    {EngineKind::kSwtpm, "swtpm", "a real TPM in a swtpm process"},
};

constexpr Named<TimeMode> kTimeModes[] = {
    {TimeMode::kSkipIdle, "skip-idle",
     "busy-waits leap over the spins that cannot end them, every access at its exact time"},
    {TimeMode::kExact, "exact", "every counter read and pause of a busy-wait executed"},
};

constexpr Named<uint32_t> kBootModes[] = {
    {zulfacts::boot_mode::kFullConfiguration, "normal", "BOOT_WITH_FULL_CONFIGURATION, 0x00"},
    {zulfacts::boot_mode::kS3Resume, "s3", "BOOT_ON_S3_RESUME, 0x11"},
};

// The row count is deduced from the array, so a new row needs no change here; row order is the
// order Names() and Describe() list.
constexpr NameTable<TpmChoice> kTpmChoiceTable(kTpmChoices);
constexpr NameTable<TpmInterface> kInterfaceTable(kInterfaces);
constexpr NameTable<TpmStartState> kStartStateTable(kStartStates);
constexpr NameTable<EngineKind> kEngineTable(kEngines);
constexpr NameTable<TimeMode> kTimeModeTable(kTimeModes);
constexpr NameTable<uint32_t> kBootModeTable(kBootModes);

}  // namespace

const NameTable<TpmChoice> &TpmChoiceNames() { return kTpmChoiceTable; }
const NameTable<TpmInterface> &InterfaceNames() { return kInterfaceTable; }
const NameTable<TpmStartState> &StartStateNames() { return kStartStateTable; }
const NameTable<EngineKind> &EngineNames() { return kEngineTable; }
const NameTable<TimeMode> &TimeModeNames() { return kTimeModeTable; }
const NameTable<uint32_t> &BootModeNames() { return kBootModeTable; }

// A value of 0x11 gives "s3", while an unnamed 0x20 gives "0x20". The longest number, "0x" with
// eight digits and the terminator, takes 11 of the 16 bytes.
std::string BootModeText(uint32_t boot_mode) {
  std::string_view name = BootModeNames().Name(boot_mode);
  if (!name.empty()) {
    return std::string(name);
  }
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", boot_mode);
  return text;
}

}  // namespace zulsim
