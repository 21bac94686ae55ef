// The simulated platform's bus: MMIO ranges and I/O ports mapped to device
// models, with an optional trace of every access. An access that reaches no
// device reads all ones, as a master abort does on a PC, and is recorded as
// stray.
#ifndef ZULSIM_BUS_H_
#define ZULSIM_BUS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/VirtualCpu.h"

namespace zulsim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // Offset from the start of the mapped range; width 1, 2 or 4 bytes.
  virtual uint32_t MmioRead(uint64_t offset, unsigned width) = 0;
  virtual void MmioWrite(uint64_t offset, unsigned width, uint32_t value) = 0;
};

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t PortRead(uint16_t port) = 0;
  virtual void PortWrite(uint16_t port, uint8_t value) = 0;
};

enum class AccessKind { kMmioRead, kMmioWrite, kPortRead, kPortWrite };

struct BusAccess {
  uint64_t time_ps = 0;
  AccessKind kind = AccessKind::kMmioRead;
  unsigned width = 1;
  uint64_t address = 0;
  uint32_t value = 0;
  bool stray = false;

  bool is_read() const { return kind == AccessKind::kMmioRead || kind == AccessKind::kPortRead; }
  bool is_mmio() const { return kind == AccessKind::kMmioRead || kind == AccessKind::kMmioWrite; }
};

// The register an address names, by the register set of the interface
// (crb: CRB, otherwise FIFO): "TPM_STS_0", "TPM_STS_0+1" for a byte inside
// it, "TPM_CRB_CTRL_START_0", "PTT status"; "" when it names none.
std::string RegisterName(bool crb, uint64_t address);

std::string Describe(const BusAccess &access);

class Bus {
 public:
  explicit Bus(VirtualClock &clock) : clock_(clock) {}

  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device);
  void UnmapMmio(uint64_t base);
  void MapPorts(uint16_t first, unsigned count, PortDevice *device);
  void UnmapPorts(uint16_t first);

  uint32_t ReadMmio(uint64_t address, unsigned width);
  void WriteMmio(uint64_t address, unsigned width, uint32_t value);
  uint8_t ReadPort(uint16_t port);
  void WritePort(uint16_t port, uint8_t value);

  // Virtual time each access takes (an LPC/SPI TPM access is about 1 us).
  void set_latency_ps(uint64_t ps) { latency_ps_ = ps; }
  uint64_t latency_ps() const { return latency_ps_; }

  void set_tracing(bool on) { tracing_ = on; }
  const std::vector<BusAccess> &trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  const std::vector<BusAccess> &strays() const { return strays_; }
  uint64_t access_count() const { return access_count_; }
  uint64_t busy_ps() const { return busy_ps_; }

  // Called at the start of every access, before it reaches a device.
  void set_before_access(std::function<void()> hook) { before_access_ = std::move(hook); }
  // Called for every access after the device has answered.
  void set_observer(std::function<void(const BusAccess &)> observer) {
    observer_ = std::move(observer);
  }

 private:
  struct MmioRange {
    uint64_t base;
    uint64_t size;
    MmioDevice *device;
  };
  struct PortRange {
    uint16_t first;
    unsigned count;
    PortDevice *device;
  };

  void Begin();
  void Record(BusAccess access);

  VirtualClock &clock_;
  std::vector<MmioRange> mmio_;
  std::vector<PortRange> ports_;
  uint64_t latency_ps_ = 1'000'000;
  bool tracing_ = false;
  std::vector<BusAccess> trace_;
  std::vector<BusAccess> strays_;
  uint64_t access_count_ = 0;
  uint64_t busy_ps_ = 0;
  std::function<void(const BusAccess &)> observer_;
  std::function<void()> before_access_;
};

}  // namespace zulsim

#endif  // ZULSIM_BUS_H_
