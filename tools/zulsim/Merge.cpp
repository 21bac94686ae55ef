/*
 * Joins the reports of one soak's shards into the report of the whole soak, either from JSON or
 * from JUnit XML. RunMerge reads all files, tells the kind by the first character and hands the
 * texts to MergeJson or MergeJunit. Both check each file on its own, then that the settings agree,
 * then through CheckShardSet that the shards are complete, and only then combine them. Names,
 * texts and shards are kept in parallel vectors, where one index means one file. Any mismatch
 * throws before the merged report is printed.
 */
#include "tools/zulsim/Merge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "tools/zulsim/CommandLine.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/Junit.h"
#include "tools/zulsim/WorkerPool.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

// Builds the exception and leaves the throw to the caller, so that the end of the path is visible
// where it happens.
CLI::ValidationError Refusal(const std::string &what) { return CLI::ValidationError(what); }

// Opened in binary mode so the bytes arrive unchanged. An empty file gives empty text, which
// RunMerge then refuses as neither kind.
std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Refusal("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw Refusal("cannot read " + path + ": " + std::strerror(errno));
  }
  return text.str();
}

std::string ShardText(const Shard &shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// Every shard of one count exactly once; `files` names them by shard index.
void CheckShardSet(const std::vector<Shard> &shards, const std::vector<std::string> &files) {
  const unsigned count = shards.front().count;
  std::vector<std::optional<size_t>> seen(count);
  for (size_t i = 0; i < shards.size(); ++i) {
    // Compared before the index is used: an index is below its own shard's count, so equal counts
    // keep it inside `seen`.
    if (shards[i].count != count) {
      throw Refusal("shards of different counts: " + ShardText(shards.front()) + " in " +
                    files.front() + ", " + ShardText(shards[i]) + " in " + files[i]);
    }
    // Each slot remembers which file filled it, so that a second file with the same shard can be
    // reported together with the first.
    if (std::optional<size_t> &first = seen[shards[i].index]) {
      throw Refusal("shard " + ShardText(shards[i]) + " given twice: " + files[*first] + " and " +
                    files[i]);
    } else {
      first = i;
    }
  }
  for (unsigned index = 0; index < count; ++index) {
    if (!seen[index]) {
      throw Refusal("shard " + ShardText({index, count}) + " is missing");
    }
  }
}

// --- JSON reports -------------------------------------------------------------

// The fields every shard of one soak has alike, and the option each is.
constexpr std::pair<const char *, const char *> kSoakSettings[] = {
    {"schema_version", "schema version"}, {"seed", "--seed"}, {"boots", "--boots"},
    {"max_faults", "--max-faults"},      {"allow_clean", "--allow-clean"},
    {"engine", "--engine"},
    {"filters", "the filters (--tpm, --interface, --boot-mode, --tpm-state)"}};

// The keys of a json object come out sorted, so two objects with the same names give equal arrays
// whatever order their files had.
json KeysOf(const json &object) {
  json keys = json::array();
  for (const auto &item : object.items()) keys.push_back(item.key());
  return keys;
}

// One shard's report, checked on its own: a soak shard's, of this schema,
// that ran the boots its shard holds.
json ReadShardReport(const std::string &file, const std::string &text, Shard &shard) {
  // With exceptions turned off, text that does not parse comes back as a discarded value, which is
  // tested next.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw Refusal(file + " is not a JSON document");
  }
  if (document.value("kind", "") != "soak" ||
      document.value("schema_version", 0) != kSchemaVersion) {
    throw Refusal(file + " is not a soak report of schema version " +
                  std::to_string(kSchemaVersion) + " (zulsim soak --json)");
  }
  if (!document.contains("shard")) {
    throw Refusal(file + " is a whole soak's report, not a shard's (zulsim soak --shard I/N)");
  }
  // The handler turns missing or wrongly typed fields into a refusal. The refusals thrown inside
  // the block are not json exceptions and pass through it unchanged.
  try {
    const json &named = document.at("shard");
    shard = {named.at("index").get<unsigned>(), named.at("count").get<unsigned>()};
    // CheckShardSet uses the index as a position in a vector of `count` slots, so the range has to
    // be settled here.
    if (shard.count == 0 || shard.index >= shard.count) {
      throw Refusal(file + " names no shard I/N");
    }
    // The number of boots this shard owes out of the whole soak's. A report with fewer or more is
    // refused, since its sums would not be those of the shard.
    const uint64_t due = ShardTasks(document.at("boots").get<uint64_t>(), shard);
    if (named.at("boots_run").get<uint64_t>() != due) {
      throw Refusal(file + ": shard " + ShardText(shard) + " ran " +
                    named.at("boots_run").dump() + " boots, not its " + std::to_string(due));
    }
  } catch (const json::exception &error) {
    throw Refusal(file + " is not a soak shard's report: " + error.what());
  }
  return document;
}

