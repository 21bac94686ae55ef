// The simulated processor: a virtual clock, CPUID leaf 0x15, a time-stamp
// counter that moves only when the module reads it, pauses or touches a
// device, and counters of the instructions executed. No host clock is read.
//
// Time passes in one of two ways. Exactly (the default): every RDTSC and
// PAUSE costs its time, so a busy-wait of N microseconds is some N host
// iterations. Or skipping idle stretches (SkipIdleSpins): in a busy-wait of
// the form the module's stalls have
//     CPUID 0x15; end = RDTSC + ticks; while (RDTSC <= end) PAUSE;
// the processor leaps over spins of the loop that could not have ended it:
// from the loop's first read it moves the clock, in whole spins, to a few
// spins before the end of the shortest stall length it was told of and not
// yet ruled out, and from there every spin is executed as in exact time. So
// every reading the module acts on, and every access after the wait, comes
// at the very virtual time it has in exact time. A leap is checked: a loop
// that ends right after one (the stall was shorter than assumed) is counted
// as an overshoot, and a boot with one is not to be trusted (RunBoot boots
// again in exact time).
#ifndef ZULSIM_VIRTUALCPU_H_
#define ZULSIM_VIRTUALCPU_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zulsim {

// Virtual time in picoseconds since power-on.
class VirtualClock {
 public:
  uint64_t now_ps() const { return now_ps_; }
  void Advance(uint64_t ps) {
    now_ps_ += ps;
    if (now_ps_ > deadline_ps_) {
      PassDeadline();
    }
  }

  // Calls `on_passed` once, when time first passes `deadline_ps`; it may
  // throw to end what is running (a boot past its ceiling ends so).
  void set_deadline(uint64_t deadline_ps, std::function<void()> on_passed) {
    deadline_ps_ = deadline_ps;
    on_passed_ = std::move(on_passed);
  }
  void clear_deadline() { set_deadline(UINT64_MAX, nullptr); }
  // UINT64_MAX when none is set.
  uint64_t deadline_ps() const { return deadline_ps_; }

 private:
  void PassDeadline() {
    std::function<void()> on_passed = std::move(on_passed_);
    clear_deadline();
    if (on_passed) {
      on_passed();
    }
  }

  uint64_t now_ps_ = 0;
  uint64_t deadline_ps_ = UINT64_MAX;
  std::function<void()> on_passed_;
};

// The one sub-leaf of leaf 0x15 this processor answers.
inline constexpr uint32_t kLeaf15SubLeaf = 0x15;

struct CpuidLeaf15 {
  uint32_t eax = 2;    // TSC / crystal ratio denominator
  uint32_t ebx = 176;  // numerator: 24 MHz x 88 = 2.112 GHz
  uint32_t ecx = 0;    // crystal clock not reported: 24 MHz
};

// What each instruction costs in virtual time. A spin iteration (RDTSC +
// PAUSE) defaults to about one microsecond: that is the granularity of the
// module's busy-waits in virtual time, and it keeps a 60-second wait at some
// sixty million host iterations.
struct CpuCosts {
  uint64_t rdtsc_ps = 20'000;
  uint64_t pause_ps = 980'000;
  uint64_t cpuid_ps = 100'000;
};

class VirtualCpu {
 public:
  explicit VirtualCpu(VirtualClock &clock) : clock_(clock) {}

  void set_leaf15(CpuidLeaf15 leaf) {
    leaf15_ = leaf;
    hz_ = ComputeTscHz();
    PrepareSkips();
  }
  const CpuidLeaf15 &leaf15() const { return leaf15_; }
  // The rate at which the counter really ticks. Unless set, the rate leaf
  // 0x15 reports, or 2.4 GHz when it reports none.
  void set_tsc_hz(uint64_t hz) {
    tsc_hz_ = hz;
    hz_ = ComputeTscHz();
  }
  uint64_t tsc_hz() const { return hz_; }
  void set_costs(CpuCosts costs) { costs_ = costs; }
  const CpuCosts &costs() const { return costs_; }

