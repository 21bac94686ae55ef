// Watches one boot: the Foundation's events, the debug tap, every bus access,
// every stall and every TPM command. It writes the report's timeline (events,
// spans, commands) as the boot runs, and the observation the invariants are
// judged from.
#ifndef ZULSIM_SCENARIO_BOOTRECORDER_H_
#define ZULSIM_SCENARIO_BOOTRECORDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/PeiFoundation.h"
#include "sim/check/BootInvariants.h"
#include "sim/scenario/BootReport.h"
#include "sim/scenario/BootRig.h"
#include "sim/scenario/ResponseReader.h"

namespace zulsim {

class BootRecorder {
 public:
  BootRecorder(BootRig &rig, BootReport &report);
  ~BootRecorder();
  BootRecorder(const BootRecorder &) = delete;
  BootRecorder &operator=(const BootRecorder &) = delete;

  // Closes what is open and fills in the observation; call once the boot is over.
  void Finish();

 private:
  void Event(const std::string &category, const std::string &text);
  void CloseWait();
  void OnStall();
  void OnAccess(const BusAccess &access);
  void OnExchange(const TpmExchange &exchange);
  void OnDebug(const DebugMessage &message);
  void OnFoundation(const PEI_FOUNDATION_EVENT &event);

  BootRig &rig_;
  BootReport &report_;
  TrafficDumpReader dumps_;
  // Per dumped exchange: why the module saw it fail (its message); empty when it did not.
  std::vector<std::string> exchange_failures_;
  ResponseReader responses_;

  // Busy-wait spans: consecutive stalls with only a few accesses between them.
  bool wait_open_ = false;
  uint64_t wait_start_ps_ = 0;
  uint64_t wait_last_ps_ = 0;
  unsigned accesses_since_stall_ = 0;
  uint64_t stalls_in_wait_ = 0;
  uint64_t dispatch_start_ps_ = 0;
  bool in_entry_ = false;
  uint64_t notify_start_ps_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_BOOTRECORDER_H_