// Every report a shard of the first one's soak: the same settings, forced
// faults and knobs.
void CheckSameSoak(const std::vector<std::string> &files, const std::vector<json> &documents) {
  const json &first = documents.front();
  for (size_t i = 1; i < documents.size(); ++i) {
    // Always throws, so the first difference found is the one reported.
    auto differ = [&](const std::string &what, const json &a, const json &b) {
      throw Refusal(files.front() + " and " + files[i] + " are shards of different soaks: " +
                    what + " " + a.dump() + " and " + b.dump());
    };
    for (const auto &[field, option] : kSoakSettings) {
      // A field missing from a report is compared as null, so it differs from any report that has
      // a value there.
      if (documents[i].value(field, json()) != first.value(field, json())) {
        differ(option, first.value(field, json()), documents[i].value(field, json()));
      }
    }
    // Only the names are compared: the values are boot counts, which may well differ between
    // shards of one soak.
    if (KeysOf(documents[i].value("forced_faults", json::object())) !=
        KeysOf(first.value("forced_faults", json::object()))) {
      differ("--fault", KeysOf(first["forced_faults"]), KeysOf(documents[i]["forced_faults"]));
    }
    if (KeysOf(documents[i].value("knobs_drawn", json::object())) !=
        KeysOf(first.value("knobs_drawn", json::object()))) {
      differ("knobs (another zulsim build?)", KeysOf(first["knobs_drawn"]),
             KeysOf(documents[i]["knobs_drawn"]));
    }
  }
}

// The whole soak's report: the first shard's settings, the counts summed,
// the failures in boot order.
json SumShards(const std::vector<json> &documents) {
  json merged = documents.front();
  merged.erase("shard");
  merged.erase("wall_seconds");
  uint64_t clean = 0;
  std::map<std::string, uint64_t> plans;
  std::map<std::string, uint64_t> drawn;
  std::map<std::string, uint64_t> forced;
  std::vector<json> failures;
  std::optional<double> wall;
  try {
    for (const json &document : documents) {
      clean += document.at("clean_boots").get<uint64_t>();
      // A name seen for the first time starts at zero, so a plan that ran in only some shards
      // needs no special case: 3 boots in one and 2 in another give 5.
      for (const auto &[plan, boots] : document.at("plans").items()) plans[plan] += boots.get<uint64_t>();
      for (const auto &[knob, boots] : document.at("knobs_drawn").items()) drawn[knob] += boots.get<uint64_t>();
      for (const auto &[knob, boots] : document.at("forced_faults").items()) forced[knob] += boots.get<uint64_t>();
      for (const json &failure : document.at("failures")) failures.push_back(failure);
      if (document.contains("wall_seconds")) {
        // Reports without a wall time are passed over; if none has one, the merged report has none
        // either.
        wall = std::max(wall.value_or(0.0), document.at("wall_seconds").get<double>());
      }
    }
  } catch (const json::exception &error) {
    throw Refusal(std::string("a shard's report is not a soak's: ") + error.what());
  }
  // The failures were collected file by file, and files may come in any order. Boot 6 from shard
  // 0/3 and boot 4 from shard 1/3 come out as 4, 6.
  std::stable_sort(failures.begin(), failures.end(), [](const json &a, const json &b) {
    return a.value("boot", uint64_t{0}) < b.value("boot", uint64_t{0});
  });
  merged["clean_boots"] = clean;
  merged["plans"] = plans;
  // Taken from the merged map, not summed from the shards: a plan that ran in two shards is still
  // one plan.
  merged["fault_plans"] = plans.size();
  merged["knobs_drawn"] = drawn;
  merged["forced_faults"] = forced;
  merged["failures"] = failures;
  // Counts on one failure entry for each broken boot. RunMerge takes its exit status from this
  // number.
  merged["broken_boots"] = failures.size();
  if (wall) {
    merged["wall_seconds"] = *wall;  // the shards ran side by side: the longest of them
  }
  return merged;
}

