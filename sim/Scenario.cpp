#include "sim/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "sim/devices/CmosRtcModel.h"
#include "sim/devices/CrbModel.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/ScriptedEngine.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/TpmNames.h"

namespace zulsim {

namespace {

constexpr uint64_t kPsPerUs = 1'000'000;

struct NamedGuid {
  EFI_GUID guid;
  const char *name;
};
constexpr NamedGuid kGuidNames[] = {
    {kMasterBootModeGuid, "EFI_PEI_MASTER_BOOT_MODE_PPI"},
    {kSkipTpmStartupGuid, "Skip TPM Startup PPI"},
    {{0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}},
     "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
};

std::string GuidName(const EFI_GUID *guid) {
  if (guid == nullptr) {
    return "(no GUID)";
  }
  for (const auto &entry : kGuidNames) {
    if (GuidEquals(entry.guid, *guid)) {
      return entry.name;
    }
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-...", guid->Data1, guid->Data2, guid->Data3);
  return text;
}

// Faults of the Foundation: the next calls of a service fail.
constexpr UINT32 kEveryCall = 0xFFFFFFFF;
struct PeiFault {
  const char *name;
  const char *description;
  PEI_FOUNDATION_SERVICE service;
  UINT32 calls;
  EFI_STATUS status;
};
constexpr PeiFault kPeiFaults[] = {
    {"pei.locate-ppi", "LocatePpi fails (no variable PPI)", PeiServiceLocatePpi, kEveryCall,
     EFI_NOT_FOUND},
    {"pei.get-variable", "GetVariable fails once (\"Setup\" cannot be read)",
     PeiServiceGetVariable, 1, EFI_DEVICE_ERROR},
    {"pei.notify-ppi", "NotifyPpi fails (out of resources)", PeiServiceNotifyPpi, kEveryCall,
     EFI_OUT_OF_RESOURCES},
    {"pei.get-boot-mode", "GetBootMode fails on every call", PeiServiceGetBootMode, kEveryCall,
     EFI_DEVICE_ERROR},
    {"pei.install-ppi", "InstallPpi fails once (the module's first Skip TPM Startup install)",
     PeiServiceInstallPpi, 1, EFI_OUT_OF_RESOURCES},
};

constexpr const char *kNvWriteFailure = "tpm.nv-write-failure";

// The engine is a process-wide singleton behind libtpms: one per process,
// reset for every boot.
std::unique_ptr<LibtpmsEngine> &SharedLibtpms() {
  static std::unique_ptr<LibtpmsEngine> engine;
  return engine;
}

}  // namespace

std::string EfiStatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, const char *> names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
  };
  auto found = names.find(status);
  if (found != names.end()) {
    return found->second;
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%s 0x%llx", EFI_ERROR(status) ? "error" : "status",
                static_cast<unsigned long long>(status & ~EFI_MAX_BIT));
  return text;
}

const std::vector<FaultKnob> &FaultKnobs() {
  static const std::vector<FaultKnob> knobs = [] {
    std::vector<FaultKnob> all;
    for (const auto &info : TisFifoFaultCatalog()) {
      all.push_back({info.name, std::string("FIFO: ") + info.description});
    }
    for (const auto &info : CrbModel::Faults()) {
      all.push_back({std::string(info.name), "CRB: " + std::string(info.summary)});
    }
    for (const auto &fault : kPeiFaults) {
      all.push_back({fault.name, std::string("PEI: ") + fault.description});
    }
    all.push_back({kNvWriteFailure, "TPM: NV writes fail (libtpms engine): the TPM enters failure "
                                    "mode at its next NV update"});
    return all;
  }();
  return knobs;
}

bool FaultApplies(const std::string &name, TpmInterface interface) {
  if (name.rfind("fifo.", 0) == 0) {
    return interface == TpmInterface::kFifo;
  }
  if (name.rfind("crb.", 0) == 0) {
    return interface != TpmInterface::kFifo;
  }
  return IsFaultKnob(name);
}

