// The platform of one simulated boot, set up from its description: the TPM
// engine (the libtpms engine shared by the boots of a process, or a scripted
// one) in the state the description asks for, the device model at the
// register window, the PTT status register, the CMOS/RTC, the variables, and
// the parts the fault knobs act on.
#ifndef ZULSIM_SCENARIO_BOOTRIG_H_
#define ZULSIM_SCENARIO_BOOTRIG_H_

#include <memory>
#include <string>

#include "sim/Platform.h"
#include "sim/check/TimeBound.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"
#include "sim/faults/FaultKnob.h"
#include "sim/scenario/ScenarioConfig.h"

namespace zulsim {

class BootRig {
 public:
  explicit BootRig(const ScenarioConfig &config);
  ~BootRig();
  BootRig(const BootRig &) = delete;
  BootRig &operator=(const BootRig &) = delete;

  Platform &platform() { return platform_; }
  // Null when nothing is at the window.
  TpmEngine *engine() { return engine_; }
  TisFifoModel *fifo() { return fifo_.get(); }
  CrbModel *crb() { return crb_.get(); }
  CmosRtcModel &cmos() { return cmos_; }
  FaultTargets targets();
  // What the time bound allows for on this platform.
  MachineCosts costs() const;
  std::string engine_log() const;

 private:
  TpmEngine *PrepareEngine(const ScenarioConfig &config);

  Platform platform_;
  CmosRtcModel cmos_;
  std::unique_ptr<ScriptedEngine> scripted_;
  TpmEngine *engine_ = nullptr;
  std::unique_ptr<TisFifoModel> fifo_;
  std::unique_ptr<CrbModel> crb_;
  std::unique_ptr<MmioDevice> access_override_;
};

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_BOOTRIG_H_
