#include "sim/VirtualCpu.h"

#include "sim/WideMath.h"

namespace zulsim {

uint64_t VirtualCpu::ComputeTscHz() const {
  if (tsc_hz_ != 0) {
    return tsc_hz_;
  }
  if (leaf15_.eax != 0 && leaf15_.ebx != 0) {
    uint64_t crystal = leaf15_.ecx != 0 ? leaf15_.ecx : 24'000'000;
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

void VirtualCpu::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
  ++cpuid_count_;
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
    }
  }
}

uint64_t VirtualCpu::TscNow() const {
  // ticks = ps x hz / 10^12, exactly. The counter is advanced from the last
  // reading, which keeps the arithmetic in 64 bits on the busy-wait path.
  constexpr uint64_t kPsPerSecond = 1'000'000'000'000ULL;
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
  return TscNow();
}

void VirtualCpu::Pause() {
  ++pause_count_;
  clock_.Advance(costs_.pause_ps);
}

}  // namespace zulsim