// The settings are checked before the shard set, so files of different soaks are reported as such
// and not as a missing or repeated shard.
json MergeJson(const std::vector<std::string> &files, const std::vector<std::string> &texts) {
  std::vector<json> documents;
  std::vector<Shard> shards(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    documents.push_back(ReadShardReport(files[i], texts[i], shards[i]));
  }
  CheckSameSoak(files, documents);
  CheckShardSet(shards, files);
  return SumShards(documents);
}

// --- JUnit XML ------------------------------------------------------------------

// "boot K: ..." as the soak names its test cases.
std::optional<uint64_t> BootNumber(const std::string &name) {
  if (name.rfind("boot ", 0) != 0) return std::nullopt;
  const size_t colon = name.find(':', 5);
  if (colon == std::string::npos || colon == 5) return std::nullopt;
  uint64_t k = 0;
  for (size_t i = 5; i < colon; ++i) {
    // The bound is tested before the multiplication, so k * 10 + 9 always fits in 64 bits. It
    // refuses a few of the very largest numbers that would still fit.
    if (name[i] < '0' || name[i] > '9' || k > UINT64_MAX / 10 - 1) return std::nullopt;
    k = k * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return k;
}

JunitSuite MergeJunit(const std::vector<std::string> &files, const std::vector<std::string> &texts) {
  std::vector<JunitSuite> suites;
  std::vector<Shard> shards;
  std::vector<JunitProperties> settings;  // the properties but the shard
  for (size_t i = 0; i < files.size(); ++i) {
    std::string error;
    std::optional<JunitSuite> suite = ParseJunitXml(texts[i], &error);
    if (!suite) {
      throw Refusal(files[i] + " is not zulsim's JUnit XML: " + error);
    }
    if (suite->suite != "zulsim.soak") {
      throw Refusal(files[i] + " is not a soak's JUnit XML (zulsim soak --junit)");
    }
    JunitProperties rest;
    std::optional<std::string> shard_text;
    for (const auto &property : suite->properties) {
      // The shard property is meant to differ from file to file, so it is kept apart and the
      // remaining properties can be compared whole.
      if (property.first == "shard") {
        shard_text = property.second;
      } else {
        rest.push_back(property);
      }
    }
    if (!shard_text) {
      throw Refusal(files[i] + " is a whole soak's JUnit XML, not a shard's (zulsim soak --shard I/N)");
    }
    try {
      shards.push_back(ParseShard(*shard_text, files[i] + ": shard"));
    } catch (const CLI::ValidationError &error) {
      // Rebuilt from the message alone, so it takes the same form as the other refusals here.
      throw Refusal(error.what());
    }
    settings.push_back(std::move(rest));
    suites.push_back(std::move(*suite));
  }
  for (size_t i = 1; i < files.size(); ++i) {
    if (settings[i] != settings.front()) {
      std::string what;
      // Finds the first position where the two lists differ, to name it in the message. The
      // shorter list is filled up with empty pairs, so an extra property at the end is found as
      // well; seeds 1 and 2 read as "seed '1' and '2'".
      for (size_t p = 0; p < std::max(settings[i].size(), settings.front().size()); ++p) {
        const auto a = p < settings.front().size() ? settings.front()[p] : std::pair<std::string, std::string>();
        const auto b = p < settings[i].size() ? settings[i][p] : std::pair<std::string, std::string>();
        if (a != b) {
          what = (a.first.empty() ? b.first : a.first) + " '" + a.second + "' and '" + b.second + "'";
          break;
        }
      }
      throw Refusal(files.front() + " and " + files[i] + " are shards of different soaks: " + what);
    }
  }
  CheckShardSet(shards, files);

  // Keyed by boot number, so the merged cases come out in boot order whatever the order of the
  // files.
  std::map<uint64_t, JunitCase> cases;
  for (size_t i = 0; i < suites.size(); ++i) {
    for (JunitCase &junit_case : suites[i].cases) {
      const std::optional<uint64_t> k = BootNumber(junit_case.name);
      // Boot k belongs to the shard whose index is k modulo the count: of three shards, boot 7
      // belongs to 1/3. A name without a boot number is refused too.
      if (!k || *k % shards[i].count != shards[i].index) {
        throw Refusal(files[i] + ": test case '" + junit_case.name + "' is no boot of shard " +
                      ShardText(shards[i]));
      }
      // The message uses only the number, because the case may already have been moved from.
      // Shards are distinct by now and their boots do not overlap, so a repeat comes from within
      // one file.
      if (!cases.emplace(*k, std::move(junit_case)).second) {
        throw Refusal(files[i] + ": boot " + std::to_string(*k) + " given twice");
      }
    }
  }
  std::string boots;
  for (const auto &[name, value] : settings.front()) {
    if (name == "boots") boots = value;
  }
  // Compared as text with the count of distinct boots. A soak without the property leaves `boots`
  // empty, which matches no number and is refused.
  if (boots != std::to_string(cases.size())) {
    throw Refusal("the shards hold " + std::to_string(cases.size()) + " boots, the soak has " +
                  (boots.empty() ? "no count" : boots));
  }
  JunitSuite merged{suites.front().suite, settings.front(), {}};
  for (auto &[k, junit_case] : cases) merged.cases.push_back(std::move(junit_case));
  return merged;
}

}  // namespace

