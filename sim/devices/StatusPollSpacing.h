// When a part's status register was last read, to tell a poll that came
// sooner than the part answers properly (the timing profile's
// min_sts_poll_interval_ps; the sts-polled-too-fast knobs act on it).
#ifndef ZULSIM_DEVICES_STATUSPOLLSPACING_H_
#define ZULSIM_DEVICES_STATUSPOLLSPACING_H_

#include <cstdint>
#include <optional>

namespace zulsim {

class StatusPollSpacing {
 public:
  // Records a read at `now_ps`: whether it came less than `minimum_ps` after
  // the one before (never for the first read since Reset).
  bool ReadTooSoon(uint64_t now_ps, uint64_t minimum_ps) {
    const bool too_soon = last_ps_ && now_ps - *last_ps_ < minimum_ps;
    last_ps_ = now_ps;
    return too_soon;
  }
  void Reset() { last_ps_.reset(); }

 private:
  std::optional<uint64_t> last_ps_;
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_STATUSPOLLSPACING_H_
