// The command sequences the TPM engines meet in the scenarios, and a replay
// that records everything an engine answers to one, so that two engines can
// be compared answer for answer.
//
// The sequences come from real boots (RunBoot) over the scenario matrix
// (family x interface x boot mode x TPM state), each also with the TPM's NV
// fault: the bytes each engine received, in order. Every prefix of each
// stands for the faults on the bus and in the Foundation: booted once with
// each of the 34 fault knobs (a TPM 1.2 resuming from S3), the engine met a
// matrix sequence or a prefix of one every time, besides the NV fault.
// The boots run in a child process: the scenarios keep a libtpms engine of
// their own alive, and libtpms allows one per process.
#ifndef ZULSIM_TESTS_SIM_ENGINES_ENGINESEQUENCES_H_
#define ZULSIM_TESTS_SIM_ENGINES_ENGINESEQUENCES_H_

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/Scenario.h"
#include "sim/engines/ProcessIo.h"
#include "sim/engines/TpmEmulatorEngine.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim::testing_engines {

using Bytes = std::vector<uint8_t>;
using State = TpmEmulatorEngine::State;

struct Step {
  Bytes command;
  unsigned locality = 0;
  auto operator<=>(const Step &) const = default;
};

struct Sequence {
  TpmFamily family = TpmFamily::kTpm20;
  State state = State::kFresh;
  bool nv_write_failure = false;  // the scenario set the NV fault after the set-up
  std::vector<Step> steps;
  std::string origin;  // the replay line of the first boot that produced it
  auto operator<=>(const Sequence &other) const {
    return std::tie(family, state, nv_write_failure, steps) <=>
           std::tie(other.family, other.state, other.nv_write_failure, other.steps);
  }
  bool operator==(const Sequence &other) const { return (*this <=> other) == 0; }
};

inline State EngineState(TpmStartState state) {
  switch (state) {
    case TpmStartState::kFresh: return State::kFresh;
    case TpmStartState::kStarted: return State::kStartedClear;
    case TpmStartState::kS3Saved: return State::kResumeWithSavedState;
    case TpmStartState::kS3Lost: return State::kResumeWithoutSavedState;
    case TpmStartState::kFailed: return State::kFailureMode;
  }
  return State::kFresh;
}

constexpr const char *kNvWriteFailure = "tpm.nv-write-failure";

inline std::vector<ScenarioConfig> ScenarioConfigs() {
  std::vector<ScenarioConfig> configs;
  for (TpmFamily family : {TpmFamily::kTpm20, TpmFamily::kTpm12}) {
    for (TpmInterface interface : {TpmInterface::kFifo, TpmInterface::kCrb, TpmInterface::kPtt}) {
      for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
        for (TpmStartState state : {TpmStartState::kFresh, TpmStartState::kStarted,
                                    TpmStartState::kS3Saved, TpmStartState::kS3Lost,
                                    TpmStartState::kFailed}) {
          ScenarioConfig config;
          config.family = family;
          config.interface = interface;
          config.boot_mode = mode;
          config.state = state;
          configs.push_back(config);
        }
      }
    }
  }
  const size_t matrix = configs.size();
  for (size_t i = 0; i < matrix; ++i) {
    ScenarioConfig config = configs[i];
    config.faults = faulttest::Requests({kNvWriteFailure});
    configs.push_back(config);
  }
  return configs;
}

