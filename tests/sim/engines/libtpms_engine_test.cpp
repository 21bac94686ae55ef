// LibtpmsEngine against libtpms itself: the answers the module's startup
// sequence meets, reset and S3 round trips, locality, and the process model.
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/TpmNames.h"

namespace zulsim {
namespace {

using Bytes = std::vector<uint8_t>;
using State = LibtpmsEngine::State;
using Form = LibtpmsEngine::StartupForm;

// The images the module sends.
template <size_t N>
Bytes Image(const uint8_t (&bytes)[N]) {
  return Bytes(std::begin(bytes), std::end(bytes));
}
const Bytes kTpm20PcrRead = Image(zulfacts::tpm::kTpm20PcrReadCommand);
const Bytes kTpm20StartupClear = Image(zulfacts::tpm::kTpm20StartupClearCommand);
const Bytes kTpm20StartupState = Image(zulfacts::tpm::kTpm20StartupStateCommand);
const Bytes kTpm12PcrRead = Image(zulfacts::tpm::kTpm12PcrReadCommand);
const Bytes kTpm12StartupClear = Image(zulfacts::tpm::kTpm12StartupClearCommand);
const Bytes kTpm12StartupState = Image(zulfacts::tpm::kTpm12StartupStateCommand);
// Sent by the OS before sleep, and as a later command that spoils the saved state.
const Bytes kTpm20ShutdownClear = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 0};

// A command head followed by a 20-byte digest of 0x5A bytes.
Bytes WithDigest(std::initializer_list<uint8_t> head) {
  Bytes bytes(head.size() + 20, 0x5A);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// PCR_Extend(PCR `pcr`, SHA-1 bank) with an empty password session.
Bytes Tpm20Extend(uint8_t pcr) {
  return WithDigest({0x80, 0x02, 0, 0, 0, 0x35, 0, 0, 0x01, 0x82, 0, 0, 0, pcr, 0, 0, 0, 9,
                     0x40, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x04});
}
Bytes Tpm12Extend(uint8_t pcr) {
  return WithDigest({0x00, 0xC1, 0, 0, 0, 0x22, 0, 0, 0, 0x14, 0, 0, 0, pcr});
}

constexpr std::array<uint8_t, 20> kMeasurement = {0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<uint8_t, 20> kZeroPcr = {};

struct Step {
  Bytes command;
  uint32_t code;
  unsigned locality = 0;
};

struct Row {
  const char *name;
  TpmFamily family;
  State state;
  std::vector<Step> steps;
};

std::string RowName(const testing::TestParamInfo<Row> &info) { return info.param.name; }

class EngineAnswers : public testing::TestWithParam<Row> {};

// Each step's response code, and a response tag of the engine's family whatever
// family the command was written for.
TEST_P(EngineAnswers, AsLibtpmsAnswers) {
  const Row &row = GetParam();
  LibtpmsEngine engine(row.family, row.state);
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step &step = row.steps[i];
    const TpmExecution result = engine.Submit(step.command, step.locality);
    SCOPED_TRACE("step " + std::to_string(i) + ": " + DescribeCommand(step.command) +
                 " -> " + DescribeResponse(result.response));
    EXPECT_EQ(TpmCode(result.response), step.code);
    EXPECT_EQ(ResponseTagFamily(TpmTag(result.response)), row.family);
    EXPECT_EQ(TpmSize(result.response), result.response.size());
    EXPECT_GT(result.execution_ps, 0u);
  }
  EXPECT_EQ(engine.history().size(), row.steps.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineAnswers,
    testing::Values(
        Row{"Tpm20FreshProbeThenStartupClear", TpmFamily::kTpm20, State::kFresh,
            {{kTpm20PcrRead, 0x100}, {kTpm20StartupClear, 0}, {kTpm20PcrRead, 0}}},
        Row{"Tpm20StartedRefusesAnyStartup", TpmFamily::kTpm20, State::kStartedClear,
            {{kTpm20PcrRead, 0}, {kTpm20StartupClear, 0x100}, {kTpm20StartupState, 0x100}}},
        Row{"Tpm20ResumeWithSavedState", TpmFamily::kTpm20, State::kResumeWithSavedState,
            {{kTpm20PcrRead, 0x100}, {kTpm20StartupState, 0}, {kTpm20PcrRead, 0}}},
        Row{"Tpm20ResumeWithoutSavedState", TpmFamily::kTpm20, State::kResumeWithoutSavedState,
            {{kTpm20PcrRead, 0x100}, {kTpm20StartupState, 0x1C4}, {kTpm20StartupClear, 0}}},
        Row{"Tpm20FailureMode", TpmFamily::kTpm20, State::kFailureMode,
            {{kTpm20PcrRead, 0x101}, {kTpm20StartupClear, 0x101}, {kTpm20StartupState, 0x101}}},
        Row{"Tpm20SentTpm12Bytes", TpmFamily::kTpm20, State::kFresh,
            {{kTpm12PcrRead, 0x084}, {kTpm12StartupClear, 0x084}, {kTpm12StartupState, 0x084}}},
        Row{"Tpm20StartupAtLocality1And2And4", TpmFamily::kTpm20, State::kFresh,
            {{kTpm20StartupClear, 0x907, 1},
             {kTpm20StartupClear, 0x907, 2},
             {kTpm20StartupClear, 0x907, 4},
             {kTpm20StartupClear, 0, 0}}},
        Row{"Tpm20Pcr17ExtendNeedsLocality2", TpmFamily::kTpm20, State::kStartedClear,
            {{Tpm20Extend(17), 0x907, 0}, {Tpm20Extend(17), 0x907, 1}, {Tpm20Extend(17), 0, 2}}},
        Row{"Tpm12FreshProbeThenStartupClear", TpmFamily::kTpm12, State::kFresh,
            {{kTpm12PcrRead, 0x26}, {kTpm12StartupClear, 0}, {kTpm12PcrRead, 0}}},
        Row{"Tpm12StartedRefusesAnyStartup", TpmFamily::kTpm12, State::kStartedClear,
            {{kTpm12PcrRead, 0}, {kTpm12StartupClear, 0x26}, {kTpm12StartupState, 0x26}}},
        Row{"Tpm12ResumeWithSavedState", TpmFamily::kTpm12, State::kResumeWithSavedState,
            {{kTpm12StartupState, 0}, {kTpm12PcrRead, 0}}},
        Row{"Tpm12ResumeWithoutSavedStateSticks", TpmFamily::kTpm12,
            State::kResumeWithoutSavedState,
            {{kTpm12StartupState, 0x1C}, {kTpm12PcrRead, 0x1C}, {kTpm12StartupClear, 0x26}}},
        Row{"Tpm12FailureMode", TpmFamily::kTpm12, State::kFailureMode,
            {{kTpm12PcrRead, 0x1C}, {kTpm12StartupClear, 0x26}, {kTpm12StartupState, 0x26}}},
        Row{"Tpm12SentTpm20Bytes", TpmFamily::kTpm12, State::kFresh,
            {{kTpm20PcrRead, 0x0A}, {kTpm20StartupClear, 0x0A}, {kTpm20StartupState, 0x0A}}},
        // The module's whole fallback against a TPM 1.2 that is not started.
        Row{"Tpm12MeetsTheModulesSequence", TpmFamily::kTpm12, State::kFresh,
            {{kTpm20PcrRead, 0x0A}, {kTpm20StartupClear, 0x0A}, {kTpm12PcrRead, 0x26},
             {kTpm12StartupClear, 0}}},
        Row{"Tpm12Pcr17ExtendNeedsLocality2", TpmFamily::kTpm12, State::kStartedClear,
            {{Tpm12Extend(17), 0x3D, 0}, {Tpm12Extend(17), 0x3D, 1}, {Tpm12Extend(17), 0, 2}}}),
    RowName);

class EngineFamily : public testing::TestWithParam<TpmFamily> {
 protected:
  TpmFamily family() const { return GetParam(); }
  const Bytes &StartupClear() const {
    return family() == TpmFamily::kTpm20 ? kTpm20StartupClear : kTpm12StartupClear;
  }
  const Bytes &StartupState() const {
    return family() == TpmFamily::kTpm20 ? kTpm20StartupState : kTpm12StartupState;
  }
  Bytes Extend0() const { return family() == TpmFamily::kTpm20 ? Tpm20Extend(0) : Tpm12Extend(0); }
};

std::string FamilyName(const testing::TestParamInfo<TpmFamily> &info) {
  return info.param == TpmFamily::kTpm20 ? "Tpm20" : "Tpm12";
}

// A PCR extended before sleep is still extended after Startup(STATE), and zero
// after a Startup(CLEAR) on the next reset.
TEST_P(EngineFamily, S3KeepsPcrsAndAResetClearsThem) {
  LibtpmsEngine engine(family(), State::kStartedClear);
  ASSERT_TRUE(engine.ExtendPcr(0, kMeasurement));
  const auto measured = engine.ReadPcr(0);
  ASSERT_TRUE(measured.has_value());
  ASSERT_NE(*measured, kZeroPcr);

  ASSERT_TRUE(engine.SaveState());
  engine.Reset();
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
  EXPECT_EQ(engine.accepted_startup(), Form::kState);
  EXPECT_EQ(engine.ReadPcr(0), measured);

  engine.Reset();
  EXPECT_EQ(engine.accepted_startup(), Form::kNone);
  EXPECT_EQ(TpmCode(engine.Submit(StartupClear(), 0).response), 0u);
  EXPECT_EQ(engine.accepted_startup(), Form::kClear);
  EXPECT_EQ(engine.ReadPcr(0), kZeroPcr);
  // The scenario's history holds only what was submitted.
  EXPECT_EQ(engine.history().size(), 2u);
}

// A state command after the save spoils the resume; a second resume from one
// save fails too.
TEST_P(EngineFamily, ResumeNeedsAFreshSave) {
  LibtpmsEngine engine(family(), State::kStartedClear);
  ASSERT_TRUE(engine.SaveState());
  engine.Submit(family() == TpmFamily::kTpm20 ? kTpm20ShutdownClear : Extend0(), 0);
  engine.Reset();
  EXPECT_NE(TpmCode(engine.Submit(StartupState(), 0).response), 0u);

  engine.Prepare(State::kResumeWithSavedState);
  EXPECT_TRUE(engine.history().empty());
  ASSERT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
  engine.Reset();
  EXPECT_NE(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
  EXPECT_EQ(engine.accepted_startup(), Form::kNone);
}

// The oracles leave the TPM as they found it: a TPM 1.2 drops its saved state
// on the first command after SaveState, so a probe there must not count.
TEST_P(EngineFamily, OraclesDoNotDisturbAPendingSave) {
  LibtpmsEngine engine(family(), State::kStartedClear);
  ASSERT_TRUE(engine.SaveState());
  EXPECT_TRUE(engine.AcceptsCommands());
  EXPECT_TRUE(engine.ReadPcr(0).has_value());
  engine.Reset();
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
  EXPECT_TRUE(engine.AcceptsCommands());
  EXPECT_EQ(engine.history().size(), 1u);
}

// ...while a real command after an oracle's probe still spoils the saved state.
TEST_P(EngineFamily, ACommandAfterAnOracleStillSpoilsTheSave) {
  LibtpmsEngine engine(family(), State::kStartedClear);
  ASSERT_TRUE(engine.SaveState());
  ASSERT_TRUE(engine.AcceptsCommands());
  engine.Submit(family() == TpmFamily::kTpm20 ? kTpm20ShutdownClear : Extend0(), 0);
  engine.Reset();
  EXPECT_NE(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
}

// Each scenario starts from the NV the engine began with: a state saved for
// an earlier scenario's resume is gone (TPM 2.0 keeps it in its permanent
// NV, TPM 1.2 in a blob of its own), and so is a PCR value.
TEST_P(EngineFamily, PrepareForgetsWhatAnEarlierScenarioSaved) {
  LibtpmsEngine engine(family(), State::kResumeWithSavedState);
  engine.Prepare(State::kFresh);
  const uint32_t refused = family() == TpmFamily::kTpm20 ? 0x1C4u : 0x1Cu;
  EXPECT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), refused);

  engine.Prepare(State::kStartedClear);
  ASSERT_TRUE(engine.ExtendPcr(0, kMeasurement));
  ASSERT_TRUE(engine.SaveState());
  engine.Prepare(State::kResumeWithoutSavedState);
  EXPECT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), refused);
  engine.Prepare(State::kResumeWithSavedState);
  EXPECT_EQ(TpmCode(engine.Submit(StartupState(), 0).response), 0u);
  EXPECT_EQ(engine.ReadPcr(0), kZeroPcr);
}

// NV lives in each engine: a new engine is a newly manufactured TPM, whatever
// the one before it saved.
TEST_P(EngineFamily, EachEngineStartsManufactured) {
  {
    LibtpmsEngine first(family(), State::kStartedClear);
    ASSERT_TRUE(first.ExtendPcr(0, kMeasurement));
    ASSERT_TRUE(first.SaveState());
  }
  LibtpmsEngine second(family());
  EXPECT_NE(TpmCode(second.Submit(StartupState(), 0).response), 0u);
}

TEST_P(EngineFamily, FailureModeLastsUntilReset) {
  LibtpmsEngine engine(family(), State::kFailureMode);
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_NE(TpmCode(engine.Submit(StartupClear(), 0).response), 0u);
  engine.Reset();
  EXPECT_EQ(TpmCode(engine.Submit(StartupClear(), 0).response), 0u);
  EXPECT_TRUE(engine.AcceptsCommands());
}

INSTANTIATE_TEST_SUITE_P(Families, EngineFamily,
                         testing::Values(TpmFamily::kTpm20, TpmFamily::kTpm12), FamilyName);

TEST(LibtpmsEngineProcess, OneEngineAtATimeThenAnother) {
  auto first = std::make_unique<LibtpmsEngine>(TpmFamily::kTpm20, State::kStartedClear);
  EXPECT_THROW({ LibtpmsEngine second(TpmFamily::kTpm12); }, std::logic_error);
  // The refused second engine left the first one working.
  EXPECT_TRUE(first->AcceptsCommands());
  first.reset();

  for (TpmFamily family : {TpmFamily::kTpm12, TpmFamily::kTpm20, TpmFamily::kTpm12}) {
    LibtpmsEngine engine(family, State::kStartedClear);
    EXPECT_EQ(engine.family(), family);
    EXPECT_TRUE(engine.AcceptsCommands());
  }
}

// libtpms's failure-mode report lands in the engine's log, not on stderr.
TEST(LibtpmsEngineProcess, DiagnosticsGoToTheLog) {
  testing::internal::CaptureStderr();
  std::string log;
  {
    LibtpmsEngine engine(TpmFamily::kTpm20, State::kFailureMode);
    log = engine.log();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failure mode"), std::string::npos) << log;
  EXPECT_EQ(err.find("libtpms"), std::string::npos) << err;
}

// A TPM 2.0 whose NV writes fail enters failure mode on the next write.
TEST(LibtpmsEngineProcess, NvWriteFailureMakesATpm20Fail) {
  LibtpmsEngine engine(TpmFamily::kTpm20, State::kStartedClear);
  engine.set_nv_write_failure(true);
  EXPECT_FALSE(engine.SaveState());
  engine.set_nv_write_failure(false);
  EXPECT_EQ(TpmCode(engine.Submit(kTpm20PcrRead, 0).response), 0x101u);
  engine.Reset();
  EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0x1C4u);
}

// TPM 1.2 resets in this process stay at milliseconds only while its
// self-test reuses the fixed key.
TEST(LibtpmsEngineProcess, Tpm12ResetReusesTheSelfTestKey) {
  LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, LibtpmsEngine::Tpm12Reset::kMainInit);
  const uint64_t before = LibtpmsEngine::reused_rsa_keys();
  engine.Reset();
  EXPECT_EQ(LibtpmsEngine::reused_rsa_keys(), before + 1);
  EXPECT_EQ(TpmCode(engine.Submit(kTpm12StartupClear, 0).response), 0u);
}

// The self-test's three private-key operations (two decryptions of what it
// encrypted, one signature of the digest it signed at the first MainInit) are
// answered with results already known, and the self-test, which checks them,
// passes: the TPM starts and its PCRs read as reset.
TEST(LibtpmsEngineProcess, Tpm12SelfTestKnowsItsPrivateKeyResults) {
  LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, LibtpmsEngine::Tpm12Reset::kMainInit);
  for (int reset = 0; reset < 3; ++reset) {
    const uint64_t before = LibtpmsEngine::known_rsa_results();
    engine.Reset();
    EXPECT_EQ(LibtpmsEngine::known_rsa_results(), before + 3) << "reset " << reset;
    EXPECT_EQ(TpmCode(engine.Submit(kTpm12StartupClear, 0).response), 0u);
    const std::vector<uint8_t> pcr = engine.Submit(kTpm12PcrRead, 0).response;
    ASSERT_EQ(pcr.size(), 30u);
    EXPECT_EQ(TpmCode(pcr), 0u);
    EXPECT_EQ(std::vector<uint8_t>(pcr.begin() + 10, pcr.end()), std::vector<uint8_t>(20, 0));
  }
}

}  // namespace
}  // namespace zulsim