CLI::App *AddMergeCommand(CLI::App &app, MergeOptions &options) {
  CLI::App *merge = app.add_subcommand(
      "merge",
      "Join the reports of a soak's shards (soak --shard I/N) into the whole soak's: JSON "
      "reports (--json) or JUnit files (--junit), printed on stdout");
  // Being required, the option gives at least one report, and the calls to front() in the checks
  // and merges depend on that.
  merge->add_option("REPORT", options.reports,
                    "Every shard's report once, all JSON or all JUnit XML, in any order")
      ->required()
      ->type_name("FILE");
  merge->footer(
      "Examples:\n"
      "  for i in 0 1 2; do zulsim soak --boots 3000 --shard $i/3 --json > s$i.json; done\n"
      "  zulsim merge s0.json s1.json s2.json > soak.json    # = zulsim soak --boots 3000 --json\n"
      "  zulsim merge s*.xml > soak.xml                       # from each shard's --junit\n"
      "\nExit status: 0, or 1 when a boot broke an invariant (as zulsim soak); 2 when the files "
      "are not every shard of one soak once (another --seed, --boots, --max-faults, "
      "--allow-clean or --fault, another shard count, a shard missing or given twice), or not "
      "shard reports at all.");
  return merge;
}

// Reads every file before merging, so one that cannot be read stops the command with nothing
// printed. Returns 2 when stdout could not be written, otherwise 1 or 0 by whether a boot broke an
// invariant.
int RunMerge(const MergeOptions &options) {
  std::vector<std::string> texts;
  bool any_json = false;
  bool any_xml = false;
  for (const std::string &file : options.reports) {
    texts.push_back(ReadWhole(file));
    const size_t start = texts.back().find_first_not_of(" \t\r\n");
    // Leading blanks are skipped, and a file with nothing else gives the null character, which
    // fits neither kind.
    const char first = start == std::string::npos ? '\0' : texts.back()[start];
    if (first == '{') {
      any_json = true;
    } else if (first == '<') {
      any_xml = true;
    } else {
      throw Refusal(file + " is neither a soak's JSON report nor its JUnit XML");
    }
  }
  if (any_json && any_xml) {
    throw Refusal("JSON reports and JUnit files cannot be merged together: merge each kind apart");
  }
  bool broken = false;
  // There is at least one report and each has set one of the two flags, so without JSON all of
  // them are XML.
  if (any_json) {
    const json merged = MergeJson(options.reports, texts);
    broken = merged["broken_boots"].get<uint64_t>() != 0;
    std::cout << merged.dump(2) << "\n";
  } else {
    const JunitSuite merged = MergeJunit(options.reports, texts);
    broken = std::any_of(merged.cases.begin(), merged.cases.end(),
                         [](const JunitCase &c) { return !c.failure.empty(); });
    std::cout << JunitXml(merged.suite, merged.cases, merged.properties);
  }
  if (!FinishStdout()) {
    return 2;
  }
  return broken ? 1 : 0;
}

}  // namespace zulsim::tool