// Boots every configuration in a child process and returns the distinct
// sequences and their prefixes, in the order first met.
inline std::vector<Sequence> ScenarioSequences() {
  UniqueFd read_end;
  UniqueFd write_end;
  if (!SocketPair(read_end, write_end)) {
    throw std::runtime_error(SystemError("socketpair"));
  }
  const pid_t child = fork();
  if (child == 0) {
    read_end.Reset();
    auto put = [&](const void *data, size_t size) {
      if (!WriteAll(write_end.get(), data, size)) {
        _exit(2);
      }
    };
    for (const ScenarioConfig &config : ScenarioConfigs()) {
      const BootReport report = RunBoot(config);
      const uint8_t head[3] = {static_cast<uint8_t>(*config.family),
                               static_cast<uint8_t>(EngineState(config.state)),
                               static_cast<uint8_t>(!config.faults.empty())};
      put(head, sizeof head);
      const std::string origin = tool::ReplayCommand(config);
      const uint32_t origin_size = static_cast<uint32_t>(origin.size());
      put(&origin_size, sizeof origin_size);
      put(origin.data(), origin.size());
      const uint32_t count = static_cast<uint32_t>(report.commands.size());
      put(&count, sizeof count);
      for (const CommandRecord &command : report.commands) {
        const uint8_t locality = static_cast<uint8_t>(command.locality);
        const uint32_t size = static_cast<uint32_t>(command.command.size());
        put(&locality, 1);
        put(&size, sizeof size);
        put(command.command.data(), command.command.size());
      }
    }
    _exit(0);
  }
  write_end.Reset();
  std::vector<Sequence> sequences;
  std::set<Sequence> seen;
  uint8_t head[3];
  while (ReadExactly(read_end.get(), head, sizeof head)) {
    Sequence sequence;
    sequence.family = static_cast<TpmFamily>(head[0]);
    sequence.state = static_cast<State>(head[1]);
    sequence.nv_write_failure = head[2] != 0;
    uint32_t origin_size = 0;
    uint32_t count = 0;
    bool whole = ReadExactly(read_end.get(), &origin_size, sizeof origin_size);
    sequence.origin.resize(origin_size);
    whole = whole && ReadExactly(read_end.get(), sequence.origin.data(), origin_size) &&
            ReadExactly(read_end.get(), &count, sizeof count);
    for (uint32_t i = 0; whole && i < count; ++i) {
      Step step;
      uint8_t locality = 0;
      uint32_t size = 0;
      whole = ReadExactly(read_end.get(), &locality, 1) &&
              ReadExactly(read_end.get(), &size, sizeof size);
      step.locality = locality;
      step.command.resize(size);
      whole = whole && ReadExactly(read_end.get(), step.command.data(), size);
      sequence.steps.push_back(std::move(step));
    }
    if (!whole) {
      throw std::runtime_error("the scenario boots ended mid-sequence");
    }
    for (size_t length = 0; length <= sequence.steps.size(); ++length) {
      Sequence prefix = sequence;
      prefix.steps.resize(length);
      if (seen.insert(prefix).second) {
        sequences.push_back(std::move(prefix));
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the scenario boots failed");
  }
  return sequences;
}

// Everything an engine answered to one sequence.
struct Answers {
  std::vector<Bytes> responses;
  bool accepts_commands = false;
  TpmEmulatorEngine::StartupForm accepted_startup = TpmEmulatorEngine::StartupForm::kNone;
  std::optional<std::array<uint8_t, 20>> pcr0;
  bool operator==(const Answers &) const = default;
};

// Prepares `engine` as the scenario did, sends the steps, then asks the
// oracles. An engine without an NV fault knob replays no sequence that sets it.
template <typename Engine>
Answers Replay(Engine &engine, const Sequence &sequence) {
  constexpr bool kHasNvFault = requires { engine.set_nv_write_failure(false); };
  Answers answers;
  if constexpr (kHasNvFault) {
    engine.set_nv_write_failure(false);
  } else if (sequence.nv_write_failure) {
    throw std::invalid_argument("the engine has no NV fault knob");
  }
  engine.Prepare(sequence.state);
  if constexpr (kHasNvFault) {
    engine.set_nv_write_failure(sequence.nv_write_failure);
  }
  for (const Step &step : sequence.steps) {
    answers.responses.push_back(engine.Submit(step.command, step.locality).response);
  }
  answers.accepts_commands = engine.AcceptsCommands();
  answers.accepted_startup = engine.accepted_startup();
  answers.pcr0 = engine.ReadPcr(0);
  if constexpr (kHasNvFault) {
    engine.set_nv_write_failure(false);
  }
  return answers;
}

// The distinct sequences of `family`.
inline std::vector<Sequence> Of(TpmFamily family, const std::vector<Sequence> &all) {
  std::vector<Sequence> some;
  for (const Sequence &sequence : all) {
    if (sequence.family == family) {
      some.push_back(sequence);
    }
  }
  return some;
}

}  // namespace zulsim::testing_engines

#endif  // ZULSIM_TESTS_SIM_ENGINES_ENGINESEQUENCES_H_