  // Scripted counter: RDTSC returns these readings in order; once they run
  // out, each further reading is one more than the last.
  void ScriptTsc(std::vector<uint64_t> readings);
  bool scripted() const { return scripted_; }

  // Leaf 0x15 answers as configured for the sub-leaf the module loads into
  // ECX with it (0x15); any other sub-leaf of it reads zeros, as a sub-leaf
  // a leaf does not have does. Leaf 0 gives the highest standard leaf.
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);
  uint64_t Rdtsc();
  void Pause();
  // The counter's value now, without executing anything.
  uint64_t TscNow() const;

  // Skip idle stretches of busy-waits (see the top of this file) whose
  // lengths, in microseconds, are among `stall_us`; empty: exact time.
  // Lengths are converted to ticks at the rate leaf 0x15 reports, as the
  // module converts them.
  void SkipIdleSpins(std::vector<uint64_t> stall_us);
  bool skipping() const { return !stall_us_.empty(); }
  // The machine boundary calls this for everything the module does that is
  // not CPUID, RDTSC or PAUSE (a register or port access, a debug message),
  // and a boot when it ends: a busy-wait ends there.
  void NoteOtherActivity() {
    if (spin_ != Spin::kNone) {
      LeaveSpin();
    }
  }
  // Spins (one RDTSC and one PAUSE each) leapt over, not executed.
  uint64_t skipped_spins() const { return skipped_spins_; }
  // Leaps after which the busy-wait ended at once: it may have ended before.
  uint64_t skip_overshoots() const { return skip_overshoots_; }

  // Called on every CPUID leaf 0x15: the module starts each busy-wait with one.
  void set_stall_observer(std::function<void()> observer) { stall_observer_ = std::move(observer); }

  uint64_t cpuid_count() const { return cpuid_count_; }
  uint64_t leaf15_count() const { return leaf15_count_; }
  uint64_t rdtsc_count() const { return rdtsc_count_; }
  uint64_t pause_count() const { return pause_count_; }

 private:
  VirtualClock &clock_;
  CpuidLeaf15 leaf15_;
  uint64_t tsc_hz_ = 0;
  uint64_t ComputeTscHz() const;
  uint64_t hz_ = ComputeTscHz();
  CpuCosts costs_;
  bool scripted_ = false;
  std::vector<uint64_t> script_;
  size_t script_next_ = 0;
  uint64_t script_last_ = 0;
  // The counter, kept up with the clock incrementally (see TscNow).
  mutable uint64_t tsc_ps_ = 0;
  mutable uint64_t tsc_ticks_ = 0;
  mutable uint64_t tsc_remainder_ = 0;
  mutable uint64_t tsc_rate_ = 0;
  uint64_t cpuid_count_ = 0;
  uint64_t leaf15_count_ = 0;
  uint64_t rdtsc_count_ = 0;
  uint64_t pause_count_ = 0;
  std::function<void()> stall_observer_;

  // Where the module is in a busy-wait, as far as skipping needs to know:
  // after CPUID 0x15 (armed), after the reading the end is counted from
  // (started), after a reading in the loop (read), after its PAUSE (paused).
  enum class Spin { kNone, kArmed, kStarted, kRead, kPaused };
  void PrepareSkips();
  void Leap();
  void LeaveSpin();
  std::vector<uint64_t> stall_us_;     // ascending, no duplicates
  std::vector<uint64_t> stall_ticks_;  // the same at leaf 0x15's rate (none: no rate)
  Spin spin_ = Spin::kNone;
  uint64_t spin_start_ = 0;    // the reading the end is counted from
  uint64_t last_reading_ = 0;  // the loop's latest reading
  size_t next_stall_ = 0;      // the shortest length not yet ruled out
  bool leapt_ = false;         // the latest reading came after a leap
  uint64_t skipped_spins_ = 0;
  uint64_t skip_overshoots_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_VIRTUALCPU_H_
