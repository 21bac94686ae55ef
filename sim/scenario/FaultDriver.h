// Drives one boot's fault schedule (sim/faults/FaultTrigger.h): before each
// bus access, at each stall and when the module begins a command, the
// schedule learns the virtual time, the number of the access to come and the
// commands begun so far, and switches its faults on and off. The boot
// recorder, which holds the platform's observers, calls it at those points.
#ifndef ZULSIM_SCENARIO_FAULTDRIVER_H_
#define ZULSIM_SCENARIO_FAULTDRIVER_H_

#include <cstdint>

#include "sim/Platform.h"
#include "sim/faults/FaultTrigger.h"

namespace zulsim {

class FaultDriver {
 public:
  // No schedule: nothing to drive.
  FaultDriver(Platform &platform, FaultSchedule *schedule)
      : platform_(platform), schedule_(schedule) {
    Update();
  }

  void BeforeAccess() { Update(); }
  void OnStall() { Update(); }
  void OnCommandBegun() {
    ++commands_begun_;
    Update();
  }

 private:
  void Update() {
    if (schedule_ != nullptr) {
      schedule_->Update(platform_.clock().now_ps(), platform_.bus().access_count() + 1,
                        commands_begun_);
    }
  }

  Platform &platform_;
  FaultSchedule *schedule_;
  uint64_t commands_begun_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_FAULTDRIVER_H_
