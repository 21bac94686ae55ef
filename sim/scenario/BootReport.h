// What one simulated boot did, as the recorder saw it, and its verdict.
#ifndef ZULSIM_SCENARIO_BOOTREPORT_H_
#define ZULSIM_SCENARIO_BOOTREPORT_H_

#include <cstdint>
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

// A debug message whole: the module's fragments joined up to the line end.
struct DebugLine {
  uint64_t time_ps = 0;  // of its first fragment
  std::string text;
};

struct BootReport {
  ScenarioConfig config;
  EFI_STATUS entry_status = 0;
  // The entry gate: what TPM_ACCESS_0 read, and the access-valid wait.
  std::vector<uint8_t> entry_access_reads;
  uint64_t entry_stalls = 0;
  uint64_t entry_ps = 0;
  bool notify_registered = false;
  bool notify_ran = false;
  bool tpm_present = false;
  bool tpm_started = false;      // the engine accepts commands after the boot
  std::string startup_form;      // "CLEAR", "STATE", or "" when the module sent none that worked
  bool startup_sent = false;
  bool skip_tpm_startup_ppi = false;
  std::vector<CommandRecord> commands;
  std::vector<DebugMessage> messages;
  std::vector<EventRecord> events;
  std::vector<SpanRecord> spans;
  std::vector<DebugLine> debug_lines;
  std::vector<BusAccess> trace;
  uint64_t register_accesses = 0;
  std::vector<BusAccess> strays;
  uint64_t virtual_ps = 0;       // entry to the end of the notify function
  uint64_t bus_ps = 0;           // of it, time on the bus
  uint64_t stall_ps = 0;         // time the CPU spent in busy-waits
  uint64_t tpm_ps = 0;           // the TPM's own execution time
  uint64_t ceiling_ps = 0;       // the worst case the module's wait limits allow
  bool stopped_at_ceiling = false;  // the boot ran past it and was ended there
  BootObservation observation;   // what the invariants were judged from
  std::vector<Violation> violations;
  std::string engine_log;        // what the engine printed
};

// "CLEAR" or "STATE" for a Startup command of either family; "" otherwise.
std::string StartupFormOf(const std::vector<uint8_t> &command);

std::string EfiStatusName(EFI_STATUS status);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_BOOTREPORT_H_
