/*
 * Turns fault requests written as text into knob switches during a boot. ParseFaultRequest reads
 * the text and stores times as picoseconds, FaultRequestText writes the same form back, and
 * DrawTrigger makes random triggers that the parser would also accept. FaultSchedule looks the
 * names up in the registry once; its Update then compares the boot's time and counts with the
 * triggers and flips the knobs. A request goes on at most once and, if it has a duration, off
 * once.
 */
#include "sim/faults/FaultTrigger.h"

#include <charconv>

#include "sim/faults/FaultRegistry.h"

namespace zulsim {

namespace {

struct Unit {
  std::string_view suffix;
  uint64_t ps;
};
constexpr Unit kUnits[] = {{"ns", 1'000}, {"us", 1'000'000}, {"ms", 1'000'000'000},
                           {"s", 1'000'000'000'000}};

// The whole text has to be decimal digits. from_chars stops at the first other character, so "12x"
// parses as 12 and only the end check rejects it; a sign, an empty text or a value over 64 bits
// also gives nullopt.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "500us" -> picoseconds.
std::optional<uint64_t> Duration(std::string_view text) {
  // "s" has to stay last in kUnits: "500us" ends in "s" too, and would be cut to "500u" and
  // rejected if seconds were tried first.
  for (const Unit &unit : kUnits) {
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      std::optional<uint64_t> count = Number(text.substr(0, text.size() - unit.suffix.size()));
      // Checked by division before multiplying, so the product cannot wrap: for "s" the largest
      // count accepted is 18446744.
      if (count && *count <= UINT64_MAX / unit.ps) {
        return *count * unit.ps;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Picks the largest unit that divides the time exactly, so no fraction is lost: 2'000'000'000 ps
// gives "2ms", but 1'500'000'000 ps gives "1500us". Duration reads either back to the same value.
std::string DurationText(uint64_t ps) {
  for (size_t i = std::size(kUnits); i-- > 0;) {
    if (ps % kUnits[i].ps == 0 && ps != 0) {
      return std::to_string(ps / kUnits[i].ps) + std::string(kUnits[i].suffix);
    }
  }
  // Reached by zero, which prints as "0ns", and by times that are not whole nanoseconds, which are
  // cut down. Parsed and drawn times are multiples of 1000 ps, so they lose nothing here.
  return std::to_string(ps / 1000) + "ns";
}

}  // namespace

std::string FaultTriggerHelp() {
  return "A knob holds for the whole boot unless a trigger follows its name: NAME@access=N (from "
         "the Nth register or port access on), NAME@command=N (from the start of the module's "
         "Nth TPM command on), NAME@after=T (from virtual time T on); each may end in ,for=D to "
         "hold for D only, and NAME@for=D holds from the start for D. N counts from 1; T and D "
         "take a unit: ns, us, ms or s. Example: --fault crb.start-stuck@after=500us,for=2ms";
}

// `error` is written only on failure, and must then point to a string. A name without '@' returns
// early with the default trigger, which means the whole boot.
std::optional<FaultRequest> ParseFaultRequest(std::string_view text, std::string *error) {
  FaultRequest request;
  const size_t at = text.find('@');
  request.name = std::string(text.substr(0, at));
  auto fail = [&](const std::string &why) -> std::optional<FaultRequest> {
    *error = "bad fault '" + std::string(text) + "': " + why + " (" +
             "NAME, NAME@access=N, NAME@command=N or NAME@after=T, optionally ,for=D)";
    return std::nullopt;
  };
  if (request.name.empty()) {
    return fail("no knob name");
  }
  if (at == std::string_view::npos) {
    return request;
  }
  std::string_view rest = text.substr(at + 1);
  bool first = true;
  // One KEY=VALUE part per pass. A trailing comma leaves an empty part for the next pass, which
  // fails for want of '='.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      return fail(std::string("'").append(part).append("' is not KEY=VALUE"));
    }
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    if (key == "for") {
      if (request.trigger.for_ps) {
        return fail("for= given twice");
      }
      request.trigger.for_ps = Duration(value);
      if (!request.trigger.for_ps || *request.trigger.for_ps == 0) {
        return fail("for=" + std::string(value) + " is not a duration above 0 with a unit");
      }
    } else if (!first) {
      // Only for= may follow another part, so a request has at most one starting point:
      // "after=1ms,for=2ms" parses, "for=2ms,after=1ms" does not.
      return fail(std::string("'").append(key).append("' can only come first"));
    } else if (key == "access" || key == "command") {
      std::optional<uint64_t> count = Number(value);
      if (!count || *count == 0) {
        return fail(std::string(key) + "=" + std::string(value) + " is not a number from 1");
      }
      request.trigger.from = key == "access" ? FaultTrigger::From::kAccess
                                          : FaultTrigger::From::kCommand;
      request.trigger.at = *count;
    } else if (key == "after") {
      std::optional<uint64_t> time = Duration(value);
      // Zero is accepted here, unlike for the counts and for=: after=0ns is simply due at the
      // first Update.
      if (!time) {
        return fail("after=" + std::string(value) + " is not a duration with a unit");
      }
      request.trigger.from = FaultTrigger::From::kTime;
      request.trigger.at = *time;
    } else {
      return fail("unknown trigger '" + std::string(key) + "'");
    }
    first = false;
    if (comma == std::string_view::npos) {
      break;
    }
    rest = rest.substr(comma + 1);
  }
  return request;
}

std::string FaultRequestText(const FaultRequest &request) {
  std::string text = request.name;
  const FaultTrigger &trigger = request.trigger;
  std::string from;
  switch (trigger.from) {
    case FaultTrigger::From::kStart: break;
    case FaultTrigger::From::kAccess: from = "access=" + std::to_string(trigger.at); break;
    case FaultTrigger::From::kCommand: from = "command=" + std::to_string(trigger.at); break;
    case FaultTrigger::From::kTime: from = "after=" + DurationText(trigger.at); break;
  }
  if (trigger.for_ps) {
    from += from.empty() ? "for=" : ",for=";
    from += DurationText(*trigger.for_ps);
  }
  return from.empty() ? text : text + "@" + from;
}

FaultTrigger DrawTrigger(std::mt19937_64 &random) {
  FaultTrigger trigger;
  // Out of eight equal outcomes four hold for the whole boot, one starts at an access, two at a
  // command and one at a time. Whole-boot draws return at once and so never get a duration.
  switch (random() % 8) {
    case 0: case 1: case 2: case 3: return trigger;
    case 4:
      trigger.from = FaultTrigger::From::kAccess;
      trigger.at = 1 + random() % 400;
      break;
    case 5:
    case 6:
      trigger.from = FaultTrigger::From::kCommand;
      trigger.at = 1 + random() % 4;
      break;
    default:
      trigger.from = FaultTrigger::From::kTime;
      trigger.at = (1 + random() % 40) * 1'000'000'000;  // 1 to 40 ms
      break;
  }
  if (random() % 2 == 0) {
    trigger.for_ps = (1 + random() % 20) * 1'000'000'000;  // 1 to 20 ms
  }
  return trigger;
}

FaultSchedule::FaultSchedule(const std::vector<FaultRequest> &requests, FaultTargets targets,
                             std::function<void(const std::string &, bool)> on_switch)
    : targets_(targets), on_switch_(std::move(on_switch)) {
  for (const FaultRequest &request : requests) {
    Entry entry;
    entry.request = request;
    entry.knob = FaultRegistry::Get().Find(request.name);
    // A request whose name the registry does not know is dropped without a message, so names have
    // to be checked before they get here.
    if (entry.knob != nullptr) {
      entries_.push_back(std::move(entry));
    }
  }
}

// Time must not run backwards between calls, since the time held is an unsigned difference.
// Triggers are tested with >=, so a point passed between two calls still fires at the next one.
void FaultSchedule::Update(uint64_t now_ps, uint64_t accesses, uint64_t commands) {
  for (Entry &entry : entries_) {
    if (entry.done) {
      continue;
    }
    const FaultTrigger &trigger = entry.request.trigger;
    if (!entry.on) {
      bool due = false;
      switch (trigger.from) {
        case FaultTrigger::From::kStart: due = true; break;
        case FaultTrigger::From::kAccess: due = accesses >= trigger.at; break;
        case FaultTrigger::From::kCommand: due = commands >= trigger.at; break;
        case FaultTrigger::From::kTime: due = now_ps >= trigger.at; break;
      }
      if (!due) {
        continue;
      }
      entry.on = true;
      // The duration counts from the Update that switched the knob on, not from the trigger's own
      // time. With after=500us,for=2ms and a first Update at 510us, the knob goes off at the first
      // Update from 2510us on.
      entry.on_since_ps = now_ps;
      entry.knob->set(targets_, true);
      if (on_switch_) on_switch_(entry.request.name, true);
    }
    if (trigger.for_ps && now_ps - entry.on_since_ps >= *trigger.for_ps) {
      entry.on = false;
      // Without this mark the trigger would still be due at the next Update and would switch the
      // knob on again.
      entry.done = true;
      entry.knob->set(targets_, false);
      if (on_switch_) on_switch_(entry.request.name, false);
    }
  }
}

}  // namespace zulsim
