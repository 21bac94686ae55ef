// The machine boundary for the fuzzers: every register and port read answers
// from an answer source (normally the fuzz input), every access is recorded,
// and time moves only when the module reads the time-stamp counter or pauses.
#ifndef ZUL_MACHINE_CHAOSMACHINE_H_
#define ZUL_MACHINE_CHAOSMACHINE_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/HostIdt.h"
#include "sim/VirtualCpu.h"
#include "sim/check/TimeBound.h"

namespace zulfuzz {

// CPUID leaf 0x15: EAX = 2, EBX = 176, ECX = 0 (24 MHz crystal): a 2.112 GHz TSC.
// Answered only for the simulator's processor's one sub-leaf; any other reads
// all zeros, so that a module asking it wrong finds no clock.
constexpr uint32_t kCpuidTscLeaf = 0x15;
constexpr uint32_t kCpuidTscDenominator = 2;
constexpr uint32_t kCpuidTscNumerator = 176;
constexpr uint64_t kTicksPerMicrosecond = 2112;
// RDTSC costs 20 ns, PAUSE 50 us. Every stall of the module asks CPUID leaf
// 0x15, reads the counter for its start, then reads it (pausing in between)
// until it reads past the end. Each of those reads of a stall jumps the
// counter to just past the end of the next stall length the module's waits
// use (the facts header's, shortest first), so a stall of one of them ends
// one tick past its end after two, three or four reads (30, 50, 1000 us); a
// longer one goes on in PAUSEs. A 60-second CRB wait is 1.2 million stalls of
// three reads each, not billions of reads.
constexpr uint64_t kRdtscTicks = 42;
constexpr uint64_t kPauseTicks = 50 * kTicksPerMicrosecond;
constexpr size_t kStallEndCount = std::size(zulfacts::limits::kStallLengthsUs);
constexpr std::array<uint64_t, kStallEndCount> kStallEnds = [] {
  std::array<uint64_t, kStallEndCount> ends{};
  for (size_t i = 0; i < kStallEndCount; ++i) {
    ends[i] = zulfacts::limits::kStallLengthsUs[i] * kTicksPerMicrosecond;
  }
  return ends;
}();
static_assert(kStallEnds[0] < kStallEnds[1] && kStallEnds[1] < kStallEnds[2]);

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
// stall of a length the waits use ends one counter read and one tick late
// (one of another length is charged as the next such length, or more: a
// wait made of those may run past the bound); register accesses take no time.
constexpr zulsim::MachineCosts kMachineCosts = {PsFromTicks(kRdtscTicks + 1) + 1, 0};

// What reads answer once the fuzz input is used up, fixed for the rest of
// the run (a 16-bit read answers the low half of the 32-bit value). By
// default 8-bit registers and ports float high (0xFF) and wider registers
// read 0, which ends the module's exchanges quickly: no TPM at TPM_ACCESS_0,
// a FIFO that keeps Expect and dataAvail set, a CRB with no interface and
// START clear. And so that no wait outlasts its first step, TPM_LOC_STATE_0
// reads locality 0 active, TPM_CRB_CTRL_STS_0 the TPM's error state (which
// ends the idle and the ready wait alike), and TPM_ACCESS_0 drops
// activeLocality from a relinquish until the next request for the locality.
// The other choices leave a TPM that has gone silent (8-bit 0x00) or stuck
// with its registers at one value taken from the input (say 0x4001: a CRB
// interface whose START never clears), so that the waits it meets run to
// their limits.
struct FixedAnswers {
  uint8_t read8 = 0xFF;
  uint32_t wide = 0;
  bool settled = true;  // the three registers above, by default only

