#include "tools/zulsim/Timeline.h"

#include "tools/zulsim/Units.h"

namespace zulsim::tool {

using nlohmann::json;

json Timeline(const BootReport &report) {
  json events = json::array();
  for (const auto &span : report.spans) {
    events.push_back({{"name", span.name},
                      {"cat", span.category},
                      {"ph", "X"},
                      {"ts", Us(span.start_ps)},
                      {"dur", Us(span.end_ps - span.start_ps)},
                      {"pid", 1},
                      {"tid", span.category == "tpm" ? 2 : span.category == "wait" ? 3 : 1}});
  }
  for (const auto &event : report.events) {
    if (event.category == "pei") {
      events.push_back({{"name", event.text},
                        {"cat", "pei"},
                        {"ph", "i"},
                        {"s", "t"},
                        {"ts", Us(event.time_ps)},
                        {"pid", 1},
                        {"tid", 1}});
    }
  }
  for (const auto &message : report.messages) {
    events.push_back({{"name", Printable(message.text)},
                      {"cat", "debug"},
                      {"ph", "i"},
                      {"s", "t"},
                      {"ts", Us(message.time_ps)},
                      {"pid", 1},
                      {"tid", 1}});
  }
  json names = json::array({
      {{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 1}, {"args", {{"name", "PEI"}}}},
      {{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 2}, {"args", {{"name", "TPM"}}}},
      {{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 3}, {"args", {{"name", "waits"}}}},
  });
  for (auto &n : names) {
    events.push_back(n);
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ns"}};
}

}  // namespace zulsim::tool