bool IsFaultKnob(const std::string &name) {
  const auto &knobs = FaultKnobs();
  return std::any_of(knobs.begin(), knobs.end(),
                     [&](const FaultKnob &knob) { return knob.name == name; });
}

std::string ToString(TpmInterface interface) {
  switch (interface) {
    case TpmInterface::kFifo: return "fifo";
    case TpmInterface::kCrb: return "crb";
    case TpmInterface::kPtt: return "ptt";
  }
  return "?";
}

std::string ToString(TpmStartState state) {
  switch (state) {
    case TpmStartState::kFresh: return "fresh";
    case TpmStartState::kStarted: return "started";
    case TpmStartState::kS3Saved: return "s3-saved";
    case TpmStartState::kS3Lost: return "s3-lost";
    case TpmStartState::kFailed: return "failed";
  }
  return "?";
}

std::string ToString(std::optional<TpmFamily> family) {
  if (!family) {
    return "none";
  }
  return *family == TpmFamily::kTpm12 ? "1.2" : "2.0";
}

std::string ReplayCommand(const ScenarioConfig &config) {
  std::string line = "zulsim boot --tpm " + ToString(config.family) + " --interface " +
                     ToString(config.interface) + " --boot-mode ";
  if (config.boot_mode == BOOT_ON_S3_RESUME) {
    line += "s3";
  } else if (config.boot_mode == BOOT_WITH_FULL_CONFIGURATION) {
    line += "normal";
  } else {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", config.boot_mode);
    line += text;
  }
  line += " --tpm-state " + ToString(config.state);
  if (config.setup_activation != 1) {
    line += " --setup-activation " + std::to_string(config.setup_activation);
  }
  if (config.wait_bypass != 0) {
    line += " --wait-bypass " + std::to_string(config.wait_bypass);
  }
  if (config.access) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", *config.access);
    line += std::string(" --access ") + text;
  }
  if (config.establishment) {
    line += " --establishment";
  }
  for (const auto &fault : config.faults) {
    line += " --fault " + fault;
  }
  if (config.bus_latency_ns != 1000) {
    line += " --bus-latency-ns " + std::to_string(config.bus_latency_ns);
  }
  if (config.engine == EngineKind::kScripted) {
    line += " --engine scripted";
  }
  return line;
}

}  // namespace zulsim

