// SwtpmEngine against a real swtpm: the same answers as the libtpms engine
// over the scenarios' command sequences; a state directory of the user's is
// used and never written (unless asked); the TPM 2.0 failure mode it cannot
// show is refused; and nothing is left behind, whether the engine ends, its
// process is killed or interrupted, or swtpm dies under it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/SwtpmEngine.h"
#include "tests/sim/engines/EngineSequences.h"

namespace zulsim {
namespace {

namespace fs = std::filesystem;
using testing_engines::Answers;
using testing_engines::Bytes;
using testing_engines::Sequence;
using testing_engines::Step;
using State = SwtpmEngine::State;

const Bytes kTpm20StartupClear(std::begin(zulfacts::tpm::kTpm20StartupClearCommand),
                               std::end(zulfacts::tpm::kTpm20StartupClearCommand));
const Bytes kTpm20StartupState(std::begin(zulfacts::tpm::kTpm20StartupStateCommand),
                               std::end(zulfacts::tpm::kTpm20StartupStateCommand));
const Bytes kTpm20PcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                          std::end(zulfacts::tpm::kTpm20PcrReadCommand));

// A directory of the test's own, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "swtpm-engine-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

SwtpmOptions InRoot(const TempDir &root) {
  SwtpmOptions options;
  options.temp_root = root.path();
  return options;
}

// Every file of a directory, by name, with its bytes.
std::map<std::string, std::string> Contents(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The scenarios' sequences swtpm can show (no NV fault, no TPM 2.0 failure
// mode), and a few of locality: Startup at localities 1, 2 and 4, then 0.
std::vector<Sequence> SwtpmSequences(TpmFamily family, bool whole_only) {
  std::vector<Sequence> some;
  for (Sequence &sequence : testing_engines::Of(family, testing_engines::ScenarioSequences())) {
    const bool shown = !sequence.nv_write_failure &&
                       !(family == TpmFamily::kTpm20 && sequence.state == State::kFailureMode);
    if (shown && (!whole_only || sequence.steps.size() >= 3)) {
      some.push_back(std::move(sequence));
    }
  }
  if (family == TpmFamily::kTpm20) {
    Sequence localities;
    localities.family = family;
    localities.origin = "Startup at localities 1, 2, 4, 0";
    for (unsigned locality : {1u, 2u, 4u, 0u}) {
      localities.steps.push_back(Step{kTpm20StartupClear, locality});
    }
    some.push_back(localities);
  }
  return some;
}

// Response codes, the oracles and the PCR each engine answered, sequence by sequence.
void ExpectSameAnswers(TpmFamily family, const std::vector<Sequence> &sequences) {
  ASSERT_FALSE(sequences.empty());
  std::vector<Answers> libtpms;
  {
    LibtpmsEngine engine(family);
    for (const Sequence &sequence : sequences) {
      libtpms.push_back(testing_engines::Replay(engine, sequence));
    }
  }
  SwtpmEngine engine(family);
  std::set<State> states;
  for (size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE(sequences[i].origin);
    states.insert(sequences[i].state);
    const Answers swtpm = testing_engines::Replay(engine, sequences[i]);
    ASSERT_EQ(swtpm.responses.size(), libtpms[i].responses.size());
    for (size_t step = 0; step < swtpm.responses.size(); ++step) {
      EXPECT_EQ(TpmTag(swtpm.responses[step]), TpmTag(libtpms[i].responses[step])) << step;
      EXPECT_EQ(TpmCode(swtpm.responses[step]), TpmCode(libtpms[i].responses[step])) << step;
    }
    EXPECT_EQ(swtpm.accepts_commands, libtpms[i].accepts_commands);
    EXPECT_EQ(swtpm.accepted_startup, libtpms[i].accepted_startup);
    EXPECT_EQ(swtpm.pcr0, libtpms[i].pcr0);
  }
  // Fresh, started, resume with and without a saved state, and (TPM 1.2) failure mode.
  EXPECT_EQ(states.size(), family == TpmFamily::kTpm20 ? 4u : 5u);
}

TEST(SwtpmEngine, Tpm20AnswersAsLibtpmsOverTheScenariosSequences) {
  ExpectSameAnswers(TpmFamily::kTpm20, SwtpmSequences(TpmFamily::kTpm20, false));
}

// A TPM 1.2 power-on costs swtpm 0.1-0.7 s (its self-test generates an RSA
// key): the whole sequences only, not every prefix.
TEST(SwtpmEngine, Tpm12AnswersAsLibtpmsOverTheScenariosSequences) {
  ExpectSameAnswers(TpmFamily::kTpm12, SwtpmSequences(TpmFamily::kTpm12, true));
}

TEST(SwtpmEngine, RefusesATpm20InFailureMode) {
  TempDir root;
  EXPECT_THROW(SwtpmEngine(TpmFamily::kTpm20, State::kFailureMode, InRoot(root)),
               std::invalid_argument);
  SwtpmEngine engine(TpmFamily::kTpm20, InRoot(root));
  EXPECT_THROW(engine.Prepare(State::kFailureMode), std::invalid_argument);
}

// A team's TPM state: made here by an engine that works in place on an empty
// directory (a manufactured TPM 2.0 that saved its state for a resume).
TEST(SwtpmEngine, StartsFromTheUsersStateAndNeverWritesIt) {
  TempDir root;
  TempDir user;
  SwtpmOptions in_place = InRoot(root);
  in_place.state_dir = user.path();
  in_place.state_dir_in_place = true;
  {
    SwtpmEngine maker(TpmFamily::kTpm20, State::kStartedClear, in_place);
    ASSERT_TRUE(maker.SaveState());
  }
  const auto before = Contents(user.path());
  ASSERT_TRUE(before.contains("tpm2-00.permall"));

  SwtpmOptions copy = InRoot(root);
  copy.state_dir = user.path();
  {
    SwtpmEngine engine(TpmFamily::kTpm20, copy);
    EXPECT_NE(engine.tpm_state_dir(), user.path());
    // The saved state is the user's: a newly manufactured TPM would refuse (0x1C4).
    EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0u);
    // Each scenario starts from the user's state again.
    engine.Prepare(State::kFresh);
    EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0u);
    engine.Prepare(State::kResumeWithSavedState);
    EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0u);
  }
  EXPECT_EQ(Contents(user.path()), before);

  // Asked to, an engine keeps what a boot changed: the resume used up the save.
  {
    SwtpmEngine engine(TpmFamily::kTpm20, in_place);
    EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0u);
  }
  EXPECT_NE(Contents(user.path()), before);
  {
    SwtpmEngine engine(TpmFamily::kTpm20, copy);
    EXPECT_EQ(TpmCode(engine.Submit(kTpm20StartupState, 0).response), 0x1C4u);
  }
  EXPECT_TRUE(root.empty());
}

