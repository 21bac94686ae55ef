// A fault knob: one misbehaviour of a device model, the Foundation or the TPM
// engine, switched on or off by a stable name. Each model that owns knobs
// lists them in a table of its own; sim/faults/FaultRegistry gathers the
// tables for the tool, the matrix and the soak.
//
// A knob's switch acts on the boot's parts at any moment, also while the
// module runs: whatever decides when a knob holds (from the start of a boot
// or from some event on) only calls it.
#ifndef ZULSIM_FAULTS_FAULTKNOB_H_
#define ZULSIM_FAULTS_FAULTKNOB_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "sim/BootChoices.h"

struct PEI_FOUNDATION;

namespace zulsim {

class CmosRtcModel;
class CrbModel;
class PttStatusRegister;
class TpmEngine;
class TisFifoModel;

// The parts of one boot the knobs act on; null where the boot has no such part.
struct FaultTargets {
  TisFifoModel *fifo = nullptr;
  CrbModel *crb = nullptr;
  PttStatusRegister *ptt_status = nullptr;
  CmosRtcModel *cmos = nullptr;
  PEI_FOUNDATION *foundation = nullptr;
  TpmEngine *engine = nullptr;
};

// A set of values of a small enum.
template <typename Enum>
class EnumSet {
 public:
  constexpr EnumSet(std::initializer_list<Enum> values) {
    for (Enum value : values) {
      bits_ |= Bit(value);
    }
  }
  static constexpr EnumSet All() { return EnumSet(~0u); }
  constexpr bool Has(Enum value) const { return (bits_ & Bit(value)) != 0; }
  constexpr bool IsAll() const { return bits_ == ~0u; }

 private:
  constexpr explicit EnumSet(uint32_t bits) : bits_(bits) {}
  static constexpr uint32_t Bit(Enum value) { return 1u << static_cast<unsigned>(value); }
  uint32_t bits_ = 0;
};

// Which boots a knob can show in.
struct FaultScope {
  EnumSet<TpmInterface> interfaces = EnumSet<TpmInterface>::All();
  EnumSet<TpmFamily> families = EnumSet<TpmFamily>::All();
  EnumSet<EngineKind> engines = EnumSet<EngineKind>::All();
  bool needs_tpm = false;  // a fault of the TPM or its window: none without a TPM
  bool in_boot = true;     // false: no boot reaches the part it acts on
};

struct FaultKnob {
  std::string_view name;  // stable: command lines, replay lines and scripts use it
  std::string_view help;  // one line
  FaultScope scope;
  void (*set)(FaultTargets &targets, bool on);
  // A failure the module cannot see: a boot with it is meant to break an
  // invariant, so the soak never draws it.
  bool breaks_invariants = false;
};

// The knob of that name among these; null when none is.
inline const FaultKnob *FindKnob(std::span<const FaultKnob> knobs, std::string_view name) {
  for (const FaultKnob &knob : knobs) {
    if (knob.name == name) {
      return &knob;
    }
  }
  return nullptr;
}

// The scopes most knobs have.
inline constexpr FaultScope kFifoScope = {{TpmInterface::kFifo}, EnumSet<TpmFamily>::All(),
                                          EnumSet<EngineKind>::All(), true, true};
inline constexpr FaultScope kCrbScope = {{TpmInterface::kCrb, TpmInterface::kPtt},
                                         EnumSet<TpmFamily>::All(), EnumSet<EngineKind>::All(),
                                         true, true};

}  // namespace zulsim

#endif  // ZULSIM_FAULTS_FAULTKNOB_H_
