/*
 * Carries simulated memory and port accesses to the device mapped at their address and keeps the
 * record of them. Every access takes the same path: Begin charges the latency and runs the hook,
 * the ranges are searched in mapping order and the first match answers, then Record counts the
 * access and passes it on. The bus keeps plain pointers to devices and never deletes them, so a
 * device must stay alive while it is mapped.
 */
#include "sim/Bus.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

}  // namespace

// Picoseconds become microseconds, so 1500000 prints as 1.500, and the value is padded to two hex
// digits per byte.
std::string Describe(const BusAccess &access) {
  const char *kind = "";
  switch (access.kind) {
    case AccessKind::kMmioRead: kind = "mmio-read "; break;
    case AccessKind::kMmioWrite: kind = "mmio-write"; break;
    case AccessKind::kPortRead: kind = "port-read "; break;
    case AccessKind::kPortWrite: kind = "port-write"; break;
  }
  char text[160];
  std::snprintf(text, sizeof(text), "%12.3f us  %s %u  0x%08llx  0x%0*x%s",
                static_cast<double>(access.time_ps) / 1e6, kind, access.width * 8,
                static_cast<unsigned long long>(access.address), static_cast<int>(access.width * 2),
                access.value, access.stray ? "  (stray)" : "");
  return text;
}

// The PTT status register matches at its exact address only. The window check must come before the
// subtraction, which would wrap for a lower address.
std::string RegisterName(bool crb, uint64_t address) {
  if (address == zulfacts::ptt::kStatusAddress) {
    return "PTT status";
  }
  if (address < zulfacts::kTpmWindowBase ||
      address >= zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize) {
    return "";
  }
  const uint64_t offset = address - zulfacts::kTpmWindowBase;
  const std::span<const zulfacts::RegisterName> names =
      crb ? std::span<const zulfacts::RegisterName>(zulfacts::crb::kRegisterNames)
          : std::span<const zulfacts::RegisterName>(zulfacts::fifo::kRegisterNames);
  for (const zulfacts::RegisterName &name : names) {
    if (offset >= name.offset && offset < name.offset + name.size) {
      return offset == name.offset ? name.name
                                   : std::string(name.name) + "+" +
                                         std::to_string(offset - name.offset);
    }
  }
  return "";
}

// Mapping again at the same base replaces the old range and moves it to the end of the search
// order. Ranges with different bases may overlap; the one mapped earlier then wins.
void Bus::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) {
  UnmapMmio(base);
  mmio_.push_back({base, size, device});
}

void Bus::UnmapMmio(uint64_t base) {
  mmio_.erase(std::remove_if(mmio_.begin(), mmio_.end(),
                             [base](const MmioRange &range) { return range.base == base; }),
              mmio_.end());
}

void Bus::MapPorts(uint16_t first, unsigned count, PortDevice *device) {
  UnmapPorts(first);
  ports_.push_back({first, count, device});
}

void Bus::UnmapPorts(uint16_t first) {
  ports_.erase(std::remove_if(ports_.begin(), ports_.end(),
                              [first](const PortRange &range) { return range.first == first; }),
               ports_.end());
}

// The clock moves before the hook runs, so the hook sees the time of this access. Since the range
// search comes later, a mapping changed by the hook already applies.
void Bus::Begin() {
  clock_.Advance(latency_ps_);
  busy_ps_ += latency_ps_;
  if (before_access_) {
    before_access_();
  }
}

// Strays are kept even with tracing off, and ClearTrace leaves them alone. The observer runs last,
// when the counter and lists already include this access.
void Bus::Record(BusAccess access) {
  ++access_count_;
  if (access.stray) {
    strays_.push_back(access);
  }
  if (tracing_) {
    trace_.push_back(access);
  }
  if (observer_) {
    observer_(access);
  }
}

// The access starts out as a stray reading all ones, and a device must claim it whole. With a
// range at 0x1000 of size 4, a 4-byte read at 0x1002 ends at 0x1006, past 0x1004, and stays stray.
uint32_t Bus::ReadMmio(uint64_t address, unsigned width) {
  Begin();
  BusAccess access{clock_.now_ps(), AccessKind::kMmioRead, width, address, AllOnes(width), true};
  for (const MmioRange &range : mmio_) {
    if (address >= range.base && address + width <= range.base + range.size) {
      access.value = range.device->MmioRead(address - range.base, width) & AllOnes(width);
      access.stray = false;
      break;
    }
  }
  Record(access);
  return access.value;
}

// The value is cut to the width first, so the device and the record see the same number. A stray
// write changes no device.
void Bus::WriteMmio(uint64_t address, unsigned width, uint32_t value) {
  Begin();
  BusAccess access{clock_.now_ps(), AccessKind::kMmioWrite, width, address,
                   value & AllOnes(width), true};
  for (const MmioRange &range : mmio_) {
    if (address >= range.base && address + width <= range.base + range.size) {
      range.device->MmioWrite(address - range.base, width, access.value);
      access.stray = false;
      break;
    }
  }
  Record(access);
}

uint8_t Bus::ReadPort(uint16_t port) {
  Begin();
  BusAccess access{clock_.now_ps(), AccessKind::kPortRead, 1, port, 0xFF, true};
  for (const PortRange &range : ports_) {
    // The sum is computed as unsigned int, so a range reaching port 0xFFFF does not wrap. Unlike
    // MMIO devices, port devices get the absolute port number, not an offset.
    if (port >= range.first && port < range.first + range.count) {
      access.value = range.device->PortRead(port);
      access.stray = false;
      break;
    }
  }
  Record(access);
  return static_cast<uint8_t>(access.value);
}

void Bus::WritePort(uint16_t port, uint8_t value) {
  Begin();
  BusAccess access{clock_.now_ps(), AccessKind::kPortWrite, 1, port, value, true};
  for (const PortRange &range : ports_) {
    if (port >= range.first && port < range.first + range.count) {
      range.device->PortWrite(port, value);
      access.stray = false;
      break;
    }
  }
  Record(access);
}

}  // namespace zulsim
