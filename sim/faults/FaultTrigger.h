// When a fault knob holds during a boot: from the start, from the Nth
// register access, from the Nth TPM command the module sends, or from a
// virtual time on; for good, or for a while. Written after the knob's name:
//   fifo.burst-stuck-read                  the whole boot
//   fifo.burst-stuck-read@command=2        from the module's second command on
//   crb.start-stuck@after=500us,for=2ms    from 500 us of virtual time, for 2 ms
//   crb.cmd-ready-stuck@access=40          from the 40th register or port access
//   fifo.sts-valid-never@for=1ms           from the start, for 1 ms
// Durations take a unit: ns, us, ms or s. The schedule switches the knob's
// on/off switch (sim/faults/FaultKnob.h) as the boot reaches each point.
#ifndef ZULSIM_FAULTS_FAULTTRIGGER_H_
#define ZULSIM_FAULTS_FAULTTRIGGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults/FaultKnob.h"

namespace zulsim {

struct FaultTrigger {
  enum class From { kStart, kAccess, kCommand, kTime };
  From from = From::kStart;
  uint64_t at = 0;                 // access or command number (from 1), or picoseconds
  std::optional<uint64_t> for_ps;  // how long the knob holds once on; for good when empty

  bool operator==(const FaultTrigger &) const = default;
};

struct FaultRequest {
  std::string name;  // the knob's
  FaultTrigger trigger;

  bool operator==(const FaultRequest &) const = default;
};

// The syntax above, for --help.
std::string FaultTriggerHelp();

// A knob name with an optional trigger; nullopt and a one-line reason in
// `error` for bad syntax. The name itself is not looked up.
std::optional<FaultRequest> ParseFaultRequest(std::string_view text, std::string *error);
// The text ParseFaultRequest reads back to the same request.
std::string FaultRequestText(const FaultRequest &request);
// A trigger drawn for a soak boot: for about half of the boots the whole
// boot, otherwise from an access, a command or a time, for good or a while.
FaultTrigger DrawTrigger(std::mt19937_64 &random);

// Switches the knobs of one boot on and off as the boot reaches their
// triggers; Update is called before each register access, at each stall and
// when the module starts a command.
class FaultSchedule {
 public:
  // `on_switch` is told each switch (knob name, on or off).
  FaultSchedule(const std::vector<FaultRequest> &requests, FaultTargets targets,
                std::function<void(const std::string &, bool)> on_switch);

  void Update(uint64_t now_ps, uint64_t accesses, uint64_t commands);

 private:
  struct Entry {
    FaultRequest request;
    const FaultKnob *knob = nullptr;
    bool on = false;
    bool done = false;
    uint64_t on_since_ps = 0;
  };
  std::vector<Entry> entries_;
  FaultTargets targets_;
  std::function<void(const std::string &, bool)> on_switch_;
};

}  // namespace zulsim

#endif  // ZULSIM_FAULTS_FAULTTRIGGER_H_
