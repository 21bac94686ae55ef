// The one scripted engine: its rules, answers in turn, and the TPM that needs
// Startup it can play.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/engines/ScriptedEngine.h"

namespace zulsim {
namespace {

namespace tpm = zulfacts::tpm;
using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes Image(const uint8_t (&bytes)[N]) {
  return Bytes(std::begin(bytes), std::end(bytes));
}

// Submits at locality 0 and keeps only the response code. Each call is a real submission, so it
// moves the engine's startup state or its turn and adds to the history.
uint32_t CodeOf(ScriptedEngine &engine, const Bytes &command) {
  return TpmCode(engine.Submit(command, 0).response);
}

TEST(ScriptedEngine, ATpm20ThatNeedsStartupRefusesAllElseUntilThenAndStartupAfter) {
  ScriptedEngine engine(TpmFamily::kTpm20);
  engine.RequireStartup(false);
  const Bytes probe = Image(tpm::kTpm20PcrReadCommand);
  const Bytes startup = Image(tpm::kTpm20StartupClearCommand);
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_EQ(CodeOf(engine, probe), 0x100u);  // TPM_RC_INITIALIZE
  EXPECT_EQ(CodeOf(engine, startup), 0u);
  EXPECT_TRUE(engine.AcceptsCommands());
  EXPECT_EQ(CodeOf(engine, probe), 0u);
  // The engine is already started, so a second startup of either kind gets the same 0x100 that the
  // probe got before the first.
  EXPECT_EQ(CodeOf(engine, Image(tpm::kTpm20StartupStateCommand)), 0x100u);
  engine.Reset();
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_EQ(CodeOf(engine, probe), 0x100u);
  // Five submissions: probe, clear, probe, state, probe. Reset and the AcceptsCommands checks add
  // nothing to the history.
  EXPECT_EQ(engine.history().size(), 5u);
}

TEST(ScriptedEngine, ATpm12RefusesWithInvalidPostInitAndARuleMayRefuseStartup) {
  ScriptedEngine engine(TpmFamily::kTpm12);
  engine.RequireStartup(false);
  // The rule answers this one command in place of the startup gate. Its error code must leave the
  // engine unstarted, or the Startup(CLEAR) below would be refused.
  ScriptedEngine::Rule refuse_state;
  refuse_state.command = Image(tpm::kTpm12StartupStateCommand);
  refuse_state.response = TpmResponse(tpm::kTpm12ResponseCommand, 0x1C);
  engine.AddRule(refuse_state);
  EXPECT_EQ(CodeOf(engine, Image(tpm::kTpm12PcrReadCommand)), 0x26u);  // TPM_INVALID_POSTINIT
  EXPECT_EQ(CodeOf(engine, Image(tpm::kTpm12StartupStateCommand)), 0x1Cu);
  EXPECT_FALSE(engine.started());
  EXPECT_EQ(CodeOf(engine, Image(tpm::kTpm12StartupClearCommand)), 0u);
  EXPECT_TRUE(engine.started());
  EXPECT_EQ(TpmTag(engine.Submit(Image(tpm::kTpm12PcrReadCommand), 0).response), 0x00C4);
}

TEST(ScriptedEngine, AnswersInTurnTheLastOneForGood) {
  ScriptedEngine engine;
  // Two answers for three submissions of the same bytes: the codes run 0x100, 0x101, then 0x101
  // again once the list is used up. The 7 comes back as execution_ps.
  engine.AnswerInTurn({TpmResponse(0x8001, 0x100), TpmResponse(0x8001, 0x101)}, 7);
  const Bytes any = Image(tpm::kTpm20PcrReadCommand);
  EXPECT_EQ(CodeOf(engine, any), 0x100u);
  EXPECT_EQ(CodeOf(engine, any), 0x101u);
  const TpmExecution third = engine.Submit(any, 0);
  EXPECT_EQ(TpmCode(third.response), 0x101u);
  EXPECT_EQ(third.execution_ps, 7u);
  EXPECT_TRUE(engine.AcceptsCommands());  // a table without the gate counts as started
}

}  // namespace
}  // namespace zulsim
