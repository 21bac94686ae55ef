#include "tools/zulsim/TextReport.h"

#include <cstdio>
#include <string>

#include "sim/scenario/BootReport.h"
#include "tools/zulsim/Units.h"

namespace zulsim::tool {

void PrintReport(const BootReport &report) {
  std::printf("zulsim boot %s\n\n", zulsim::ReplayCommand(report.config).c_str() + 12);
  // Foundation events, debug messages and TPM traffic, in virtual time.
  // The module writes a traffic dump as many small messages; they are shown
  // joined up to each line end.
  std::string pending;
  uint64_t pending_ps = 0;
  auto flush = [&] {
    if (!pending.empty()) {
      std::printf("%12.3f us  debug %s\n", Us(pending_ps), Printable(pending).c_str());
      pending.clear();
    }
  };
  for (const auto &event : report.events) {
    if (event.category == "debug") {
      if (pending.empty()) {
        pending_ps = event.time_ps;
      }
      pending += event.text;
      if (!pending.empty() && pending.back() == '\n') {
        pending.pop_back();
        if (!pending.empty() && pending.back() == '\r') {
          pending.pop_back();
        }
        if (pending.empty()) {
          continue;  // a bare line end opens a dump's first line
        }
        flush();
      }
      continue;
    }
    flush();
    std::printf("%12.3f us  %-5s %s\n", Us(event.time_ps), event.category.c_str(),
                Printable(event.text).c_str());
  }
  flush();
  if (report.config.trace) {
    std::printf("\nregister accesses\n");
    for (const auto &access : report.trace) {
      std::printf("  %s\n", zulsim::Describe(access).c_str());
    }
  }
  std::printf("\nverdict\n");
  std::printf("  entry status:               %s\n", StatusText(report.entry_status).c_str());
  std::string reads;
  for (size_t i = 0; i < report.entry_access_reads.size() && i < 3; ++i) {
    char value[8];
    std::snprintf(value, sizeof(value), "0x%02x", report.entry_access_reads[i]);
    reads += (i == 0 ? "" : ", ") + std::string(value);
  }
  if (report.entry_access_reads.size() > 3) {
    reads += ", ... (" + std::to_string(report.entry_access_reads.size()) + " reads)";
  }
  std::printf("  entry gate:                 TPM_ACCESS_0 read %s; access-valid wait: %s\n",
              reads.empty() ? "never" : reads.c_str(),
              report.entry_stalls == 0
                  ? "none"
                  : (std::to_string(report.entry_stalls) + " stalls, " + Ms(report.entry_ps))
                        .c_str());
  std::printf("  boot-mode notification:     %s\n",
              report.notify_ran          ? "registered, ran"
              : report.notify_registered ? "registered, did not run"
                                         : "not registered");
  std::printf("  TPM started afterwards:     %s\n",
              !report.tpm_present ? "no TPM" : report.tpm_started ? "yes" : "no");
  std::printf("  Startup sent by the module: %s\n",
              report.startup_form.empty() ? (report.startup_sent ? "yes, refused" : "none")
                                          : report.startup_form.c_str());
  std::printf("  Skip TPM Startup PPI:       %s\n",
              report.skip_tpm_startup_ppi ? "installed" : "not installed");
  std::printf("  commands sent:              %zu\n", report.commands.size());
  std::printf("  register accesses:          %llu\n",
              static_cast<unsigned long long>(report.register_accesses));
  std::printf("  virtual time:               %.3f us (bus %.3f, busy-waits %.3f, TPM executing "
              "%.3f)\n",
              Us(report.virtual_ps), Us(report.bus_ps), Us(report.stall_ps), Us(report.tpm_ps));
  if (report.stopped_at_ceiling) {
    std::printf("  STOPPED at its ceiling of %s virtual; replay with:\n    %s\n",
                Ms(report.ceiling_ps).c_str(), zulsim::ReplayCommand(report.config).c_str());
  }
  if (!report.violations.empty()) {
    std::printf("  INVARIANTS BROKEN:\n");
    for (const Violation &violation : report.violations) {
      std::printf("    - %s: %s\n", std::string(violation.id).c_str(), violation.message.c_str());
    }
  } else {
    std::printf("  invariants:                 hold\n");
  }
}

}  // namespace zulsim::tool
