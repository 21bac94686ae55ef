// The simulated platform the module boots on: a virtual CPU, a bus with the
// chipset's PTT status register always mapped, an IDT whose 8 bytes below the
// base hold the PEI services pointer, our PEI Foundation, and the debug tap.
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
#include "sim/Bus.h"
#include "sim/VirtualCpu.h"

namespace zulsim {

// Addresses of the window the module may touch.
constexpr uint64_t kTpmWindowBase = 0xFED40000;
constexpr uint64_t kTpmWindowSize = 0x1000;
constexpr uint64_t kPttStatusAddress = 0xFED30800;
constexpr uint32_t kPttPresentBits = 0x00070000;

// GUIDs as the platform's variable store knows them.
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5,
                                 {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kCpuSetupGuid = {0x75E3088B, 0x88BB, 0x490F,
                                    {0xAA, 0x29, 0xFA, 0xA8, 0x32, 0x44, 0xE8, 0xE3}};
constexpr EFI_GUID kSkipTpmStartupGuid = {0x6EE1B483, 0xA9B8, 0x4EAF,
                                          {0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B}};
constexpr EFI_GUID kMasterBootModeGuid = {0x7408D748, 0xFC8C, 0x4EE6,
                                          {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
constexpr size_t kSetupSize = 1949;
constexpr size_t kSetupActivationOffset = 8;
constexpr size_t kCpuSetupSize = 622;
constexpr size_t kCpuSetupWaitBypassOffset = 151;

// The chipset register that tells a PTT platform: bits 16-18 set on PTT.
class PttStatusRegister : public MmioDevice {
 public:
  void set_present(bool present) { value_ = present ? kPttPresentBits : 0; }
  void set_value(uint32_t value) { value_ = value; }
  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  uint32_t value_ = 0;
};

struct DebugMessage {
  uint64_t time_ps = 0;
  std::string text;
};

class Platform {
 public:
  explicit Platform(EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform the machine backend forwards to; aborts when there is none.
  static Platform &Current();
  static Platform *CurrentOrNull();

  VirtualClock &clock() { return clock_; }
  const VirtualClock &clock() const { return clock_; }
  VirtualCpu &cpu() { return cpu_; }
  const VirtualCpu &cpu() const { return cpu_; }
  Bus &bus() { return bus_; }
  const Bus &bus() const { return bus_; }
  PEI_FOUNDATION *foundation() { return foundation_.get(); }
  PttStatusRegister &ptt_status() { return ptt_status_; }

  // Variables "Setup" and "CpuSetup" as a platform would hold them.
  void SetSetupVariable(uint8_t activation, size_t size = kSetupSize);
  void SetCpuSetupVariable(uint8_t wait_bypass, size_t size = kCpuSetupSize);
  void SetVariable(const std::u16string &name, const EFI_GUID &guid,
                   const std::vector<uint8_t> &bytes);

  // Dispatches the module's entry point, then (separately) installs the
  // master boot mode PPI, which runs the module's notification.
  EFI_STATUS DispatchModule();
  EFI_STATUS InstallMasterBootMode(EFI_BOOT_MODE boot_mode);
  bool PpiInstalled(const EFI_GUID &guid) const;
  bool NotifyRegistered(const EFI_GUID &guid) const;

  // The debug tap: every message the module formats.
  void OnDebugTap(const char *text, size_t length);
  const std::vector<DebugMessage> &messages() const { return messages_; }
  void set_debug_observer(std::function<void(const DebugMessage &)> observer) {
    debug_observer_ = std::move(observer);
  }

  // SIDT as the virtual CPU answers it.
  void StoreIdtr(void *image) const;
  uint64_t idt_base() const;

 private:
  VirtualClock clock_;
  VirtualCpu cpu_{clock_};
  Bus bus_{clock_};
  std::unique_ptr<PEI_FOUNDATION> foundation_;
  PttStatusRegister ptt_status_;
  // The IDT proper is never used; only its base and the anchor below it are.
  alignas(16) uint8_t idt_[8 + 16 * 32] = {};
  std::vector<DebugMessage> messages_;
  std::function<void(const DebugMessage &)> debug_observer_;
};

}  // namespace zulsim

#endif  // ZULSIM_PLATFORM_H_
