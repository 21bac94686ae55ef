#include "sim/VirtualCpu.h"

#include <algorithm>

#include "facts/PlatformFacts.h"
#include "sim/WideMath.h"

namespace zulsim {

namespace {

constexpr uint64_t kPsPerSecond = 1'000'000'000'000ULL;

}  // namespace

uint64_t VirtualCpu::ComputeTscHz() const {
  if (tsc_hz_ != 0) {
    return tsc_hz_;
  }
  if (leaf15_.eax != 0 && leaf15_.ebx != 0) {
    const uint64_t crystal = leaf15_.ecx != 0 ? leaf15_.ecx : zulfacts::limits::kDefaultCrystalHz;
    return crystal * leaf15_.ebx / leaf15_.eax;
  }
  return 2'400'000'000;
}

void VirtualCpu::ScriptTsc(std::vector<uint64_t> readings) {
  script_ = std::move(readings);
  script_next_ = 0;
  script_last_ = 0;
  scripted_ = true;
}

void VirtualCpu::SkipIdleSpins(std::vector<uint64_t> stall_us) {
  std::sort(stall_us.begin(), stall_us.end());
  stall_us.erase(std::unique(stall_us.begin(), stall_us.end()), stall_us.end());
  stall_us.erase(std::remove(stall_us.begin(), stall_us.end(), 0), stall_us.end());
  stall_us_ = std::move(stall_us);
  PrepareSkips();
  spin_ = Spin::kNone;
  leapt_ = false;
}

void VirtualCpu::LeaveSpin() {
  if (leapt_) {
    ++skip_overshoots_;
    leapt_ = false;
  }
  spin_ = Spin::kNone;
}

// A leap lands this many ticks or more before a stall's end: more than any
// rounding of the rate in the conversion of a stall's length can make.
constexpr uint64_t kMarginTicks = 16;

// The stall lengths in ticks at the rate leaf 0x15 reports (crystal x EBX /
// EAX, rounded to the nearest hertz), as the module converts them.
void VirtualCpu::PrepareSkips() {
  stall_ticks_.clear();
  if (leaf15_.eax == 0 || leaf15_.ebx == 0) {
    return;  // no rate: the module's stalls last no ticks
  }
  const uint64_t crystal = leaf15_.ecx != 0 ? leaf15_.ecx : zulfacts::limits::kDefaultCrystalHz;
  const uint64_t rate = (crystal * leaf15_.ebx + leaf15_.eax / 2) / leaf15_.eax;
  for (uint64_t us : stall_us_) {
    stall_ticks_.push_back(MulAddDiv(us, rate, 0, 1'000'000).quotient);
  }
}

// The loop's reading, about to be taken: leap, in whole spins, to the last
// spin whose reading is at least the margin below the end of the shortest
// stall length not ruled out, if that is ahead. Exact time would execute
// every spin in between and read no more than that end there, so the loop
// could not have ended in them; nor does the clock's deadline fall in them.
void VirtualCpu::Leap() {
  const uint64_t spin_ps = costs_.rdtsc_ps + costs_.pause_ps;
  const uint64_t hz = tsc_hz();
  if (next_stall_ >= stall_ticks_.size() || spin_ps == 0 || hz == 0) {
    return;
  }
  const uint64_t end = spin_start_ + stall_ticks_[next_stall_];
  if (end < spin_start_ || end <= kMarginTicks) {
    return;
  }
  const uint64_t aim = end - kMarginTicks;
  const uint64_t now = clock_.now_ps();
  const uint64_t reading = TscNow();  // tsc_remainder_ is now's, too
  if (aim <= reading) {
    return;
  }
  // The counter reads at most `aim` until now + span:
  //   reading + (remainder + span x hz) / 10^12 <= aim
  //   <=> span <= ((aim - reading + 1) x 10^12 - remainder - 1) / hz.
  // An aim farther than 64 bits allow is reached in several leaps.
  constexpr uint64_t kMostTicksAhead = UINT64_MAX / kPsPerSecond - 1;
  const uint64_t ahead = std::min(aim - reading, kMostTicksAhead);
  const uint64_t span = ((ahead + 1) * kPsPerSecond - tsc_remainder_ - 1) / hz;
  uint64_t spins = span / spin_ps;
  const uint64_t deadline = clock_.deadline_ps();
  if (deadline != UINT64_MAX) {
    // Stop short of it: the spins after are executed, and pass it where
    // exact time does.
    spins = deadline > now ? std::min(spins, (deadline - now) / spin_ps) : 0;
  }
  if (spins == 0) {
    return;
  }
  clock_.Advance(spins * spin_ps);
  skipped_spins_ += spins;
  leapt_ = true;
}

void VirtualCpu::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
  ++cpuid_count_;
  NoteOtherActivity();
  clock_.Advance(costs_.cpuid_ps);
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
  if (leaf == 0) {
    registers[0] = 0x16;  // highest standard leaf
  } else if (leaf == 0x15) {
    ++leaf15_count_;
    if (stall_observer_) {
      stall_observer_();
    }
    if (subleaf == kLeaf15SubLeaf) {
      registers[0] = leaf15_.eax;
      registers[1] = leaf15_.ebx;
      registers[2] = leaf15_.ecx;
      if (!stall_ticks_.empty() && !scripted_) {
        next_stall_ = 0;
        spin_ = Spin::kArmed;  // a stall begins
      }
    }
  }
}

