#include "sim/scenario/BootRig.h"

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/SwtpmEngine.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

constexpr uint64_t kPsPerUs = 1'000'000;
constexpr uint64_t kPsPerMs = 1'000'000'000;

// Forces what TPM_ACCESS_0 (the low byte at offset 0) reads, in front of a
// device model, or in front of nothing.
class AccessOverride : public MmioDevice {
 public:
  AccessOverride(MmioDevice *inner, uint8_t value) : inner_(inner), value_(value) {}
  uint32_t MmioRead(uint64_t offset, unsigned width) override {
    uint32_t value = inner_ != nullptr ? inner_->MmioRead(offset, width) : 0xFFFFFFFFu;
    return offset == zulfacts::fifo::kAccess ? ((value & ~0xFFu) | value_) : value;
  }
  void MmioWrite(uint64_t offset, unsigned width, uint32_t value) override {
    if (inner_ != nullptr) {
      inner_->MmioWrite(offset, width, value);
    }
  }

 private:
  MmioDevice *inner_;
  uint8_t value_;
};

// The libtpms engine is one per process: kept across boots, prepared for each.
std::unique_ptr<LibtpmsEngine> &SharedLibtpms() {
  static std::unique_ptr<LibtpmsEngine> engine;
  return engine;
}

// The swtpm engine too is kept across the boots of a process (starting swtpm
// costs), with the state directory it started from.
struct SharedSwtpmEngine {
  std::unique_ptr<SwtpmEngine> engine;
  std::string state_dir;
};
SharedSwtpmEngine &SharedSwtpm() {
  static SharedSwtpmEngine shared;
  return shared;
}

TpmEmulatorEngine::State EmulatorState(TpmStartState state) {
  switch (state) {
    case TpmStartState::kFresh: return TpmEmulatorEngine::State::kFresh;
    case TpmStartState::kStarted: return TpmEmulatorEngine::State::kStartedClear;
    case TpmStartState::kS3Saved: return TpmEmulatorEngine::State::kResumeWithSavedState;
    case TpmStartState::kS3Lost: return TpmEmulatorEngine::State::kResumeWithoutSavedState;
    case TpmStartState::kFailed: return TpmEmulatorEngine::State::kFailureMode;
  }
  return TpmEmulatorEngine::State::kFresh;
}

// A table that behaves like a TPM of the family in the given state: it needs
// Startup unless started, refuses STATE when no state was saved, and refuses
// everything in failure mode. Startup takes 5 ms, a refusal 100 us, any other
// command 1 ms and answers success with a PCR read's worth of zero bytes.
std::unique_ptr<ScriptedEngine> ScriptedTpm(TpmFamily family, TpmStartState state) {
  auto engine = std::make_unique<ScriptedEngine>(family);
  const bool tpm20 = family == TpmFamily::kTpm20;
  const uint16_t tag = tpm20 ? tpm::kTpm20NoSessions : tpm::kTpm12ResponseCommand;
  engine->set_default(TpmResponse(tag, 0, std::vector<uint8_t>(tpm20 ? 80 : 20, 0)), kPsPerMs);
  if (state == TpmStartState::kFailed) {
    engine->set_default(TpmResponse(tag, tpm20 ? tpm::kTpm20RcFailure : tpm::kTpm12FailedSelfTest),
                        100 * kPsPerUs);
    return engine;
  }
  engine->RequireStartup(state == TpmStartState::kStarted, 5 * kPsPerMs, 100 * kPsPerUs);
  if (state == TpmStartState::kS3Lost) {
    ScriptedEngine::Rule refuse_state;
    refuse_state.command = tpm20 ? std::vector<uint8_t>(std::begin(tpm::kTpm20StartupStateCommand),
                                                        std::end(tpm::kTpm20StartupStateCommand))
                                 : std::vector<uint8_t>(std::begin(tpm::kTpm12StartupStateCommand),
                                                        std::end(tpm::kTpm12StartupStateCommand));
    // TPM_RC_VALUE on parameter 1, TPM_FAILEDSELFTEST: what libtpms answers.
    refuse_state.response = TpmResponse(tag, tpm20 ? 0x1C4u : tpm::kTpm12FailedSelfTest);
    refuse_state.execution_ps = 100 * kPsPerUs;
    engine->AddRule(std::move(refuse_state));
  }
  return engine;
}

}  // namespace