TEST(SwtpmEngine, ABadStartSaysWhyAndLeavesNothing) {
  TempDir root;
  SwtpmOptions missing = InRoot(root);
  missing.program = "/nonexistent/swtpm";
  try {
    SwtpmEngine engine(TpmFamily::kTpm20, missing);
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(),
                 "SwtpmEngine: cannot run '/nonexistent/swtpm': No such file or directory");
  }
  SwtpmOptions not_a_dir = InRoot(root);
  const fs::path file = root.path() / "a-file";
  std::ofstream(file) << "not a TPM state";
  not_a_dir.state_dir = file;
  EXPECT_THROW(SwtpmEngine(TpmFamily::kTpm20, not_a_dir), std::invalid_argument);
  fs::remove(file);
  EXPECT_TRUE(root.empty());
}

TEST(SwtpmEngine, EndsSwtpmAndRemovesItsDirectory) {
  TempDir root;
  pid_t swtpm = -1;
  fs::path work;
  {
    SwtpmEngine engine(TpmFamily::kTpm20, State::kStartedClear, InRoot(root));
    swtpm = engine.swtpm_pid();
    work = engine.work_dir();
    EXPECT_TRUE(work.is_absolute());
    EXPECT_EQ(work.parent_path(), root.path());
    EXPECT_TRUE(fs::exists(engine.tpm_state_dir() / "tpm2-00.permall"));
    EXPECT_FALSE(ProcessGone(swtpm));
  }
  EXPECT_TRUE(ProcessGone(swtpm));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(root.empty());
}

// swtpm dying under the engine: the TPM answers as failed, and the engine
// still ends cleanly.
TEST(SwtpmEngine, ASwtpmThatDiesAnswersAsAFailedTpm) {
  TempDir root;
  {
    SwtpmEngine engine(TpmFamily::kTpm20, State::kStartedClear, InRoot(root));
    ASSERT_EQ(kill(engine.swtpm_pid(), SIGKILL), 0);
    EXPECT_EQ(engine.Submit(kTpm20PcrRead, 0).response, TpmResponse(0x8001, 0x101));
    EXPECT_FALSE(engine.AcceptsCommands());
    EXPECT_NE(engine.log().find("did not answer"), std::string::npos) << engine.log();
  }
  EXPECT_TRUE(root.empty());
}

TEST(SwtpmEngine, EstablishmentBitOverTheControlChannel) {
  TempDir root;
  SwtpmEngine engine(TpmFamily::kTpm20, InRoot(root));
  EXPECT_FALSE(engine.TpmEstablished());
  EXPECT_FALSE(engine.ResetTpmEstablished(0));  // swtpm resets it from locality 3 or 4 only
  EXPECT_TRUE(engine.ResetTpmEstablished(3));
  EXPECT_TRUE(engine.ResetTpmEstablished(4));
  EXPECT_FALSE(engine.TpmEstablished());
}

// When the engine's process is killed or interrupted, swtpm ends with its
// sockets and the keeper removes the private directory. This process adopts
// the keeper (a subreaper) to see it end.
TEST(SwtpmEngine, NothingOutlivesAKilledOrInterruptedOwner) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir root;
    UniqueFd read_end;
    UniqueFd write_end;
    ASSERT_TRUE(SocketPair(read_end, write_end));
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      setpgid(0, 0);  // a process group of its own, as a terminal's job
      SwtpmEngine engine(TpmFamily::kTpm20, State::kStartedClear, InRoot(root));
      const pid_t pids[2] = {engine.swtpm_pid(), engine.keeper_pid()};
      WriteAll(write_end.get(), pids, sizeof pids);
      if (signal == SIGKILL) {
        raise(SIGKILL);
      }
      pause();  // until the interrupt
      _exit(0);
    }
    write_end.Reset();
    pid_t pids[2] = {-1, -1};
    ASSERT_TRUE(ReadExactly(read_end.get(), pids, sizeof pids));
    if (signal == SIGINT) {
      ASSERT_EQ(kill(-owner, SIGINT), 0);  // the whole group, as Ctrl-C does
    }
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    // The keeper, adopted here, ends once swtpm has and the directory is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    while ((ended = waitpid(pids[1], &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ended, pids[1]);
    EXPECT_TRUE(ProcessGone(pids[0]));
    EXPECT_TRUE(root.empty());
  }
}

}  // namespace
}  // namespace zulsim
