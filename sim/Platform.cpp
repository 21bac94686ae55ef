/*
 * Assembles the machine a module boots on and makes it reachable through one process-wide pointer.
 * The constructor prepares the foundation, puts its services pointer into the IDT, maps the PTT
 * status register and only then publishes the platform as current. After that a scenario sets
 * variables, dispatches the module and installs the boot mode, while debug messages are collected
 * with their virtual time.
 */
#include "sim/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ZulTxtTcgPeim/ZulTxtTcgPeim.h"

namespace zulsim {

namespace {
Platform *g_current = nullptr;
}  // namespace

// The check comes first, and because a throwing constructor never reaches the destructor, the
// platform already alive stays current. The foundation must be initialised before its services
// pointer is fetched.
Platform::Platform(EFI_BOOT_MODE boot_mode) : foundation_(std::make_unique<PEI_FOUNDATION>()) {
  if (g_current != nullptr) {
    throw std::logic_error("a second simulated platform was created while one is live");
  }
  PeiFoundationInitialize(foundation_.get(), boot_mode);
  const EFI_PEI_SERVICES **services = PeiFoundationServices(foundation_.get());
  idt_.SetServicesPointer(services);
  bus_.MapMmio(kPttStatusAddress, 4, &ptt_status_);
  g_current = this;
}

Platform::~Platform() { g_current = nullptr; }

// The costs are copied at the time of the call, so a latency set on the bus later is not reflected
// in an earlier result.
MachineCosts Platform::machine_costs() const {
  const CpuCosts &cpu = cpu_.costs();
  MachineCosts costs;
  // A stall reads CPUID, then the counter until it passes the due time,
  // pausing between reads: it ends at most one pause and two reads late.
  costs.stall_overshoot_ps = cpu.cpuid_ps + 3 * cpu.rdtsc_ps + cpu.pause_ps + 1000;
  costs.access_ps = bus_.latency_ps();
  return costs;
}

Platform &Platform::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "zulsim: the module touched the machine with no simulated platform\n");
    std::abort();
  }
  return *g_current;
}

Platform *Platform::CurrentOrNull() { return g_current; }

void Platform::SetVariable(const std::u16string &name, const EFI_GUID &guid,
                           const std::vector<uint8_t> &bytes) {
  EFI_STATUS status = PeiFoundationSetVariable(foundation_.get(), name.c_str(), &guid,
                                               bytes.data(), bytes.size());
  if (EFI_ERROR(status)) {
    throw std::length_error("the variable store refused a variable of " +
                            std::to_string(bytes.size()) + " bytes");
  }
}

// The variable is zero-filled, and the activation byte is written only if it fits: a size equal to
// its offset ends one byte short, so the value is dropped. This lets a caller store a variable too
// short to hold the setting.
void Platform::SetSetupVariable(uint8_t activation, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  if (size > zulfacts::variables::kSetupActivationOffset) {
    bytes[zulfacts::variables::kSetupActivationOffset] = activation;
  }
  SetVariable(zulfacts::variables::kSetupName, kSetupGuid, bytes);
}

void Platform::SetCpuSetupVariable(uint8_t wait_bypass, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  if (size > zulfacts::variables::kCpuSetupWaitBypassOffset) {
    bytes[zulfacts::variables::kCpuSetupWaitBypassOffset] = wait_bypass;
  }
  SetVariable(zulfacts::variables::kCpuSetupName, kCpuSetupGuid, bytes);
}

EFI_STATUS Platform::DispatchModule(EFI_PEIM_ENTRY_POINT2 entry_point) {
  return PeiFoundationDispatch(foundation_.get(),
                               entry_point != nullptr ? entry_point : TxtTcgPeimEntryPoint, nullptr);
}

EFI_STATUS Platform::InstallMasterBootMode(EFI_BOOT_MODE boot_mode) {
  return PeiFoundationInstallMasterBootMode(foundation_.get(), boot_mode);
}

bool Platform::PpiInstalled(const EFI_GUID &guid) const {
  return PeiFoundationFindPpi(foundation_.get(), &guid) != nullptr;
}

// Reads the foundation's list directly, only up to NotifyCount, and compares GUIDs by value, so a
// different copy of the same GUID matches.
bool Platform::NotifyRegistered(const EFI_GUID &guid) const {
  for (UINTN i = 0; i < foundation_->NotifyCount; ++i) {
    if (GuidEquals(*foundation_->Notifies[i].Descriptor->Guid, guid)) {
      return true;
    }
  }
  return false;
}

// The length is explicit, so the text needs no terminator. The observer gets a reference into
// messages_, which the next message may invalidate when the vector grows; it must copy what it
// keeps.
void Platform::OnDebugTap(uint64_t level, const char *text, size_t length) {
  messages_.push_back(DebugMessage{clock_.now_ps(), std::string(text, length), level});
  if (debug_observer_) {
    debug_observer_(messages_.back());
  }
}

// The stored base points into this object, so the image is valid only while the platform lives.
void Platform::StoreIdtr(void *image) const { idt_.StoreImage(image); }

}  // namespace zulsim
