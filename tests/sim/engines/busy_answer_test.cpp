// A busy TPM (the knobs tpm.rc-retry, tpm.rc-testing, tpm.rc-yielded,
// tpm.tpm12-retry, tpm.tpm12-needs-selftest) against libtpms: its family's
// PCR read and Startup are answered with the code and not executed; every
// other command runs.
#include <gtest/gtest.h>

#include <iterator>
#include <string_view>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/faults/FaultRegistry.h"

namespace zulsim {
namespace {

using Bytes = std::vector<uint8_t>;
using State = LibtpmsEngine::State;

template <size_t N>
Bytes Image(const uint8_t (&bytes)[N]) {
  return Bytes(std::begin(bytes), std::end(bytes));
}

void Switch(TpmEngine &engine, std::string_view knob, bool on) {
  const FaultKnob *found = FaultRegistry::Get().Find(knob);
  ASSERT_NE(found, nullptr) << knob;
  FaultTargets targets;
  targets.engine = &engine;
  found->set(targets, on);
}

struct BusyCase {
  const char *knob;
  TpmFamily family;
  uint32_t code;      // the answer, from the TCG TPM 2.0 Library and TPM Main Specifications
  uint16_t tag;       // the response tag of the family
  Bytes probe;
  Bytes startup;
};

const BusyCase kCases[] = {
    {"tpm.rc-retry", TpmFamily::kTpm20, 0x922, 0x8001,
     Image(zulfacts::tpm::kTpm20PcrReadCommand), Image(zulfacts::tpm::kTpm20StartupClearCommand)},
    {"tpm.rc-testing", TpmFamily::kTpm20, 0x90A, 0x8001,
     Image(zulfacts::tpm::kTpm20PcrReadCommand), Image(zulfacts::tpm::kTpm20StartupClearCommand)},
    {"tpm.rc-yielded", TpmFamily::kTpm20, 0x908, 0x8001,
     Image(zulfacts::tpm::kTpm20PcrReadCommand), Image(zulfacts::tpm::kTpm20StartupClearCommand)},
    {"tpm.tpm12-retry", TpmFamily::kTpm12, 0x800, 0x00C4,
     Image(zulfacts::tpm::kTpm12PcrReadCommand), Image(zulfacts::tpm::kTpm12StartupClearCommand)},
    {"tpm.tpm12-needs-selftest", TpmFamily::kTpm12, 0x801, 0x00C4,
     Image(zulfacts::tpm::kTpm12PcrReadCommand), Image(zulfacts::tpm::kTpm12StartupClearCommand)},
};

// On a fresh TPM: probe and Startup get the busy code in a 10-byte response,
// the TPM stays unstarted; with the knob off, the same Startup is accepted.
TEST(BusyAnswer, ProbeAndStartupAnsweredWithTheCodeAndNotExecuted) {
  for (const BusyCase &c : kCases) {
    SCOPED_TRACE(c.knob);
    LibtpmsEngine engine(c.family, State::kFresh);
    Switch(engine, c.knob, true);
    for (const Bytes *command : {&c.probe, &c.startup}) {
      const Bytes response = engine.Submit(*command, 0).response;
      EXPECT_EQ(response, TpmResponse(c.tag, c.code));
      EXPECT_EQ(response.size(), 10u);
    }
    EXPECT_FALSE(engine.AcceptsCommands());
    ASSERT_EQ(engine.history().size(), 2u);  // both reached the TPM
    Switch(engine, c.knob, false);
    EXPECT_EQ(TpmCode(engine.Submit(c.startup, 0).response), 0u);
    EXPECT_TRUE(engine.AcceptsCommands());
  }
}

// Other commands run: TPM2_Shutdown on a started TPM 2.0 succeeds, and the
// other family's probe gets the TPM's own refusal, not the busy code.
TEST(BusyAnswer, OtherCommandsRun) {
  LibtpmsEngine engine(TpmFamily::kTpm20, State::kStartedClear);
  Switch(engine, "tpm.rc-retry", true);
  const Bytes shutdown_clear = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 0};
  EXPECT_EQ(TpmCode(engine.Submit(shutdown_clear, 0).response), 0u);
  const uint32_t refusal =
      TpmCode(engine.Submit(Image(zulfacts::tpm::kTpm12PcrReadCommand), 0).response);
  EXPECT_NE(refusal, 0u);
  EXPECT_NE(refusal, 0x922u);
}

// Two busy knobs switch apart: the first one on answers, and switching it
// off leaves the other's answer.
TEST(BusyAnswer, TwoKnobsSwitchApart) {
  LibtpmsEngine engine(TpmFamily::kTpm20, State::kFresh);
  const Bytes probe = Image(zulfacts::tpm::kTpm20PcrReadCommand);
  Switch(engine, "tpm.rc-testing", true);
  Switch(engine, "tpm.rc-retry", true);
  EXPECT_EQ(TpmCode(engine.Submit(probe, 0).response), 0x90Au);
  Switch(engine, "tpm.rc-testing", false);
  EXPECT_EQ(TpmCode(engine.Submit(probe, 0).response), 0x922u);
  Switch(engine, "tpm.rc-retry", false);
  EXPECT_EQ(TpmCode(engine.Submit(probe, 0).response), 0x100u);  // TPM_RC_INITIALIZE: fresh
}

}  // namespace
}  // namespace zulsim
