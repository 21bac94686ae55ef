// The choices that describe a simulated boot, each with its one table of
// names: the TPM family behind the window (or none), the register interface,
// the boot mode, the TPM's state at power-on, the engine behind the device and
// how virtual time passes in the module's busy-waits.
#ifndef ZULSIM_BOOTCHOICES_H_
#define ZULSIM_BOOTCHOICES_H_

#include <cstdint>
#include <optional>

#include "sim/Names.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

enum class TpmInterface { kFifo, kCrb, kPtt };
enum class TpmStartState { kFresh, kStarted, kS3Saved, kS3Lost, kFailed };
enum class EngineKind { kLibtpms, kScripted, kSwtpm };
// skip-idle: the virtual CPU leaps over the spins of a busy-wait that cannot
// end it (VirtualCpu::SkipIdleSpins); every access keeps its virtual time.
// exact: every RDTSC and PAUSE is executed.
enum class TimeMode { kSkipIdle, kExact };

// nullopt: nothing answers at the window.
using TpmChoice = std::optional<TpmFamily>;

const NameTable<TpmChoice> &TpmChoiceNames();
const NameTable<TpmInterface> &InterfaceNames();
const NameTable<TpmStartState> &StartStateNames();
const NameTable<EngineKind> &EngineNames();
const NameTable<TimeMode> &TimeModeNames();
// EFI_BOOT_MODE values with a name; any other value is given as a number.
const NameTable<uint32_t> &BootModeNames();

// The boot mode's name, or its value in hexadecimal when it has none.
std::string BootModeText(uint32_t boot_mode);

}  // namespace zulsim

#endif  // ZULSIM_BOOTCHOICES_H_
