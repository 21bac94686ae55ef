// A TPM 1.2 from snapshots against one that runs TPMLIB_MainInit on every
// reset: the same answers, byte for byte, over the scenarios' command
// sequences; a new snapshot when the NV MainInit would read has changed; a
// copy that dies answers as a failed TPM; and no helper process outlives its
// owner.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/LibtpmsSnapshot.h"
#include "tests/sim/engines/EngineSequences.h"

namespace zulsim {
namespace {

using testing_engines::Answers;
using testing_engines::Bytes;
using testing_engines::Sequence;
using State = LibtpmsEngine::State;
using Reset = LibtpmsEngine::Tpm12Reset;

const Bytes kTpm12PcrRead = {0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x15, 0, 0, 0, 0};
const Bytes kTpm12StartupClear = {0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0, 0x99, 0, 1};
const Bytes kTpm12SaveState = {0x00, 0xC1, 0, 0, 0, 0x0A, 0, 0, 0, 0x98};

// TPM_NV_DefineSpace of TPM_NV_INDEX_LOCK (0xFFFFFFFF) without an owner: sets
// nvLocked, a permanent flag, so the NV MainInit reads changes.
Bytes NvLockCommand() {
  Bytes bytes = {0x00, 0xC1, 0, 0, 0, 0x65, 0, 0, 0, 0xCC, 0x00, 0x18, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int info = 0; info < 2; ++info) {  // pcrInfoRead, pcrInfoWrite
    bytes.insert(bytes.end(), {0x00, 0x03, 0, 0, 0, 0x1F});
    bytes.insert(bytes.end(), 20, 0);
  }
  bytes.insert(bytes.end(), {0x00, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  bytes.insert(bytes.end(), 20, 0);  // encAuth
  return bytes;
}

// All sequences, on one engine after the other, as the soak runs them.
std::vector<Answers> ReplayAll(LibtpmsEngine &engine, const std::vector<Sequence> &sequences) {
  std::vector<Answers> answers;
  for (const Sequence &sequence : sequences) {
    answers.push_back(testing_engines::Replay(engine, sequence));
  }
  return answers;
}

TEST(LibtpmsSnapshot, AnswersAsMainInitOverTheScenariosSequences) {
  const std::vector<Sequence> sequences =
      testing_engines::Of(TpmFamily::kTpm12, testing_engines::ScenarioSequences());
  // Every scenario state, S3 resumes that work, and the NV fault are among them.
  std::set<State> states;
  bool resumed = false;
  bool nv_fault = false;
  for (const Sequence &sequence : sequences) {
    states.insert(sequence.state);
    nv_fault = nv_fault || sequence.nv_write_failure;
  }
  EXPECT_EQ(states.size(), 5u);
  EXPECT_TRUE(nv_fault);

  std::vector<Answers> fast;
  {
    LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, Reset::kFromSnapshot);
    fast = ReplayAll(engine, sequences);
    // It ran MainInit to manufacture and once for the manufactured NV; every
    // other reset came from a snapshot.
    EXPECT_LE(engine.main_inits(), 2u);
    EXPECT_GE(engine.snapshot_copies(), sequences.size());
  }
  std::vector<Answers> slow;
  {
    LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, Reset::kMainInit);
    slow = ReplayAll(engine, sequences);
    EXPECT_EQ(engine.snapshot_copies(), 0u);
  }
  ASSERT_EQ(fast.size(), slow.size());
  for (size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE(sequences[i].origin);
    EXPECT_EQ(fast[i].responses, slow[i].responses);
    EXPECT_EQ(fast[i].accepts_commands, slow[i].accepts_commands);
    EXPECT_EQ(fast[i].accepted_startup, slow[i].accepted_startup);
    EXPECT_EQ(fast[i].pcr0, slow[i].pcr0);
    for (size_t step = 0; step < sequences[i].steps.size(); ++step) {
      resumed = resumed || (sequences[i].steps[step].command == Bytes{0x00, 0xC1, 0, 0, 0, 0x0C, 0,
                                                                      0, 0, 0x99, 0, 2} &&
                            TpmCode(fast[i].responses[step]) == 0);
    }
  }
  EXPECT_TRUE(resumed);
}

// A step of a hand-made run: a command, or a reset.
using Action = std::variant<Bytes, std::monostate>;
constexpr std::monostate kReset;

std::vector<Bytes> Perform(LibtpmsEngine &engine, const std::vector<Action> &actions) {
  std::vector<Bytes> responses;
  for (const Action &action : actions) {
    if (const Bytes *command = std::get_if<Bytes>(&action)) {
      responses.push_back(engine.Submit(*command, 0).response);
    } else {
      engine.Reset();
    }
  }
  return responses;
}

// Locking the NV changes what MainInit reads: the next reset needs a MainInit
// (a new snapshot), the one after it a copy of that snapshot again.
TEST(LibtpmsSnapshot, ANewNvNeedsANewSnapshot) {
  const std::vector<Action> actions = {
      Bytes(kTpm12StartupClear), NvLockCommand(), kReset, Bytes(kTpm12PcrRead),
      Bytes(kTpm12StartupClear), NvLockCommand(), kReset, Bytes(kTpm12StartupClear),
      Bytes(kTpm12SaveState),    kReset,          Bytes{0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0,
                                                        0x99, 0, 2}};
  std::vector<Bytes> fast;
  {
    LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, Reset::kFromSnapshot);
    engine.Reset();
    const uint64_t main_inits = engine.main_inits();
    fast = Perform(engine, {actions.begin(), actions.begin() + 3});
    EXPECT_EQ(engine.main_inits(), main_inits + 1);
    const std::vector<Bytes> rest = Perform(engine, {actions.begin() + 3, actions.end()});
    fast.insert(fast.end(), rest.begin(), rest.end());
    EXPECT_EQ(engine.main_inits(), main_inits + 1);
  }
  std::vector<Bytes> slow;
  {
    LibtpmsEngine engine(TpmFamily::kTpm12, State::kFresh, Reset::kMainInit);
    engine.Reset();
    slow = Perform(engine, actions);
  }
  EXPECT_EQ(fast, slow);
  // The lock took: the second one was accepted as well, and the resume worked.
  ASSERT_EQ(fast.size(), 8u);
  EXPECT_EQ(TpmCode(fast[1]), 0u);
  EXPECT_EQ(TpmCode(fast[7]), 0u);
}

TEST(LibtpmsSnapshot, ACopyThatDiesAnswersAsAFailedTpm) {
  LibtpmsEngine engine(TpmFamily::kTpm12, State::kStartedClear);
  ASSERT_GT(engine.copy_pid(), 0);
  ASSERT_EQ(kill(engine.copy_pid(), SIGKILL), 0);
  const TpmExecution answer = engine.Submit(kTpm12PcrRead, 0);
  EXPECT_EQ(answer.response, TpmResponse(0x00C4, 0x1C));
  EXPECT_FALSE(engine.AcceptsCommands());
  EXPECT_NE(engine.log().find("has gone"), std::string::npos) << engine.log();
  // A reset brings a working TPM again.
  engine.Reset();
  EXPECT_EQ(TpmCode(engine.Submit(kTpm12StartupClear, 0).response), 0u);
}

// Reaps every child (and orphaned descendant) of this process within `limit`;
// false if some are still alive then.
bool AllDescendantsEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t ended = waitpid(-1, nullptr, WNOHANG);
    if (ended < 0) {
      return errno == ECHILD;
    }
    if (ended == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Snapshots and copies end with their owner, however it ends. This process
// adopts what the owner leaves (a subreaper), so it sees every one of them.
TEST(LibtpmsSnapshot, HelpersEndWithTheirOwner) {
  // No helper of this process's own is left to be mistaken for the owner's.
  LibtpmsSnapshots::Instance().Clear();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "owner killed" : "owner ends normally");
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      {
        LibtpmsEngine engine(TpmFamily::kTpm12, State::kResumeWithSavedState);
        engine.Prepare(State::kStartedClear);
        if (killed) {
          raise(SIGKILL);
        }
      }
      LibtpmsSnapshots::Instance().Clear();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    EXPECT_EQ(killed, WIFSIGNALED(status));
    EXPECT_TRUE(AllDescendantsEnd(std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace zulsim
