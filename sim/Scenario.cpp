#include "sim/Scenario.h"

#include <algorithm>

#include "sim/faults/FaultTrigger.h"
#include "sim/scenario/BootRecorder.h"
#include "sim/scenario/BootRig.h"
#include "sim/scenario/EntryGate.h"

namespace zulsim {

namespace {

// Thrown from the clock when a boot passes its ceiling; caught below, past the module's frames.
struct CeilingReached {};

// One boot; `untrusted_time` is set, and the report left unfinished, when a
// busy-wait ended right after a leap of the virtual CPU: it may have ended
// spins before, at another time than exact time gives.
BootReport BootOnce(const ScenarioConfig &config, bool &untrusted_time) {
  BootReport report;
  report.config = config;

  BootRig rig(config);
  report.tpm_present = rig.engine() != nullptr;
  Platform &platform = rig.platform();

  FaultSchedule faults(config.faults, rig.targets(), [&report, &platform](const std::string &name, bool on) {
    report.events.push_back(
        {platform.clock().now_ps(), "fault", std::string(on ? "fault on: " : "fault off: ") + name});
  });
  BootRecorder recorder(rig, report, &faults);
  const uint64_t start_ps = platform.clock().now_ps();
  report.ceiling_ps = BootBoundPs(rig.costs());
  if (config.tightened_ceiling_ps != 0) {
    report.ceiling_ps = std::min(report.ceiling_ps, config.tightened_ceiling_ps);
  }
  platform.clock().set_deadline(start_ps + report.ceiling_ps, [] { throw CeilingReached{}; });
  try {
    report.entry_status = platform.DispatchModule(config.entry_point);
    report.notify_registered = platform.NotifyRegistered(kMasterBootModeGuid);
    platform.InstallMasterBootMode(config.boot_mode);
  } catch (const CeilingReached &) {
    report.stopped_at_ceiling = true;
  }
  platform.clock().clear_deadline();
  platform.cpu().NoteOtherActivity();
  if (platform.cpu().skip_overshoots() != 0) {
    untrusted_time = true;
    return report;
  }
  recorder.Finish();
  report.entry_gate = EntryGateReason(report);

  report.virtual_ps = platform.clock().now_ps() - start_ps;
  report.bus_ps = platform.bus().busy_ps();
  report.stall_ps = report.virtual_ps - report.bus_ps;
  report.register_accesses = platform.bus().access_count();
  report.counter_reads = platform.cpu().rdtsc_count();
  report.pauses = platform.cpu().pause_count();
  report.skipped_spins = platform.cpu().skipped_spins();
  if (rig.fifo() != nullptr) {
    report.burst_overruns = rig.fifo()->burst_overruns();
  }
  report.skip_tpm_startup_ppi = platform.PpiInstalled(kSkipTpmStartupGuid);
  report.messages = platform.messages();
  if (config.trace) {
    report.trace = platform.bus().trace();
  }

  // What the module sent and what it received for it.
  SummarizeStartup(report);

  // The engine's own truth, asked after the boot (not part of the history shown).
  if (TpmEngine *engine = rig.engine()) {
    engine->set_observer(nullptr);
    if (engine->faults().reset_after_boot) {
      engine->Reset();
    }
    report.tpm_started = engine->AcceptsCommands();
    report.engine_log = rig.engine_log();
  }

  BootObservation &seen = report.observation;
  seen.boot_mode = config.boot_mode;
  seen.skip_ppi_installed = report.skip_tpm_startup_ppi;
  if (report.tpm_present) {
    seen.tpm_accepts_commands = report.tpm_started;
  }
  seen.virtual_ps = report.virtual_ps;
  seen.bound_ps = report.ceiling_ps;
  seen.stopped_at_bound = report.stopped_at_ceiling;
  seen.burst_overruns = report.burst_overruns;
  report.violations = CheckBootInvariants(seen);
  return report;
}

}  // namespace

BootReport RunBoot(const ScenarioConfig &config) {
  bool untrusted_time = false;
  BootReport report = BootOnce(config, untrusted_time);
  if (untrusted_time) {
    // Boots are deterministic: the same boot again, in exact time.
    ScenarioConfig exact = config;
    exact.time = TimeMode::kExact;
    report = BootOnce(exact, untrusted_time);
    report.config = config;
  }
  return report;
}

}  // namespace zulsim
