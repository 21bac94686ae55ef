/*
 * Writes one boot's report to stdout with printf, in a fixed order: the replay command, the event
 * log, the register trace when the configuration asks for one, then the verdict with its counts
 * and any broken invariants. Some helpers print a section themselves, while others return a phrase
 * that PrintVerdict sets in its column. The report is only read, and nothing is kept from one call
 * to the next.
 */
#include "tools/zulsim/TextReport.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "sim/scenario/BootReport.h"
#include "tools/zulsim/Units.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim::tool {

namespace {

// Foundation events, debug messages (whole, with their level) and TPM
// traffic, in virtual time. Each message is shown where its first fragment
// came.
void PrintEvents(const BootReport &report) {
  const std::vector<LogLine> lines = JoinDebugMessages(report.messages);
  size_t next_line = 0;
  size_t fragment = 0;
  for (const auto &event : report.events) {
    if (event.category != "debug") {
      std::printf("%12s  %-5s %s\n", Duration(event.time_ps).c_str(), event.category.c_str(),
                  Printable(event.text).c_str());
      continue;
    }
    // The counter fragment holds how many debug events have gone by, and a joined message is
    // printed when that equals its first_fragment. If fragments 0 and 1 form one message and 2
    // starts another, debug event 0 prints the first, event 1 nothing, event 2 the second. The
    // loop also takes several messages that start in one fragment. This needs the debug events to
    // match report.messages in order and number: once a line's fragment is passed without a match,
    // that line and those after it are not printed.
    for (; next_line < lines.size() && lines[next_line].first_fragment == fragment; ++next_line) {
      const LogLine &line = lines[next_line];
      std::printf("%12s  debug %-5s %s\n", Duration(line.time_ps).c_str(),
                  DebugLevelName(line.level).c_str(), line.text.c_str());
    }
    ++fragment;
  }
}

void PrintTrace(const BootReport &report) {
  std::printf("\nregister accesses\n");
  // Whatever is not FIFO takes the CRB register names, so a new interface type would too until it
  // gets a case here.
  const bool crb = report.config.interface != TpmInterface::kFifo;
  std::unordered_map<uint64_t, std::string> names;  // by address: a boot polls a few registers
  for (const auto &access : report.trace) {
    // try_emplace leaves an existing entry alone, so RegisterName runs once per distinct address
    // and later accesses reuse the stored text.
    auto [name, added] = names.try_emplace(access.address);
    if (added) {
      name->second = RegisterName(crb, access.address);
    }
    std::printf("  %s  %s\n", zulsim::Describe(access).c_str(), name->second.c_str());
  }
}

// What the entry gate read of TPM_ACCESS_0 (the first three reads) and how
// long it waited for the register to be valid.
std::string EntryGateText(const BootReport &report) {
  std::string reads;
  for (size_t i = 0; i < report.entry_access_reads.size() && i < 3; ++i) {
    char value[8];
    std::snprintf(value, sizeof(value), "0x%02x", report.entry_access_reads[i]);
    reads += (i == 0 ? "" : ", ") + std::string(value);
  }
  // The count in brackets is of all the reads, not of those left out: four reads of 0x81 give
  // "0x81, 0x81, 0x81, ... (4 reads)". With three or fewer the list is complete and no count is
  // shown.
  if (report.entry_access_reads.size() > 3) {
    reads += ", ... (" + std::to_string(report.entry_access_reads.size()) + " reads)";
  }
  return "TPM_ACCESS_0 read " + (reads.empty() ? std::string("never") : reads) +
         "; access-valid wait: " +
         (report.entry_stalls == 0
              ? std::string("none")
              : std::to_string(report.entry_stalls) + " stalls, " + Duration(report.entry_ps));
}

// What the module did beside what the gate's rules say of what was seen.
std::string ModuleActiveText(const BootReport &report) {
  // Sets the rules' result (entry_gate, present when a rule keeps the module out) against what was
  // seen (notify_requested). A gate without a request reads "no" with the rule's id and detail.
  // "notify-failed" also reads "no" although the request was made, since there the request itself
  // is what failed. The other combinations are disagreements, and the text says so.
  if (report.entry_gate) {
    const std::string why = " (" + report.entry_gate->id + "): " + report.entry_gate->detail;
    return !report.notify_requested || report.entry_gate->id == "notify-failed"
               ? "no" + why
               : "yes, though the entry gate's rules keep it out" + why;
  }
  return report.notify_requested ? "yes" : "no, though the entry gate's rules let it through";
}

void PrintCounts(const BootReport &report) {
  size_t sent = 0;
  size_t taken = 0;
  // The two counts are independent: an exchange that started but did not succeed raises only sent.
  // The number the TPM executed comes from report.commands, so the three figures can differ.
  for (const ModuleExchange &exchange : report.exchanges) {
    sent += exchange.started ? 1 : 0;
    taken += exchange.succeeded ? 1 : 0;
  }
  // As the bus carried them: written and started with tpmGo or START.
  std::printf("  commands sent:              %zu (TPM executed %zu; module took %zu responses)\n",
              sent, report.commands.size(), taken);
  std::printf("  register accesses:          %llu\n",
              static_cast<unsigned long long>(report.register_accesses));
  // Tests whether a count is there, not whether it is above zero: a count of 0 is still printed,
  // and the line is left out only when there is none.
  if (report.burst_overruns) {
    std::printf("  past burstCount:            %llu data-FIFO bytes\n",
                static_cast<unsigned long long>(*report.burst_overruns));
  }
  std::printf("  virtual time:               %s (bus %s, busy-waits %s, TPM executing %s)\n",
              Duration(report.virtual_ps).c_str(), Duration(report.bus_ps).c_str(),
              Duration(report.stall_ps).c_str(), Duration(report.tpm_ps).c_str());
}

void PrintVerdict(const BootReport &report) {
  std::printf("\nverdict\n");
  std::printf("  entry status:               %s\n", StatusText(report.entry_status).c_str());
  std::printf("  entry gate:                 %s\n", EntryGateText(report).c_str());
  // Having run is tested before being registered, so the middle text appears only for a
  // notification that was registered and did not run.
  std::printf("  boot-mode notification:     %s\n",
              report.notify_ran          ? "registered, ran"
              : report.notify_registered ? "registered, did not run"
                                         : "not registered");
  std::printf("  module active:              %s\n", ModuleActiveText(report).c_str());
  std::printf("  TPM started afterwards:     %s\n",
              !report.tpm_present ? "no TPM" : report.tpm_started ? "yes" : "no");
  // The joined text is a temporary string that lives until the whole printf statement ends, so its
  // c_str() is valid while printf reads it. Storing that pointer in a variable first would leave
  // it dangling.
  std::printf("  Startup sent by the module: %s\n",
              !report.startup_sent ? "none"
                                   : (report.startup_form +
                                      (report.startup_accepted ? ", accepted" : ", not accepted"))
                                         .c_str());
  std::printf("  Skip TPM Startup PPI:       %s\n",
              report.skip_tpm_startup_ppi ? "installed" : "not installed");
  PrintCounts(report);
  if (report.stopped_at_ceiling) {
    std::printf("  STOPPED at its ceiling of %s virtual; replay with:\n    %s\n",
                Duration(report.ceiling_ps).c_str(), zulsim::tool::ReplayCommand(report.config).c_str());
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

}  // namespace

void PrintReport(const BootReport &report) {
  std::printf("%s\n\n", zulsim::tool::ReplayCommand(report.config).c_str());
  PrintEvents(report);
  if (report.config.trace) {
    PrintTrace(report);
  }
  PrintVerdict(report);
}

}  // namespace zulsim::tool
