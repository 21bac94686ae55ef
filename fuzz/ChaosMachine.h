// The machine boundary for the fuzzers: every register and port read answers
// from an answer source (normally the fuzz input), every access is recorded,
// and time moves only when the module reads the time-stamp counter or pauses.
#ifndef ZUL_FUZZ_CHAOSMACHINE_H_
#define ZUL_FUZZ_CHAOSMACHINE_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/check/TimeBound.h"

namespace zulfuzz {

// CPUID leaf 0x15: EAX = 2, EBX = 176, ECX = 0 (24 MHz crystal): a 2.112 GHz TSC.
constexpr uint32_t kCpuidTscDenominator = 2;
constexpr uint32_t kCpuidTscNumerator = 176;
constexpr uint64_t kTicksPerMicrosecond = 2112;
// RDTSC costs 20 ns. PAUSE costs 50 us, so that every stall of up to 50 us ends
// after one PAUSE: a 60-second CRB wait is 1.2 million short stalls, not
// billions of counter reads.
constexpr uint64_t kRdtscTicks = 42;
constexpr uint64_t kPauseTicks = 50 * kTicksPerMicrosecond;

// Virtual time in counter ticks from picoseconds, rounded up.
constexpr uint64_t TicksFromPs(uint64_t ps) {
  return ps / 1'000'000 * kTicksPerMicrosecond +
         (ps % 1'000'000 * kTicksPerMicrosecond + 999'999) / 1'000'000;
}
constexpr uint64_t PsFromTicks(uint64_t ticks) {
  return ticks / kTicksPerMicrosecond * 1'000'000 +
         ticks % kTicksPerMicrosecond * 1'000'000 / kTicksPerMicrosecond;
}
// What the time bound (sim/check/TimeBound.h) allows for on this machine: a
// stall ends at most one PAUSE and two counter reads late; register accesses
// take no time.
constexpr zulsim::MachineCosts kMachineCosts = {PsFromTicks(kPauseTicks + 2 * kRdtscTicks) + 1, 0};

// What reads answer once the fuzz input is used up, fixed for the rest of
// the run (a 16-bit read answers the low half of the 32-bit value). By
// default 8-bit registers and ports float high (0xFF) and wider registers
// read 0, which ends the module's exchanges quickly: no TPM at TPM_ACCESS_0,
// a FIFO that keeps Expect and dataAvail set, a CRB with no interface and
// START clear. The other choices leave a TPM that has gone silent (8-bit
// 0x00) or stuck with its registers at one value taken from the input (say
// 0x4001: a CRB interface whose START never clears), so that the waits it
// meets run to their limits.
struct FixedAnswers {
  uint8_t read8 = 0xFF;
  uint32_t wide = 0;
};
constexpr uint8_t kFixedAnswerChoices = 16;
// The input's first value: 0-12 the default; 13 8-bit 0x00; 14 32-bit
// registers at the next value (8-bit 0xFF); 15 both.
FixedAnswers ReadFixedAnswers(FuzzedDataProvider &input);
constexpr uint8_t kExhaustedRead8 = 0xFF;
constexpr uint32_t kExhaustedReadWide = 0;

enum class AccessKind : uint8_t { kMmioRead, kMmioWrite, kPortIn, kPortOut };

struct Access {
  AccessKind kind;
  uint8_t width;     // bytes
  bool exhausted;    // a read answered after the input ran out
  uint64_t address;  // MMIO address or port number
  uint32_t value;    // read answer or written value
};

// More accesses than any exchange makes once the input has run out: a run
// that gets here is in a wait that does not end.
constexpr size_t kMaxAccesses = 4000000;

// A message the module handed to the debug tap, with the number of accesses
// and events that came before it (to order it against them).
struct TapMessage {
  std::string text;
  size_t accesses_before;
  uint64_t sequence;
};

// Where read answers come from.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual uint32_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual uint8_t PortIn(uint16_t port) = 0;
  // Whether the next answer is one of the fixed ones.
  virtual bool Exhausted() const { return false; }
  // Writes, for sources that model a device.
  virtual void MmioWritten(uint64_t, unsigned, uint32_t) {}
  virtual void PortWritten(uint16_t, uint8_t) {}
};

// Answers from a FuzzedDataProvider stream, and the fixed values above once
// the stream is used up.
class FuzzInputAnswers : public AnswerSource {
 public:
  FuzzInputAnswers(FuzzedDataProvider &input, FixedAnswers exhausted)
      : input_(input), exhausted_(exhausted) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  uint8_t PortIn(uint16_t port) override;
  bool Exhausted() const override { return input_.remaining_bytes() == 0; }

 private:
  FuzzedDataProvider &input_;
  FixedAnswers exhausted_;
};

class ChaosMachine {
 public:
  static ChaosMachine &Get();

  // Starts a run: clears the records and the counter, answers from Source.
  // With ZUL_FUZZ_TRACE set in the environment, the run is traced to stderr.
  void Begin(AnswerSource *source);
  // The 8 bytes below the IDT base hold this services pointer.
  void SetServicesPointer(const void *services);
  // Aborts the run, with a report, once the virtual time passes this many ticks.
  void SetTimeLimit(uint64_t ticks, const char *what);

  uint64_t tsc() const { return tsc_; }
  const std::vector<Access> &accesses() const { return accesses_; }
  const std::vector<TapMessage> &tap() const { return tap_; }
  // A shared counter that orders tap messages and the harness's own events.
  uint64_t NextSequence() { return sequence_++; }

  // The boundary's side.
  uint32_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint32_t value);
  uint8_t PortIn(uint16_t port);
  void PortOut(uint16_t port, uint8_t value);
  void Cpuid(uint32_t leaf, uint32_t registers[4]) const;
  uint64_t ReadTsc();
  void Pause();
  void StoreIdtr(void *image) const;
  void DebugTap(const char *text, size_t length);

 private:
  void Advance(uint64_t ticks);

  void Record(const Access &access);

  AnswerSource *source_ = nullptr;
  bool trace_ = false;  // ZUL_FUZZ_TRACE set: every access and message to stderr
  uint64_t tsc_ = 0;
  uint64_t time_limit_ = UINT64_MAX;
  const char *time_limit_what_ = "";
  uint64_t sequence_ = 0;
  std::vector<Access> accesses_;
  std::vector<TapMessage> tap_;
  alignas(16) uint8_t idt_[8 + 16 * 32] = {};
};

// Stops the fuzzer with a finding: the message, then abort (libFuzzer keeps the input).
[[noreturn]] void Finding(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void CheckFailed(const char *condition, const char *file, int line,
                              const char *format, ...) __attribute__((format(printf, 4, 5)));

// ZUL_FUZZ_CHECK(condition, "printf format", arguments...)
#define ZUL_FUZZ_CHECK(condition, ...)                                              \
  do {                                                                              \
    if (!(condition)) {                                                             \
      ::zulfuzz::CheckFailed(#condition, __FILE__, __LINE__, __VA_ARGS__);          \
    }                                                                               \
  } while (0)

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_CHAOSMACHINE_H_
