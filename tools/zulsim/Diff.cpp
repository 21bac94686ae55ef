/*
 * Loads JSON boot reports, refuses those a comparison could not read, and turns two of them into
 * lines of difference grouped by section. The tables of field names drive both halves:
 * CheckBootReport looks up the fields and runs the line renderers once, and DiffReports later
 * relies on the same lookups and renderers not throwing. DiffReports checks nothing itself, so
 * both reports must pass the check first, with need_trace set when choices.trace is. Single values
 * are compared as JSON, while lists are rendered to strings and aligned, so a difference the
 * rendering leaves out does not show.
 */
#include "tools/zulsim/Diff.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/ReportCommand.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

// The configuration's fields compared, in the order they are shown.
// boot_mode_value goes with boot_mode (which names every raw value), and
// trace says only what was recorded, not how the boot went.
const char *const kSettings[] = {
    "tpm",           "interface",        "boot_mode",   "tpm_state",    "engine",
    "timing",        "setup_activation", "wait_bypass", "access",       "establishment",
    "faults",        "bus_latency_ns",   "tpm_state_dir",
};
// The verdict's fields, in the order they are shown.
constexpr const char *kVerdictFields[] = {
    "entry_status_name", "notify_registered", "notify_ran",          "entry_gate_reason",
    "tpm_present",       "module_active",     "startup_sent",        "startup_form",
    "startup_accepted",  "tpm_started",       "skip_tpm_startup_ppi", "stopped_at_ceiling",
};
// Figures that are counts: a field, or the length of a list.
constexpr const char *kCountFields[] = {"register_accesses", "entry_wait_stalls"};
// Only the lengths are compared here. "commands" is also in kSequences, so a dropped command shows
// twice: as a count and as a removed line.
constexpr const char *kCountedLists[] = {"commands", "entry_access_reads", "stray_accesses"};
// Virtual times, compared on request.
constexpr const char *kTimeFields[] = {"virtual_us", "bus_us",  "stall_us",
                                       "tpm_us",     "entry_us", "ceiling_us"};
// Paired by position with `renderers` in DiffReports: a name added here needs its renderer at the
// same index, and a rendering pass in CheckBootReport.
constexpr const char *kSequences[] = {"commands", "messages", "violations"};

