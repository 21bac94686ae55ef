// A simulated boot from one description: the platform, the TPM device model
// and engine behind the window, the variables, the faults; then the entry
// point, the master boot mode PPI and the module's notification, and a
// report of what happened, checked against the invariants users rely on.
#ifndef ZULSIM_SCENARIO_H_
#define ZULSIM_SCENARIO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Uefi.h"
#include "sim/Bus.h"
#include "sim/Platform.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

enum class TpmInterface { kFifo, kCrb, kPtt };
enum class TpmStartState { kFresh, kStarted, kS3Saved, kS3Lost, kFailed };
enum class EngineKind { kLibtpms, kScripted };

struct ScenarioConfig {
  std::optional<TpmFamily> family = TpmFamily::kTpm20;  // nullopt: nothing at the window
  TpmInterface interface = TpmInterface::kCrb;
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  TpmStartState state = TpmStartState::kFresh;
  uint8_t setup_activation = 1;
  uint8_t wait_bypass = 0;
  std::optional<uint8_t> access;   // force what TPM_ACCESS_0 reads
  bool establishment = false;      // tpmEstablishment as the device reports it
  std::vector<std::string> faults; // fault knob names
  uint64_t bus_latency_ns = 1000;
  bool trace = false;
  EngineKind engine = EngineKind::kLibtpms;
};

struct FaultKnob {
  std::string name;
  std::string description;
};

// Every fault knob of the models and the Foundation, by name.
const std::vector<FaultKnob> &FaultKnobs();
bool IsFaultKnob(const std::string &name);
// FIFO faults need the FIFO interface, CRB faults CRB or PTT; the rest apply anywhere.
bool FaultApplies(const std::string &name, TpmInterface interface);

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
  std::string category;  // "pei", "tpm", "wait"
  uint64_t start_ps = 0;
  uint64_t end_ps = 0;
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
  std::vector<BusAccess> trace;
  uint64_t register_accesses = 0;
  std::vector<BusAccess> strays;
  uint64_t virtual_ps = 0;       // entry to the end of the notify function
  uint64_t bus_ps = 0;           // of it, time on the bus
  uint64_t stall_ps = 0;         // time the CPU spent in busy-waits
  uint64_t tpm_ps = 0;           // the TPM's own execution time
  std::vector<std::string> violations;
  std::string engine_log;        // what the engine printed
};

BootReport RunBoot(const ScenarioConfig &config);

// The zulsim command line that replays a configuration.
std::string ReplayCommand(const ScenarioConfig &config);

std::string EfiStatusName(EFI_STATUS status);
std::string ToString(TpmInterface interface);
std::string ToString(TpmStartState state);
std::string ToString(std::optional<TpmFamily> family);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_H_
