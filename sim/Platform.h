// The simulated platform the module boots on: a virtual CPU, a bus with the
// chipset's PTT status register always mapped, an IDT whose bytes just below the
// base hold the PEI services pointer (8 on x64, 4 on IA32), our PEI
// Foundation, and the debug tap.
// Device models (the TPM window, CMOS/RTC) are mapped onto the bus by whoever
// builds the scenario. One platform is current at a time: the simulated
// machine backend forwards the module's accesses to it.
#ifndef ZULSIM_PLATFORM_H_
#define ZULSIM_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/PeiFoundation.h"
#include "sim/HostIdt.h"
#include "sim/Bus.h"
#include "sim/FactsAsEfi.h"
#include "sim/VirtualCpu.h"
#include "sim/check/TimeBound.h"
#include "sim/devices/PttStatusRegister.h"

namespace zulsim {

struct DebugMessage {
  uint64_t time_ps = 0;
  std::string text;
  uint64_t level = 0;  // the DebugLog level the module gave (DBG_INFO, DBG_ERROR)
};

class Platform {
 public:
  explicit Platform(EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Only one platform may be alive at a time (a second throws std::logic_error).
  // The platform the machine backend forwards to; aborts when there is none.
  static Platform &Current();
  static Platform *CurrentOrNull();

  VirtualClock &clock() { return clock_; }
  const VirtualClock &clock() const { return clock_; }
  VirtualCpu &cpu() { return cpu_; }
  const VirtualCpu &cpu() const { return cpu_; }
  Bus &bus() { return bus_; }
  const Bus &bus() const { return bus_; }
  // What the time bound allows for on this platform's CPU and bus.
  MachineCosts machine_costs() const;
  PEI_FOUNDATION *foundation() { return foundation_.get(); }
  PttStatusRegister &ptt_status() { return ptt_status_; }

  // Variables "Setup" and "CpuSetup" as a platform would hold them.
  void SetSetupVariable(uint8_t activation, size_t size = kSetupSize);
  void SetCpuSetupVariable(uint8_t wait_bypass, size_t size = kCpuSetupSize);
  void SetVariable(const std::u16string &name, const EFI_GUID &guid,
                   const std::vector<uint8_t> &bytes);

  // Dispatches the module's entry point, then (separately) installs the
  // master boot mode PPI, which runs the module's notification.
  // (A test may dispatch a double of the module instead.)
  EFI_STATUS DispatchModule(EFI_PEIM_ENTRY_POINT2 entry_point = nullptr);
  EFI_STATUS InstallMasterBootMode(EFI_BOOT_MODE boot_mode);
  bool PpiInstalled(const EFI_GUID &guid) const;
  bool NotifyRegistered(const EFI_GUID &guid) const;

  // The debug tap: every message the module formats, with its level.
  void OnDebugTap(uint64_t level, const char *text, size_t length);
  const std::vector<DebugMessage> &messages() const { return messages_; }
  void set_debug_observer(std::function<void(const DebugMessage &)> observer) {
    debug_observer_ = std::move(observer);
  }

  // SIDT as the virtual CPU answers it.
  void StoreIdtr(void *image) const;

 private:
  VirtualClock clock_;
  VirtualCpu cpu_{clock_};
  Bus bus_{clock_};
  std::unique_ptr<PEI_FOUNDATION> foundation_;
  PttStatusRegister ptt_status_;
  HostIdt idt_;
  std::vector<DebugMessage> messages_;
  std::function<void(const DebugMessage &)> debug_observer_;
};

}  // namespace zulsim

#endif  // ZULSIM_PLATFORM_H_