// Strings come out without JSON quotes and other values as their JSON text, so an error message
// can quote a field of the wrong type.
std::string Text(const json &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string CommandText(const json &command) { return CommandLine(ReportCommandFromJson(command)); }

std::string MessageLine(const json &message) {
  return std::string("[").append(Text(message.at("level_name"))).append("] ").append(
      Text(message.at("text")));
}

std::string ViolationLine(const json &violation) {
  return Text(violation.at("id")) + ": " + Text(violation.at("message"));
}

// The time, index and stray flag are not part of the line, so two accesses that differ only in
// those compare as equal. The width is multiplied by 8 to show bits: a width of 4 prints 32. A
// missing or mistyped field throws json::exception, which CheckBootReport turns into BadReport.
std::string AccessLine(const json &access) {
  char text[96];
  std::snprintf(text, sizeof(text), "%-10s %2u  0x%08llx  0x%x",
                access.at("kind").get<std::string>().c_str(),
                8 * access.at("width").get<unsigned>(),
                static_cast<unsigned long long>(access.at("address").get<uint64_t>()),
                access.at("value").get<uint32_t>());
  return text;
}

// Keeps the list's order and length, so a position in the result is the item's position in the
// report, which DiffLines prints.
std::vector<std::string> Lines(const json &list, std::string (*line)(const json &)) {
  std::vector<std::string> lines;
  for (const json &item : list) {
    lines.push_back(line(item));
  }
  return lines;
}

// Lines removed (-) and added (+) to turn a into b, each with its position
// in its own list: a longest-common-subsequence alignment after the common
// ends are set aside; past a size where that costs too much, the differing
// middles are shown whole.
void DiffLines(const std::vector<std::string> &a, const std::vector<std::string> &b,
               std::vector<std::string> &out) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    ++head;
  }
  // The bound subtracts `head` so that no line is counted at both ends. With a = [x] and b = [x,
  // x], head is 1 and the tail must stay 0, leaving n = 0, m = 1 and one added line, #1.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const size_t n = a.size() - head - tail;
  const size_t m = b.size() - head - tail;
  // Positions count from 0 in the full list, as the "index" fields of commands and messages do,
  // hence the `head` added back.
  auto removed = [&](size_t i) { out.push_back("  - #" + std::to_string(head + i) + " " + a[head + i]); };
  auto added = [&](size_t j) { out.push_back("  + #" + std::to_string(head + j) + " " + b[head + j]); };
  // The table takes four bytes a cell, about 64 MB at this limit. Middles of 4000 by 4000 lines
  // are still aligned; 5000 by 4000 are not.
  if (n * m > 16'000'000) {
    for (size_t i = 0; i < n; ++i) removed(i);
    for (size_t j = 0; j < m; ++j) added(j);
    return;
  }
  // common[i][j] is the length of the longest common subsequence of a's middle from i and b's
  // middle from j. The extra row and column stay 0 and stand for a used-up list, so reading i + 1
  // or j + 1 needs no bounds test.
  std::vector<std::vector<uint32_t>> common(n + 1, std::vector<uint32_t>(m + 1, 0));
  // Filled from the end, as each cell needs its neighbours at higher indices. The test comes
  // before the decrement, so the unsigned index runs from n - 1 to 0 and the body never sees a
  // wrapped value.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = a[head + i] == b[head + j] ? common[i + 1][j + 1] + 1
                                                : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  size_t i = 0;
  size_t j = 0;
  // Walks forward along a longest alignment. A tie goes to the removal, so a changed line shows
  // its - before its +: for [p] against [q] both neighbours are 0, p is removed, then i == n
  // leaves q to be added. Testing j == m first keeps common[i][j + 1] inside the row.
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      ++i;
      ++j;
    } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
      removed(i++);
    } else {
      added(j++);
    }
  }
}

const json &Field(const json &report, const char *name) { return report.at(name); }

// A field of an object, null when it has none.
json Member(const json &object, const std::string &name) {
  return object.contains(name) ? object.at(name) : json(nullptr);
}

// The values are dumped with their quotes, so null and the string "null" stay distinguishable.
void Changed(std::vector<std::string> &section, const std::string &name, const json &a,
             const json &b) {
  if (a != b) {
    section.push_back("  " + name + ": " + a.dump() + " -> " + b.dump());
  }
}

// A title is added only above lines, so two equal reports leave `out` empty, which is how
// DiffReports says there is no difference.
void AddSection(std::vector<std::string> &out, const std::string &title,
                const std::vector<std::string> &section) {
  if (!section.empty()) {
    out.push_back(title + ":");
    out.insert(out.end(), section.begin(), section.end());
  }
}

}  // namespace

void CheckBootReport(const json &report, const std::string &name, bool need_trace) {
  // These keys must be known to exist before report["kind"] below: operator[] on a const json has
  // undefined behaviour for a missing key.
  if (!report.is_object() || !report.contains("schema_version") || !report.contains("kind")) {
    throw BadReport(name + ": not a zulsim report (no schema_version or kind)");
  }
  if (report["kind"] != "boot") {
    throw BadReport(name + ": a " + Text(report["kind"]) + " report, not a boot report");
  }
  // Tested before the fields, so a report of another version is refused for its version and not
  // for a field that version lacks.
  if (report["schema_version"] != kSchemaVersion) {
    throw BadReport(name + ": schema version " + Text(report["schema_version"]) +
                    ", this zulsim reads " + std::to_string(kSchemaVersion));
  }
  // A BadReport thrown inside passes both handlers untouched, since it is neither a
  // json::exception nor a std::invalid_argument.
  try {
    if (!report.at("configuration").is_object()) {
      throw BadReport(name + ": not a whole boot report (configuration is not an object)");
    }
    for (const auto &fields : {std::span<const char *const>(kVerdictFields),
                               std::span<const char *const>(kCountFields),
                               std::span<const char *const>(kTimeFields)}) {
      // Called only for the exception at() throws on a missing field. A null value counts as
      // present, as startup_form may be null.
      for (const char *field : fields) {
        (void)Field(report, field);
      }
    }
    for (const char *list : kCountedLists) {
      // size() also answers for other types (1 for a string), so a wrong type would otherwise be
      // compared as a count.
      if (!Field(report, list).is_array()) {
        throw BadReport(name + ": not a whole boot report (" + list + " is not a list)");
      }
    }
    // The lines are thrown away; rendering them here brings out a malformed item while the
    // report's name is still at hand.
    Lines(report.at("commands"), CommandText);
    Lines(report.at("messages"), MessageLine);
    Lines(report.at("violations"), ViolationLine);
    if (need_trace) {
      if (!report.contains("trace")) {
        throw BadReport(name + ": has no register trace (record it with zulsim boot --trace)");
      }
      Lines(report.at("trace"), AccessLine);
    }
  } catch (const json::exception &error) {
    throw BadReport(name + ": not a whole boot report (" + error.what() + ")");
  } catch (const std::invalid_argument &error) {
    throw BadReport(name + ": not a whole boot report (a command's " + error.what() + ")");
  }
}

