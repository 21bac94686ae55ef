/*
 * Works out the register's value afresh on each read, from a stored base value and the fault
 * flags. The flags never alter the base value, so clearing them brings it back.
 */
#include "sim/devices/PttStatusRegister.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

constexpr uint32_t kPresent = zulfacts::ptt::kPresentMask;
constexpr uint32_t kBit18 = 1u << 18;

template <bool PttStatusFaults::*Field>
void SetFlag(FaultTargets &targets, bool on) {
  targets.ptt_status->faults().*Field = on;
}

constexpr FaultScope kDiscrete = {{TpmInterface::kFifo, TpmInterface::kCrb},
                                  EnumSet<TpmFamily>::All(), EnumSet<EngineKind>::All(), false,
                                  true};
constexpr FaultScope kPtt = {{TpmInterface::kPtt}, EnumSet<TpmFamily>::All(),
                             EnumSet<EngineKind>::All(), false, true};

constexpr FaultKnob kKnobs[] = {
    {"ptt-status.reads-ptt", "the chipset reports a PTT (bits 16-18 set) for a discrete TPM",
     kDiscrete, SetFlag<&PttStatusFaults::reads_ptt>},
    {"ptt-status.bits-partial", "on a PTT only bits 16 and 17 read 1, bit 18 reads 0", kPtt,
     SetFlag<&PttStatusFaults::bits_partial>},
    {"ptt-status.all-ones", "the register is not decoded: it reads all ones", FaultScope{},
     SetFlag<&PttStatusFaults::all_ones>},
};

}  // namespace

std::span<const FaultKnob> PttStatusRegister::FaultKnobs() { return kKnobs; }

void PttStatusRegister::set_present(bool present) { value_ = present ? kPresent : 0; }

uint32_t PttStatusRegister::value() const {
  if (faults_.all_ones) {
    return 0xFFFFFFFFu;
  }
  // Order matters: all_ones overrides the rest, and bits_partial is applied last, so with
  // reads_ptt also on, bits 16 and 17 read 1 and bit 18 reads 0.
  uint32_t value = value_;
  if (faults_.reads_ptt) {
    value |= kPresent;
  }
  if (faults_.bits_partial) {
    value &= ~kBit18;
  }
  return value;
}

uint32_t PttStatusRegister::MmioRead(uint64_t offset, unsigned width) {
  // For 0x00070000, a one-byte read at offset 2 gives 0x07. Widths of 4 and up take a constant
  // mask because shifting a 32-bit 1 by 32 is undefined.
  return static_cast<uint32_t>(static_cast<uint64_t>(value()) >> (8 * offset)) &
         (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1));
}

}  // namespace zulsim
