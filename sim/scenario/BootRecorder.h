// Watches one boot: the Foundation's events, the debug tap, every bus access,
// every stall and every TPM command. It writes the report's timeline (events,
// spans per exchange, transport phase and wait, commands) as the boot runs,
// and the observation the invariants are judged from. It tells the boot's
// fault driver (sim/scenario/FaultDriver.h) when an access comes, a stall
// passes and the module begins a command.
#ifndef ZULSIM_SCENARIO_BOOTRECORDER_H_
#define ZULSIM_SCENARIO_BOOTRECORDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PeiFoundation.h"
#include "sim/check/BootInvariants.h"
#include "sim/faults/FaultTrigger.h"
#include "sim/scenario/FaultDriver.h"
#include "sim/scenario/BootReport.h"
#include "sim/scenario/BootRig.h"
#include "sim/devices/BusExchange.h"

namespace zulsim {

// The phases of one exchange, in the order the transports go through them.
enum class ExchangePhase { kLocality, kCommandReady, kSend, kWait, kReceive, kRelease };
const NameTable<ExchangePhase> &ExchangePhaseNames();

class BootRecorder {
 public:
  BootRecorder(BootRig &rig, BootReport &report, FaultSchedule *faults = nullptr);
  ~BootRecorder();
  BootRecorder(const BootRecorder &) = delete;
  BootRecorder &operator=(const BootRecorder &) = delete;

  // Closes what is open and fills in the observation; call once the boot is over.
  void Finish();

 private:
  struct Exchange {
    uint64_t start_ps = 0;
    size_t command_index = 0;  // into report.commands: the first the TPM ran in it
    std::optional<ExchangePhase> phase;
    uint64_t phase_start_ps = 0;
    std::string failure;  // the module's failure message
    bool response_dumped = false;
  };
  struct PollGroup {
    uint64_t address = 0;
    std::string name;
    uint64_t start_ps = 0;
    uint64_t end_ps = 0;
    uint64_t polls = 0;
    uint64_t stall_ps = 0;
    uint64_t limit = 0;
  };

  void Event(const std::string &category, const std::string &text);
  void OnStall();
  void BeforeAccess();
  void OnAccess(const BusAccess &access);
  void OnExchange(const TpmExchange &exchange);
  void OnDebug(const DebugMessage &message);
  void OnFoundation(const PEI_FOUNDATION_EVENT &event);

  void AccountCpu(uint64_t until_ps, const BusAccess *next);
  void ClosePoll();
  // False when the exchange is already in that phase or past it.
  bool EnterPhase(ExchangePhase phase, uint64_t at_ps);
  void ClosePhase(uint64_t at_ps);
  void CloseExchange();
  std::optional<ExchangePhase> PhaseOf(const BusAccess &access) const;
  std::string PollName(uint64_t address) const;
  uint64_t PollLimit(uint64_t address) const;

  BootRig &rig_;
  BootReport &report_;
  FaultDriver faults_;
  TrafficDumpReader dumps_;
  // Per dump: why the module saw its exchange fail (its message); empty when it did not.
  std::vector<std::string> exchange_failures_;
  // The exchanges as the bus carried them.
  std::unique_ptr<ExchangeDecoder> decoder_;

  // CPU time since the end of the last bus access, and its stalls.
  uint64_t cpu_from_ps_ = 0;
  uint64_t stalls_pending_ = 0;
  std::optional<PollGroup> poll_;
  std::optional<Exchange> exchange_;
  uint64_t last_activity_ps_ = 0;

  uint64_t dispatch_start_ps_ = 0;
  bool in_entry_ = false;
  uint64_t notify_start_ps_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_BOOTRECORDER_H_