json LoadBootReport(const std::string &path, bool need_trace) {
  std::stringstream text;
  // Standard input is used up by one read, so only one of two reports can come from "-".
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw BadReport(path + ": cannot be read");
    }
    text << in.rdbuf();
  }
  json report;
  try {
    report = json::parse(text.str());
  } catch (const json::parse_error &error) {
    throw BadReport(path + ": not JSON (" + error.what() + ")");
  }
  CheckBootReport(report, path, need_trace);
  return report;
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::string> &ComparedSettings() {
  static const std::vector<std::string> names(std::begin(kSettings), std::end(kSettings));
  return names;
}

std::vector<std::string> DiffReports(const json &a, const json &b, const DiffChoices &choices) {
  std::vector<std::string> out;
  std::vector<std::string> configuration;
  // Member gives null for an absent setting, so tpm_state_dir, written only when set, shows as
  // null -> "dir" instead of throwing.
  for (const char *setting : kSettings) {
    const auto &ignored = choices.ignored_settings;
    if (std::find(ignored.begin(), ignored.end(), setting) == ignored.end()) {
      Changed(configuration, setting, Member(a.at("configuration"), setting),
              Member(b.at("configuration"), setting));
    }
  }
  AddSection(out, "configuration", configuration);
  std::vector<std::string> verdict;
  for (const char *field : kVerdictFields) {
    Changed(verdict, field, Field(a, field), Field(b, field));
  }
  AddSection(out, "verdict", verdict);
  std::vector<std::string> counts;
  for (const char *list : kCountedLists) {
    Changed(counts, list, Field(a, list).size(), Field(b, list).size());
  }
  for (const char *field : kCountFields) {
    Changed(counts, field, Field(a, field), Field(b, field));
  }
  AddSection(out, "counts", counts);
  if (choices.times) {
    std::vector<std::string> times;
    for (const char *field : kTimeFields) {
      Changed(times, field, Field(a, field), Field(b, field));
    }
    AddSection(out, "virtual times", times);
  }
  std::string (*const renderers[])(const json &) = {CommandText, MessageLine, ViolationLine};
  for (size_t s = 0; s < std::size(kSequences); ++s) {
    std::vector<std::string> section;
    DiffLines(Lines(a.at(kSequences[s]), renderers[s]), Lines(b.at(kSequences[s]), renderers[s]),
              section);
    if (!section.empty()) {
      out.push_back(std::string(kSequences[s]) + ":");
      out.insert(out.end(), section.begin(), section.end());
    }
  }
  if (choices.trace) {
    std::vector<std::string> section;
    DiffLines(Lines(a.at("trace"), AccessLine), Lines(b.at("trace"), AccessLine), section);
    if (!section.empty()) {
      // The title gives the full trace lengths, while the lines below hold only the differences.
      out.push_back("register accesses (" + std::to_string(a.at("trace").size()) + " -> " +
                    std::to_string(b.at("trace").size()) + "):");
      out.insert(out.end(), section.begin(), section.end());
    }
  }
  return out;
}

}  // namespace zulsim::tool
