// The simulated processor: a virtual clock, CPUID leaf 0x15, a time-stamp
// counter that moves only when the module reads it, pauses or touches a
// device, and counters of the instructions executed. No host clock is read.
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
};

}  // namespace zulsim

#endif  // ZULSIM_VIRTUALCPU_H_