namespace zulsim {

namespace {

constexpr uint64_t kPttStatus = kPttStatusAddress;

// Forces what TPM_ACCESS_0 (the low byte at offset 0) reads, in front of a
// device model, or in front of nothing.
class AccessOverride : public MmioDevice {
 public:
  AccessOverride(MmioDevice *inner, uint8_t value) : inner_(inner), value_(value) {}
  uint32_t MmioRead(uint64_t offset, unsigned width) override {
    uint32_t value = inner_ != nullptr ? inner_->MmioRead(offset, width) : 0xFFFFFFFFu;
    return offset == 0 ? ((value & ~0xFFu) | value_) : value;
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



// "CLEAR" or "STATE" for a Startup command of either family; "" otherwise.
std::string StartupForm(const std::vector<uint8_t> &command) {
  if (command.size() < 12) {
    return "";
  }
  uint32_t code = TpmCode(command);
  uint16_t argument = static_cast<uint16_t>(command[10] << 8 | command[11]);
  if (code == 0x144) {
    return argument == 0 ? "CLEAR" : argument == 1 ? "STATE" : "?";
  }
  if (code == 0x99) {
    return argument == 1 ? "CLEAR" : argument == 2 ? "STATE" : "?";
  }
  return "";
}

// A scripted stand-in for a real TPM of one family: refuses everything until
// a Startup, then answers every command with success.
class ScriptedTpm : public TpmEngine {
 public:
  ScriptedTpm(TpmFamily family, bool started) : family_(family), started_(started) {}
  TpmFamily family() const override { return family_; }
  bool started() const { return started_; }
  void Reset() override { started_ = false; }
  bool SaveState() override { return started_; }

 protected:
  TpmExecution Execute(std::span<const uint8_t> command, unsigned) override {
    const bool tpm20 = family_ == TpmFamily::kTpm20;
    const uint16_t tag = tpm20 ? 0x8001 : 0x00C4;
    const bool is_startup = TpmCode(command) == (tpm20 ? 0x144u : 0x99u);
    if (!started_) {
      if (is_startup) {
        started_ = true;
        return {TpmResponse(tag, 0), 5 * kPsPerUs * 1000};
      }
      return {TpmResponse(tag, tpm20 ? 0x100u : 0x26u), 100 * kPsPerUs};
    }
    if (is_startup) {
      return {TpmResponse(tag, tpm20 ? 0x100u : 0x26u), 100 * kPsPerUs};
    }
    return {TpmResponse(tag, 0, std::vector<uint8_t>(tpm20 ? 80 : 20, 0)), kPsPerUs * 1000};
  }

 private:
  TpmFamily family_;
  bool started_;
};

// Watches the bus, the CPU and the Foundation during one boot.
struct Recorder {
  Platform *platform = nullptr;
  BootReport *report = nullptr;
  TpmFamily family = TpmFamily::kTpm20;
  uint64_t deadline_ps = 0;
  std::string replay;

  // Busy-wait spans: consecutive stalls with only a few accesses between them.
  bool wait_open = false;
  uint64_t wait_start_ps = 0;
  uint64_t wait_last_ps = 0;
  unsigned accesses_since_stall = 0;
  uint64_t stalls_in_wait = 0;
  uint64_t dispatch_start_ps = 0;
  bool in_entry = false;
  uint64_t notify_start_ps = 0;

  void Event(const std::string &category, const std::string &text) {
    report->events.push_back({platform->clock().now_ps(), category, text});
  }

  void CloseWait() {
    if (!wait_open) {
      return;
    }
    char name[64];
    std::snprintf(name, sizeof(name), "busy-wait (%llu stalls)",
                  static_cast<unsigned long long>(stalls_in_wait));
    report->spans.push_back({name, "wait", wait_start_ps, wait_last_ps});
    wait_open = false;
  }

  void OnStall() {
    uint64_t now = platform->clock().now_ps();
    if (in_entry) {
      ++report->entry_stalls;
    }
    if (!wait_open) {
      wait_open = true;
      wait_start_ps = now;
      stalls_in_wait = 0;
    }
    ++stalls_in_wait;
    accesses_since_stall = 0;
    wait_last_ps = now;
  }

  void OnAccess(const BusAccess &access) {
    const bool in_window = access.is_mmio() && access.address >= kTpmWindowBase &&
                           access.address + access.width <= kTpmWindowBase + kTpmWindowSize;
    const bool ptt = access.is_mmio() && access.address >= kPttStatus &&
                     access.address + access.width <= kPttStatus + 4;
    const bool cmos = !access.is_mmio() && access.address >= 0x70 && access.address <= 0x73;
    if (!in_window && !ptt && !cmos) {
      report->strays.push_back(access);
    }
    if (in_entry && access.kind == AccessKind::kMmioRead && access.width == 1 &&
        access.address == kTpmWindowBase) {
      report->entry_access_reads.push_back(static_cast<uint8_t>(access.value));
    }
    if (wait_open) {
      wait_last_ps = access.time_ps;
      if (++accesses_since_stall > 3) {
        CloseWait();
      }
    }
    if (access.time_ps > deadline_ps) {
      std::fprintf(stderr,
                   "zulsim: the boot ran past its worst-case virtual time (%.3f s); replay with:\n"
                   "  %s\n",
                   static_cast<double>(deadline_ps) / 1e12, replay.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  void OnExchange(const TpmExchange &exchange) {
    CommandRecord record;
    record.command = exchange.command;
    record.response = exchange.response;
    record.name = DescribeCommand(exchange.command);
    record.response_code = TpmCode(exchange.response);
    record.response_name = DescribeResponse(exchange.response);
    record.locality = exchange.locality;
    record.start_ps = platform->clock().now_ps();
    record.end_ps = record.start_ps + exchange.execution_ps;
    report->tpm_ps += exchange.execution_ps;
    report->spans.push_back({record.name + " -> " + record.response_name, "tpm", record.start_ps,
                             record.end_ps});
    Event("tpm", record.name + " -> " + record.response_name);
    report->commands.push_back(std::move(record));
  }

  void OnFoundation(const PEI_FOUNDATION_EVENT &event) {
    char status[24];
    std::snprintf(status, sizeof(status), "%s", EfiStatusName(event.Status).c_str());
    std::string injected = event.Injected ? " (injected fault)" : "";
    uint64_t now = platform->clock().now_ps();
    switch (event.Kind) {
      case PeiEventDispatch:
        dispatch_start_ps = now;
        in_entry = true;
        Event("pei", "dispatch TxtTcgPeimEntryPoint");
        break;
      case PeiEventDispatchReturned:
        in_entry = false;
        report->entry_ps = now - dispatch_start_ps;
        report->spans.push_back({"TxtTcgPeimEntryPoint", "pei", dispatch_start_ps, now});
        Event("pei", std::string("entry point returned ") + status);
        break;
      case PeiEventLocatePpi:
        Event("pei", std::string("LocatePpi ") + GuidName(event.Guid) + " -> " + status + injected);
        break;
      case PeiEventGetVariable: {
        std::string name;
        for (const CHAR16 *c = event.Name; c != nullptr && *c != 0; ++c) {
          name += static_cast<char>(*c);
        }
        Event("pei", "GetVariable \"" + name + "\" (buffer " + std::to_string(event.Size) +
                         " bytes) -> " + status + ", " + std::to_string(event.ReturnedSize) +
                         " bytes" + injected);
        break;
      }
      case PeiEventNotifyPpi:
        Event("pei", std::string("NotifyPpi on ") + GuidName(event.Guid) + " -> " + status +
                         injected);
        break;
      case PeiEventNotifyCalled:
        if (GuidEquals(*event.Guid, kMasterBootModeGuid)) {
          report->notify_ran = true;
        }
        notify_start_ps = now;
        Event("pei", std::string("notify ") + GuidName(event.Guid) + ": calling the module");
        break;
      case PeiEventNotifyReturned:
        CloseWait();
        report->spans.push_back({"OnMasterBootModeInstalled", "pei", notify_start_ps, now});
        Event("pei", std::string("notify returned ") + status);
        break;
      case PeiEventGetBootMode:
        Event("pei", "GetBootMode -> " + std::string(status) + injected +
                         (EFI_ERROR(event.Status) ? "" : ", mode " + std::to_string(event.Size)));
        break;
      case PeiEventSetBootMode:
        Event("pei", "boot mode set to " + std::to_string(event.Size) +
                         (event.Size == BOOT_ON_S3_RESUME ? " (S3 resume)" : ""));
        break;
      case PeiEventInstallPpi:
        Event("pei", std::string("InstallPpi ") + GuidName(event.Guid) + " -> " + status +
                         injected);
        break;
    }
  }
};

// A generous ceiling on a boot's virtual time from the waits' own limits:
// the gate's 750 ms wait plus, for each of at most six commands, every
// bounded wait of the slower transport at its limit.
uint64_t WorstCaseVirtualPs(const ScenarioConfig &config) {
  const double latency_s = static_cast<double>(config.bus_latency_ns) * 1e-9;
  const double spin_s = 1.1e-6;  // a stall overshoots by at most one spin iteration
  const double poll_s = 5 * (30e-6 + spin_s) + 4 * latency_s;
  const double gate_s = 750 * (1000e-6 + spin_s + latency_s) + 1.0;
  // FIFO: locality, two command-ready attempts, per command byte a burst and
  // two valid waits, the response wait, per response byte a valid wait, a
  // burst wait and a second valid wait, and the release.
  const double fifo_polls = 30000 + 2 * 30000 + 26.0 * (7500 + 2 * 30000) + 60000 +
                            1024.0 * (2 * 30000 + 7500) + 30000 + 7500.0 * (1 + 30000) + 30000;
  const double crb_s = (4 * 15000 + 2 * 1'200'000) * (50e-6 + spin_s + 4 * latency_s) +
                       4096 * latency_s;
  const double per_command_s = std::max(fifo_polls * poll_s, crb_s);
  return static_cast<uint64_t>((gate_s + 6 * per_command_s) * 1e12);
}

LibtpmsEngine::State LibtpmsState(TpmStartState state) {
  switch (state) {
    case TpmStartState::kFresh: return LibtpmsEngine::State::kFresh;
    case TpmStartState::kStarted: return LibtpmsEngine::State::kStartedClear;
    case TpmStartState::kS3Saved: return LibtpmsEngine::State::kResumeWithSavedState;
    case TpmStartState::kS3Lost: return LibtpmsEngine::State::kResumeWithoutSavedState;
    case TpmStartState::kFailed: return LibtpmsEngine::State::kFailureMode;
  }
  return LibtpmsEngine::State::kFresh;
}

}  // namespace

BootReport RunBoot(const ScenarioConfig &config) {
  BootReport report;
  report.config = config;

  Platform platform;
  platform.bus().set_latency_ps(config.bus_latency_ns * 1000);
  platform.bus().set_tracing(config.trace);
  CmosRtcModel cmos;
  platform.bus().MapPorts(0x70, 4, &cmos);

  // The TPM engine behind the window.
  TpmEngine *engine = nullptr;
  LibtpmsEngine *libtpms = nullptr;
  std::unique_ptr<ScriptedTpm> scripted;
  if (config.family) {
    if (config.engine == EngineKind::kScripted) {
      scripted = std::make_unique<ScriptedTpm>(*config.family,
                                               config.state == TpmStartState::kStarted);
      engine = scripted.get();
    } else {
      auto &shared = SharedLibtpms();
      if (!shared || shared->family() != *config.family) {
        shared.reset();
        shared = std::make_unique<LibtpmsEngine>(*config.family);
      }
      shared->set_nv_write_failure(false);
      shared->Prepare(LibtpmsState(config.state));
      engine = shared.get();
      libtpms = shared.get();
    }
    if (config.engine == EngineKind::kScripted) {
      engine->ClearHistory();
    }
  }

  // The register window.
  std::unique_ptr<TisFifoModel> fifo;
  std::unique_ptr<CrbModel> crb;
  MmioDevice *window = nullptr;
  if (engine != nullptr) {
    if (config.interface == TpmInterface::kFifo) {
      fifo = std::make_unique<TisFifoModel>(platform.clock(), *engine);
      fifo->settings().tpm_establishment = config.establishment;
      fifo->settings().interface_id =
          config.family == TpmFamily::kTpm12 ? kTis13InterfaceId : kPtpFifoInterfaceId;
      window = fifo.get();
    } else {
      CrbConfig crb_config = config.interface == TpmInterface::kPtt ? CrbConfig::Ptt() : CrbConfig{};
      crb_config.establishment = config.establishment;
      crb = std::make_unique<CrbModel>(platform.clock(), *engine, crb_config);
      window = crb.get();
      if (config.interface == TpmInterface::kPtt) {
        platform.ptt_status().set_present(true);
      }
    }
  }
  for (const auto &fault : config.faults) {
    bool applied = false;
    if (fifo) {
      applied = ApplyTisFifoFault(fifo->faults(), fault);
    }
    if (crb && !applied) {
      applied = crb->SetFault(fault);
    }
    for (const auto &pei : kPeiFaults) {
      if (fault == pei.name) {
        PeiFoundationInjectFault(platform.foundation(), pei.service, pei.calls, pei.status);
      }
    }
    if (fault == kNvWriteFailure && libtpms != nullptr) {
      libtpms->set_nv_write_failure(true);
    }
  }
  std::unique_ptr<AccessOverride> override_window;
  if (config.access) {
    override_window = std::make_unique<AccessOverride>(window, *config.access);
    window = override_window.get();
  }
  if (window != nullptr) {
    platform.bus().MapMmio(kTpmWindowBase, kTpmWindowSize, window);
  }
  report.tpm_present = engine != nullptr;

  platform.SetSetupVariable(config.setup_activation);
  platform.SetCpuSetupVariable(config.wait_bypass);

  Recorder recorder;
  recorder.platform = &platform;
  recorder.report = &report;
  recorder.family = config.family.value_or(TpmFamily::kTpm20);
  recorder.deadline_ps = WorstCaseVirtualPs(config);
  recorder.replay = ReplayCommand(config);
  PeiFoundationSetObserver(
      platform.foundation(),
      [](VOID *context, const PEI_FOUNDATION_EVENT *event) {
        static_cast<Recorder *>(context)->OnFoundation(*event);
      },
      &recorder);
  platform.set_debug_observer([&](const DebugMessage &message) {
    report.events.push_back({message.time_ps, "debug", message.text});
    if (report.commands.empty()) {
      return;
    }
    // The exchange failed as the module sees it: a reported failure, or (FIFO)
    // a locality the TPM did not give back, which the response dump follows.
    if (message.text.find("communication Failed") != std::string::npos ||
        (message.text == "TPM Response Buffer:" && fifo && fifo->locality_active())) {
      report.commands.back().transport_failed = true;
    }
  });
  platform.bus().set_observer([&](const BusAccess &access) { recorder.OnAccess(access); });
  platform.cpu().set_stall_observer([&]() { recorder.OnStall(); });
  if (engine != nullptr) {
    engine->set_observer([&](const TpmExchange &exchange) { recorder.OnExchange(exchange); });
  }

  const uint64_t start_ps = platform.clock().now_ps();
  report.entry_status = platform.DispatchModule();
  recorder.CloseWait();
  report.notify_registered = platform.NotifyRegistered(kMasterBootModeGuid);
  platform.InstallMasterBootMode(config.boot_mode);
  recorder.CloseWait();
  report.virtual_ps = platform.clock().now_ps() - start_ps;
  report.bus_ps = platform.bus().busy_ps();
  report.stall_ps = report.virtual_ps - report.bus_ps;
  report.register_accesses = platform.bus().access_count();
  report.skip_tpm_startup_ppi = platform.PpiInstalled(kSkipTpmStartupGuid);
  report.messages = platform.messages();
  if (config.trace) {
    report.trace = platform.bus().trace();
  }
  platform.bus().set_observer(nullptr);
  platform.cpu().set_stall_observer(nullptr);

  // What the module sent and what the TPM accepted.
  for (const auto &command : report.commands) {
    std::string form = StartupForm(command.command);
    if (!form.empty()) {
      report.startup_sent = true;
      if (command.response_code == 0) {
        report.startup_form = form;
      }
    }
  }
  // The engine's own truth, asked after the boot (not part of the history shown).
  if (engine != nullptr) {
    engine->set_observer(nullptr);
    report.tpm_started = libtpms != nullptr ? libtpms->AcceptsCommands() : scripted->started();
    if (libtpms != nullptr) {
      report.engine_log = libtpms->log();
    }
  }

  // The invariants users rely on.
  if (report.skip_tpm_startup_ppi && !report.tpm_started) {
    report.violations.push_back("Skip TPM Startup PPI installed but the TPM does not accept commands");
  }
  if (config.boot_mode == BOOT_ON_S3_RESUME) {
    for (const auto &command : report.commands) {
      if (StartupForm(command.command) == "CLEAR") {
        report.violations.push_back("Startup(CLEAR) sent on S3 resume");
        break;
      }
    }
  }
  bool probe_succeeded = false;
  for (const auto &command : report.commands) {
    const bool startup = !StartupForm(command.command).empty();
    if (startup && probe_succeeded) {
      report.violations.push_back("Startup sent after the probe found the TPM started");
      break;
    }
    // Found started: the module got the probe's whole response, with code 0.
    probe_succeeded =
        probe_succeeded || (!startup && command.response_code == 0 && !command.transport_failed);
  }
  if (!report.strays.empty()) {
    report.violations.push_back("access outside the TPM window, the PTT register and CMOS/RTC: " +
                                Describe(report.strays[0]));
  }
  if (report.virtual_ps > recorder.deadline_ps) {
    report.violations.push_back("boot took longer than its worst-case virtual time");
  }
  return report;
}

}  // namespace zulsim