BootRig::BootRig(const ScenarioConfig &config) : platform_(BOOT_WITH_FULL_CONFIGURATION) {
  platform_.bus().set_latency_ps(config.bus_latency_ns * 1000);
  platform_.bus().set_tracing(config.trace);
  if (config.time == TimeMode::kSkipIdle) {
    const auto &lengths = zulfacts::limits::kStallLengthsUs;
    platform_.cpu().SkipIdleSpins({std::begin(lengths), std::end(lengths)});
  }
  platform_.bus().MapPorts(zulfacts::cmos::kFirstPort, zulfacts::cmos::kPortCount, &cmos_);

  engine_ = PrepareEngine(config);
  const TimingProfile &timing = Timing(config.timing);
  MmioDevice *window = nullptr;
  if (engine_ != nullptr) {
    timing.ApplyTo(*engine_);
    if (config.interface == TpmInterface::kFifo) {
      fifo_ = std::make_unique<TisFifoModel>(platform_.clock(), *engine_);
      timing.ApplyTo(fifo_->settings());
      fifo_->settings().tpm_establishment = config.establishment;
      fifo_->settings().interface_id =
          config.family == TpmFamily::kTpm12 ? kTis13InterfaceId : kPtpFifoInterfaceId;
      window = fifo_.get();
    } else {
      CrbConfig crb_config =
          config.interface == TpmInterface::kPtt ? CrbConfig::Ptt() : CrbConfig{};
      crb_config.establishment = config.establishment;
      timing.ApplyTo(crb_config);
      crb_ = std::make_unique<CrbModel>(platform_.clock(), *engine_, crb_config);
      window = crb_.get();
    }
  }
  platform_.ptt_status().set_present(engine_ != nullptr && config.interface == TpmInterface::kPtt);
  if (config.access) {
    access_override_ = std::make_unique<AccessOverride>(window, *config.access);
    window = access_override_.get();
  }
  if (window != nullptr) {
    platform_.bus().MapMmio(zulfacts::kTpmWindowBase, zulfacts::kTpmWindowSize, window);
  }

  platform_.SetSetupVariable(config.setup_activation);
  platform_.SetCpuSetupVariable(config.wait_bypass);
}

BootRig::~BootRig() {
  if (engine_ != nullptr) {
    engine_->set_observer(nullptr);
  }
}

TpmEngine *BootRig::PrepareEngine(const ScenarioConfig &config) {
  if (!config.family) {
    return nullptr;
  }
  if (config.engine == EngineKind::kScripted) {
    scripted_ = ScriptedTpm(*config.family, config.state);
    return scripted_.get();
  }
  if (config.engine == EngineKind::kSwtpm) {
    SharedSwtpmEngine &shared = SharedSwtpm();
    if (!shared.engine || shared.engine->family() != *config.family ||
        shared.state_dir != config.tpm_state_dir) {
      shared.engine.reset();
      SwtpmOptions options;
      options.state_dir = config.tpm_state_dir;
      shared.engine = std::make_unique<SwtpmEngine>(*config.family, options);
      shared.state_dir = config.tpm_state_dir;
    }
    shared.engine->faults() = TpmEngineFaults{};
    shared.engine->Prepare(EmulatorState(config.state));
    return shared.engine.get();
  }
  auto &shared = SharedLibtpms();
  if (!shared || shared->family() != *config.family) {
    shared.reset();
    // A TPM 1.2 power-on in this process (0.15 ms) costs less than a copy of a
    // snapshot and its round trips to a helper process.
    shared = std::make_unique<LibtpmsEngine>(*config.family, TpmEmulatorEngine::State::kFresh,
                                             LibtpmsEngine::Tpm12Reset::kMainInit);
  }
  shared->set_nv_write_failure(false);
  shared->faults() = TpmEngineFaults{};
  shared->Prepare(EmulatorState(config.state));
  return shared.get();
}

FaultTargets BootRig::targets() {
  FaultTargets targets;
  targets.fifo = fifo_.get();
  targets.crb = crb_.get();
  targets.ptt_status = &platform_.ptt_status();
  targets.cmos = &cmos_;
  targets.foundation = platform_.foundation();
  targets.engine = engine_;
  return targets;
}

MachineCosts BootRig::costs() const { return platform_.machine_costs(); }

std::string BootRig::engine_log() const {
  if (auto *emulator = dynamic_cast<const TpmEmulatorEngine *>(engine_)) {
    return emulator->log();
  }
  return "";
}

}  // namespace zulsim