  // Released: the locality was last relinquished, not requested.
  uint32_t Read(uint64_t address, unsigned width, bool released) const;
};
// The input's first value, a byte: 13 8-bit 0x00; 14 32-bit registers at the
// next value (8-bit 0xFF); 15 both; any other the default. A run whose waits
// run to their limits costs a hundred to a thousand times another: 3 choices
// in 256 (not in 16) leave the fuzzer its time for the exchanges themselves.
constexpr uint8_t kSilentChoice = 13;
constexpr uint8_t kStuckChoice = 14;
constexpr uint8_t kSilentAndStuckChoice = 15;
FixedAnswers ReadFixedAnswers(FuzzedDataProvider &input);
constexpr uint8_t kExhaustedRead8 = 0xFF;
constexpr uint32_t kExhaustedReadWide = 0;

enum class AccessKind : uint8_t { kMmioRead, kMmioWrite, kPortIn, kPortOut };

// 16 bytes: a wait that runs to its limit records millions of these.
struct Access {
  uint64_t address;  // MMIO address or port number
  uint32_t value;    // read answer or written value
  AccessKind kind;
  uint8_t width;     // bytes
  bool exhausted;    // a read answered after the input ran out
};
static_assert(sizeof(Access) == 16);

// More accesses than any exchange makes once the input has run out: a run
// that gets here is in a wait that does not end.
constexpr size_t kMaxAccesses = 4000000;

// A message the module handed to the debug tap, with the number of accesses
// and events that came before it (to order it against them).
struct TapMessage {
  std::string text;
  size_t accesses_before;
  uint64_t sequence;
  uint64_t level;  // the DebugLog level the module gave (DBG_INFO, DBG_ERROR)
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
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override;

 private:
  FuzzedDataProvider &input_;
  FixedAnswers exhausted_;
  bool released_ = false;
};

class ChaosMachine {
 public:
  static ChaosMachine &Get();

  // Starts a run: clears the records and the counter, answers from Source.
  // With ZUL_FUZZ_TRACE set in the environment, the run is traced to stderr.
  void Begin(AnswerSource *source);
  // Ends a run once it has been judged: drops the messages, so that a run
  // frees the blocks it allocated (libFuzzer runs every input after which
  // more blocks are allocated than freed once more, under the leak checker).
  void End();
  // The bytes below the IDT base hold this services pointer (sim/HostIdt.h).
  void SetServicesPointer(const void *services);
  // Aborts the run, with a report, once the virtual time passes this many ticks.
  void SetTimeLimit(uint64_t ticks, const char *what);

  uint64_t tsc() const { return tsc_; }
  std::span<const Access> accesses() const { return {accesses_.get(), access_count_}; }
  const std::vector<TapMessage> &tap() const { return tap_; }
  // A shared counter that orders tap messages and the harness's own events.
  uint64_t NextSequence() { return sequence_++; }

  // The boundary's side.
  uint32_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint32_t value);
  uint8_t PortIn(uint16_t port);
  void PortOut(uint16_t port, uint8_t value);
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);
  uint64_t ReadTsc();
  void Pause();
  void StoreIdtr(void *image);
  void DebugTap(uint64_t level, const char *text, size_t length);

 private:
  void Advance(uint64_t ticks);
  // Anything but a counter read or a PAUSE ends the stall under way.
  void EndStall() { stall_ = StallStep::kNone; }

  void Record(const Access &access);

  AnswerSource *source_ = nullptr;
  bool trace_ = false;  // ZUL_FUZZ_TRACE set: every access and message to stderr
  uint64_t tsc_ = 0;
  // The stall under way: asked the frequency (kArmed), read its start (kReading:
  // the next read jumps), read past a stall length (kRead: a PAUSE goes on).
  enum class StallStep : uint8_t { kNone, kArmed, kReading, kRead };
  StallStep stall_ = StallStep::kNone;
  uint64_t stall_start_ = 0;
  size_t stall_next_end_ = 0;  // index into kStallEnds
  uint64_t time_limit_ = UINT64_MAX;
  const char *time_limit_what_ = "";
  uint64_t sequence_ = 0;
  // Allocated once, at its full size: a long wait neither moves nor grows it.
  std::unique_ptr<Access[]> accesses_;
  size_t access_count_ = 0;
  std::vector<TapMessage> tap_;
  zulsim::HostIdt idt_;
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

#endif  // ZUL_MACHINE_CHAOSMACHINE_H_