uint64_t VirtualCpu::TscNow() const {
  // ticks = ps x hz / 10^12, exactly. The counter is advanced from the last
  // reading, which keeps the arithmetic in 64 bits on the busy-wait path.
  const uint64_t hz = tsc_hz();
  const uint64_t now = clock_.now_ps();
  if (hz != tsc_rate_ || now < tsc_ps_) {
    const WideQuotient ticks = MulAddDiv(now, hz, 0, kPsPerSecond);
    tsc_ticks_ = ticks.quotient;
    tsc_remainder_ = ticks.remainder;
    tsc_rate_ = hz;
    tsc_ps_ = now;
    return tsc_ticks_;
  }
  const uint64_t delta = now - tsc_ps_;
  if (delta != 0 && delta < (UINT64_MAX - kPsPerSecond) / hz) {
    const uint64_t scaled = delta * hz + tsc_remainder_;
    tsc_ticks_ += scaled / kPsPerSecond;
    tsc_remainder_ = scaled % kPsPerSecond;
  } else if (delta != 0) {
    const WideQuotient ticks = MulAddDiv(delta, hz, tsc_remainder_, kPsPerSecond);
    tsc_ticks_ += ticks.quotient;
    tsc_remainder_ = ticks.remainder;
  }
  tsc_ps_ = now;
  return tsc_ticks_;
}

uint64_t VirtualCpu::Rdtsc() {
  ++rdtsc_count_;
  clock_.Advance(costs_.rdtsc_ps);
  if (scripted_) {
    if (script_next_ < script_.size()) {
      script_last_ = script_[script_next_++];
    } else {
      ++script_last_;
    }
    return script_last_;
  }
  switch (spin_) {
    case Spin::kNone:
      return TscNow();
    case Spin::kArmed:
      spin_start_ = TscNow();
      spin_ = Spin::kStarted;
      return spin_start_;
    case Spin::kStarted:
    case Spin::kPaused:
      Leap();
      last_reading_ = TscNow();
      spin_ = Spin::kRead;
      return last_reading_;
    case Spin::kRead:
      break;
  }
  // A second reading without a PAUSE between: the loop has ended.
  LeaveSpin();
  return TscNow();
}

void VirtualCpu::Pause() {
  ++pause_count_;
  if (spin_ == Spin::kRead) {
    // The loop goes on: its end lies at or past the latest reading, so every
    // stall length whose end (and margin) that reading has passed is ruled out.
    leapt_ = false;
    while (next_stall_ < stall_ticks_.size() &&
           last_reading_ > spin_start_ + stall_ticks_[next_stall_] + kMarginTicks) {
      ++next_stall_;
    }
    spin_ = Spin::kPaused;
  } else {
    NoteOtherActivity();
  }
  clock_.Advance(costs_.pause_ps);
}

}  // namespace zulsim
