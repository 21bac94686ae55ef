/*
 * Builds one JSON object whose traceEvents array holds the whole boot. Metadata events naming the
 * process and its tracks go in first, then spans, instants, joined debug messages and the
 * register-access counter. The array is not sorted by time, as each timed event carries its own
 * timestamp, turned by Us from picoseconds into the microseconds the format uses. All events share
 * kPid, and the tid, where there is one, picks the track.
 */
#include "tools/zulsim/Timeline.h"

#include <map>
#include <string>

#include "tools/zulsim/Units.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

constexpr int kPid = 1;

// One track (thread) per kind of thing, in the order they are shown.
struct Track {
  // Serves both as the thread id and as the sort index, so it must be unique, and renumbering a
  // track also moves it in the display.
  int tid;
  const char *name;
};
constexpr Track kPei = {1, "PEI events"};
constexpr Track kDebug = {2, "module debug messages"};
constexpr Track kExchanges = {3, "TPM exchanges"};
constexpr Track kPhases = {4, "transport phases"};
constexpr Track kTpm = {5, "TPM commands (executing)"};
constexpr Track kWaits = {6, "busy-waits"};
constexpr Track kMarks = {7, "faults and time-outs"};
constexpr Track kTracks[] = {kPei, kDebug, kExchanges, kPhases, kTpm, kWaits, kMarks};

// Bucket of the register-access counter track.
constexpr uint64_t kCounterBucketPs = 100'000'000;  // 100 us

// The result refers to one of the constants above and so stays valid. A category that the map
// lacks lands on the PEI track instead of failing. "debug" is such a one, which is why Timeline
// passes kDebug itself.
const Track &TrackOf(const std::string &category) {
  static const std::map<std::string, const Track *> tracks = {
      {"pei", &kPei},     {"exchange", &kExchanges}, {"phase", &kPhases},
      {"tpm", &kTpm},     {"poll", &kWaits},         {"wait", &kWaits},
      {"fault", &kMarks}, {"timeout", &kMarks}};
  auto it = tracks.find(category);
  return it != tracks.end() ? *it->second : kPei;
}

json Args(const std::vector<std::pair<std::string, std::string>> &args) {
  // Starting from json::object() makes an empty list come out as {} and not null. If a key occurs
  // twice, the later value wins.
  json object = json::object();
  for (const auto &[key, value] : args) {
    object[key] = value;
  }
  return object;
}

json Instant(const std::string &name, const std::string &category, uint64_t time_ps,
             const Track &track) {
  // Phase "i" is an instant event, and scope "t" keeps its mark on its own track instead of
  // drawing it across the process.
  return {{"name", name}, {"cat", category}, {"ph", "i"}, {"s", "t"},
          {"ts", Us(time_ps)}, {"pid", kPid}, {"tid", track.tid}};
}

}  // namespace

json Timeline(const BootReport &report) {
  json events = json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", kPid},
                    {"args", {{"name", "boot: " + ReplayCommand(report.config)}}}});
  for (const Track &track : kTracks) {
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", kPid}, {"tid", track.tid},
                      {"args", {{"name", track.name}}}});
    events.push_back({{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", kPid},
                      {"tid", track.tid}, {"args", {{"sort_index", track.tid}}}});
  }
  // Phase "X" carries a start and a duration in one event, so no separate end event has to be
  // paired. The subtraction is unsigned: a span whose end_ps lay before its start_ps would get an
  // enormous duration.
  for (const SpanRecord &span : report.spans) {
    json event = {{"name", span.name},
                  {"cat", span.category},
                  {"ph", "X"},
                  {"ts", Us(span.start_ps)},
                  {"dur", Us(span.end_ps - span.start_ps)},
                  {"pid", kPid},
                  {"tid", TrackOf(span.category).tid}};
    if (!span.args.empty()) {
      event["args"] = Args(span.args);
    }
    events.push_back(std::move(event));
  }
  for (const EventRecord &event : report.events) {
    // Only these three categories become instants here. Debug events are passed over because the
    // next loop adds them as whole messages, not fragments.
    if (event.category == "pei" || event.category == "fault" || event.category == "timeout") {
      events.push_back(Instant(event.text, event.category, event.time_ps, TrackOf(event.category)));
    }
  }
  for (const LogLine &line : JoinDebugMessages(report.messages)) {
    json event = Instant(line.text, "debug", line.time_ps, kDebug);
    event["args"] = {{"message", line.text}, {"level", DebugLevelName(line.level)}};
    events.push_back(std::move(event));
  }
  // Register accesses per 100 us, when the boot was traced.
  std::map<uint64_t, uint64_t> buckets;
  for (const BusAccess &access : report.trace) {
    ++buckets[access.time_ps / kCounterBucketPs];
  }
  // Accesses at 250'000'000 and 299'999'999 ps both fall in bucket 2, giving a count of 2 at 200
  // us and 0 at 300 us. Without that zero the counter would hold its last value through idle time.
  // The map's ascending order puts the zero ahead of the next bucket's count at the same
  // timestamp.
  for (const auto &[bucket, count] : buckets) {
    events.push_back({{"name", "register accesses per 100 us"}, {"ph", "C"}, {"pid", kPid},
                      {"ts", Us(bucket * kCounterBucketPs)}, {"args", {{"accesses", count}}}});
    events.push_back({{"name", "register accesses per 100 us"}, {"ph", "C"}, {"pid", kPid},
                      {"ts", Us((bucket + 1) * kCounterBucketPs)}, {"args", {{"accesses", 0}}}});
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ns"}};
}

}  // namespace zulsim::tool
