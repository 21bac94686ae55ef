// What one simulated boot did, as the recorder saw it, and its verdict.
#ifndef ZULSIM_SCENARIO_BOOTREPORT_H_
#define ZULSIM_SCENARIO_BOOTREPORT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Uefi.h"
#include "sim/Bus.h"
#include "sim/Platform.h"
#include "sim/check/BootInvariants.h"
#include "sim/scenario/ScenarioConfig.h"

namespace zulsim {

// One command as the TPM engine executed it.
struct CommandRecord {
  std::string name;
  std::vector<uint8_t> command;
  std::vector<uint8_t> response;
  uint32_t response_code = 0;
  std::string response_name;
  unsigned locality = 0;
  uint64_t start_ps = 0;
  uint64_t end_ps = 0;
  bool transport_failed = false;  // the module reported the exchange as failed
  // The exchange on the bus (1 for the first command written) the TPM
  // executed this in; 0 when it came before any.
  size_t exchange = 0;
};

// One exchange as the bus carried it, whether or not it reached the TPM, or
// a command the module dumped of which no byte reached the bus.
struct ModuleExchange {
  std::vector<uint8_t> sent;                     // the bytes written as its command
  std::optional<std::vector<uint8_t>> dumped;    // the module's dump of it; nullopt: none
  bool started = false;                          // tpmGo / START followed them
  std::optional<std::vector<uint8_t>> received;  // what was read back; nullopt: nothing
  bool succeeded = false;   // it worked from end to end (ExchangeWorked)
  std::string failure;      // why not, as the module reported it (or what the bus shows)
  std::optional<size_t> tpm_command;  // in BootReport::commands, when the TPM executed it
};

// One debug message whole: the tap's fragments joined up to each line end
// (the module writes a traffic dump a byte at a time).
struct LogLine {
  uint64_t time_ps = 0;       // when its first fragment came
  uint64_t level = 0;         // its first fragment's DebugLog level
  std::string text;           // without the line end
  size_t first_fragment = 0;  // index in BootReport::messages
};

struct EventRecord {
  uint64_t time_ps = 0;
  std::string category;  // "pei", "debug", "tpm"
  std::string text;
};

struct SpanRecord {
  std::string name;
  // "pei" (entry point, notify), "exchange" (one command through the front
  // end), "phase" (locality, command ready, send, wait, receive, release),
  // "tpm" (the TPM executing), "poll" (one wait loop of the module, its
  // register reads included), "wait" (CPU time in busy-waits: these add up
  // to stall_ps exactly).
  std::string category;
  uint64_t start_ps = 0;
  uint64_t end_ps = 0;
  std::vector<std::pair<std::string, std::string>> args;  // shown with the span
};

// The entry point's calls into the PEI core, as the core saw them: each
// status, nullopt for a call not made.
struct EntryCalls {
  std::optional<EFI_STATUS> locate_variable_ppi;  // LocatePpi of the read-only variable PPI
  std::optional<EFI_STATUS> setup;                // GetVariable "Setup"
  size_t setup_size = 0;                          // ... the size it returned
  std::optional<EFI_STATUS> cpu_setup;            // GetVariable "CpuSetup"
  size_t cpu_setup_size = 0;
  std::optional<EFI_STATUS> notify;               // NotifyPpi on the master boot mode PPI
};

// Why the entry gate keeps the module out (sim/scenario/EntryGate.h).
struct GateReason {
  std::string id;      // "activation-off", "establishment-set", ...
  std::string detail;  // what was seen, in a sentence
};

struct BootReport {
  ScenarioConfig config;
  EFI_STATUS entry_status = 0;
  // The entry gate: what TPM_ACCESS_0 read, and the access-valid wait.
  std::vector<uint8_t> entry_access_reads;
  uint64_t entry_stalls = 0;
  uint64_t entry_ps = 0;
  EntryCalls entry_calls;
  // What the entry gate's rules, applied to what the PEI core and the bus saw,
  // say keeps the module out; nullopt when they let it through.
  std::optional<GateReason> entry_gate;
  bool notify_requested = false;  // the module asked to be notified of the boot mode
  bool notify_registered = false;
  bool notify_ran = false;
  bool tpm_present = false;
  bool tpm_started = false;      // the engine accepts commands after the boot
  bool startup_sent = false;     // the module sent a Startup command
  std::string startup_form;      // its form: "CLEAR", "STATE"; "" when none was sent
  bool startup_accepted = false; // the module received response code 0 for one
  bool skip_tpm_startup_ppi = false;
  std::vector<CommandRecord> commands;  // as the TPM engine executed them
  std::vector<ModuleExchange> exchanges;  // as the bus carried them
  std::vector<DebugMessage> messages;     // the tap's fragments
  std::vector<EventRecord> events;
  std::vector<SpanRecord> spans;
  std::vector<BusAccess> trace;
  uint64_t register_accesses = 0;
  // FIFO boots: data-FIFO bytes the module moved past the burstCount the
  // model last reported (TisFifoModel::burst_overruns); nullopt for CRB.
  std::optional<uint64_t> burst_overruns;
  std::vector<BusAccess> strays;
  std::vector<uint64_t> stray_indices;  // each stray's place in the boot's access sequence
  uint64_t virtual_ps = 0;       // entry to the end of the notify function
  uint64_t bus_ps = 0;           // of it, time on the bus
  uint64_t stall_ps = 0;         // time the CPU spent in busy-waits
  uint64_t tpm_ps = 0;           // the TPM's own execution time
  // The counter reads and pauses the module executed, and the spins (one of
  // each) the virtual CPU leapt over in skip-idle time.
  uint64_t counter_reads = 0;
  uint64_t pauses = 0;
  uint64_t skipped_spins = 0;
  uint64_t ceiling_ps = 0;       // the worst case the module's wait limits allow
  bool stopped_at_ceiling = false;  // the boot ran past it and was ended there
  BootObservation observation;   // what the invariants were judged from
  std::vector<Violation> violations;
  std::string engine_log;        // what the engine printed
};

// "CLEAR" or "STATE" for a Startup command of either family; "" otherwise.
std::string StartupFormOf(const std::vector<uint8_t> &command);

// The module's exchanges from what the observer saw, in order: the bus's
// exchanges, each with the dump it belongs to (PairDumps), and the dumps no
// byte on the bus belongs to; the failure the module reported per dump
// (empty for none); the commands the TPM executed.
std::vector<ModuleExchange> AssembleExchanges(const std::vector<BusExchange> &traffic,
                                              const std::vector<TrafficDump> &dumps,
                                              const std::vector<std::string> &failures,
                                              const std::vector<CommandRecord> &commands);

// startup_sent, startup_form and startup_accepted from the module's exchanges.
void SummarizeStartup(BootReport &report);

// The tap's fragments as whole messages; lines of blanks only are left out.
std::vector<LogLine> JoinDebugMessages(const std::vector<DebugMessage> &fragments);

// "info", "error" (the DebugLog levels the module uses), or the value in hex.
std::string DebugLevelName(uint64_t level);

std::string EfiStatusName(EFI_STATUS status);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_BOOTREPORT_H_
