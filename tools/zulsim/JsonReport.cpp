/*
 * Turns the results of a boot into JSON documents and reads a list of violations back. The ToJson
 * for a BootReport builds the lists of messages, events and stray accesses, then merges the single
 * fields, OutcomeJson and the remaining lists into one object. Values a boot did not produce are
 * mostly written as null so that readers find the key, but tpm_state_dir and trace are left out
 * altogether. Diff.cpp looks the fields up by the same literal names, so a renamed field has to
 * change there too.
 */
#include "tools/zulsim/JsonReport.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "sim/Names.h"
#include "sim/engines/TpmNames.h"
#include "sim/scenario/BootReport.h"
#include "tools/zulsim/ReportCommand.h"
#include "tools/zulsim/Units.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim::tool {

namespace {

using nlohmann::json;

// These strings are the "kind" of an access in the report. The longest have ten characters, the
// column width AccessLine in Diff.cpp pads to.
constexpr Named<AccessKind> kAccessKinds[] = {
    {AccessKind::kMmioRead, "mmio-read", ""},
    {AccessKind::kMmioWrite, "mmio-write", ""},
    {AccessKind::kPortRead, "port-read", ""},
    {AccessKind::kPortWrite, "port-write", ""},
};
constexpr NameTable<AccessKind> kAccessKindNames(kAccessKinds);

// Null means there were no bytes at all; a present but empty vector still goes through Bytes, so
// the two cases are kept apart.
json OptionalBytes(const std::optional<std::vector<uint8_t>> &bytes) {
  return bytes ? json(Bytes(*bytes)) : json(nullptr);
}

// Written under a command's "tpm" key, apart from the "sent" and "received" bytes beside it, so
// that the two sides of one command can be compared.
json TpmSideJson(const CommandRecord &command) {
  return {{"command", Bytes(command.command)},
          {"response", Bytes(command.response)},
          {"response_code", command.response_code},
          {"response_name", command.response_name},
          {"locality", command.locality},
          {"start_us", Us(command.start_ps)},
          {"end_us", Us(command.end_ps)}};
}

json CommandsJson(const BootReport &report) {
  json commands = json::array();
  for (const ReportCommand &command : ReportCommands(report)) {
    // `exchange` and `tpm_command` are optional indices into this same report's exchanges and
    // commands. Without an exchange the result is false, and the test must come before the lookup.
    const bool took = command.exchange && report.exchanges[*command.exchange].succeeded;
    // A TPM response header is ten bytes: a tag of 2, a size of 4 and a code of 4. A shorter
    // response, say of 6 bytes, gets a null response_code, though DescribeResponse is still asked
    // for its name.
    const bool whole = command.received && command.received->size() >= 10;
    // commands.size() is read before the element is added, so the indices count from 0.
    commands.push_back(
        {{"index", commands.size()},
         {"name", command.name},
         {"sent", OptionalBytes(command.sent)},
         {"reached_tpm", command.answered.has_value()},
         {"received", OptionalBytes(command.received)},
         {"received_length", command.received ? json(command.received->size()) : json(nullptr)},
         {"module_took_response", took},
         {"failure", command.failure.empty() ? json(nullptr) : json(command.failure)},
         {"response_code", whole ? json(TpmCode(*command.received)) : json(nullptr)},
         {"response_name",
          command.received ? json(DescribeResponse(*command.received)) : json(nullptr)},
         {"tpm", command.tpm_command ? TpmSideJson(report.commands[*command.tpm_command])
                                     : json(nullptr)}});
  }
  return commands;
}

}  // namespace

json ToJson(const std::vector<Violation> &violations) {
  json list = json::array();
  for (const Violation &violation : violations) {
    list.push_back({{"id", violation.id}, {"message", violation.message}});
  }
  return list;
}

// Reads the id and message of each entry in order, and stops with an exception at the first id
// that is not known, so no partial list is returned.
std::vector<Violation> ViolationsFromJson(const json &list) {
  std::vector<Violation> violations;
  for (const json &entry : list) {
    const std::string id = entry.at("id").get<std::string>();
    const auto known = std::find_if(Invariants().begin(), Invariants().end(),
                                    [&id](const InvariantInfo &info) { return info.id == id; });
    if (known == Invariants().end()) {
      throw std::runtime_error("no invariant is called " + id);
    }
    // The id stored is the one from Invariants(), not the local string, which ends with this pass
    // of the loop.
    violations.push_back({known->id, entry.at("message").get<std::string>()});
  }
  return violations;
}

// The caller chooses `index`: the position in the trace for a traced access, the entry of
// stray_indices for a stray one, not its place among the strays.
json ToJson(const BusAccess &access, uint64_t index, const std::string &register_name) {
  return {{"index", index},
          {"register", register_name.empty() ? json(nullptr) : json(register_name)},
          {"time_us", Us(access.time_ps)},
          {"kind", kAccessKindNames.Name(access.kind)},
          {"width", access.width},
          {"address", access.address},
          {"value", access.value},
          {"stray", access.stray}};
}

// The boot mode is written twice, as text and as the raw value.
json ConfigurationJson(const ScenarioConfig &config) {
  json configuration = {{"tpm", TpmChoiceNames().Name(config.family)},
          {"interface", InterfaceNames().Name(config.interface)},
          {"boot_mode", BootModeText(config.boot_mode)},
          {"boot_mode_value", config.boot_mode},
          {"tpm_state", StartStateNames().Name(config.state)},
          {"engine", EngineNames().Name(config.engine)},
          {"timing", TimingNames().Name(config.timing)},
          {"setup_activation", config.setup_activation},
          {"wait_bypass", config.wait_bypass},
          {"access", config.access ? json(*config.access) : json(nullptr)},
          {"establishment", config.establishment},
          {"faults", zulsim::tool::FaultTexts(config.faults)},
          {"bus_latency_ns", config.bus_latency_ns},
          {"trace", config.trace}};
  // The key is absent for an empty directory; a comparison then reads it as null.
  if (!config.tpm_state_dir.empty()) {
    configuration["tpm_state_dir"] = config.tpm_state_dir;
  }
  return configuration;
}

// tpm_started is null when no TPM is present, which keeps "nothing to start" apart from a TPM that
// was not started. module_active comes from notify_requested.
json OutcomeJson(const BootReport &report) {
  return {{"tpm_present", report.tpm_present},
          {"module_active", report.notify_requested},
          {"startup_sent", report.startup_sent},
          {"startup_form", report.startup_form.empty() ? json(nullptr) : json(report.startup_form)},
          {"startup_accepted", report.startup_accepted},
          {"tpm_started", report.tpm_present ? json(report.tpm_started) : json(nullptr)},
          {"skip_tpm_startup_ppi", report.skip_tpm_startup_ppi}};
}

json ToJson(const BootReport &report) {
  json messages = json::array();
  for (const LogLine &line : JoinDebugMessages(report.messages)) {
    messages.push_back({{"index", messages.size()},
                        {"time_us", Us(line.time_ps)},
                        {"level", line.level},
                        {"level_name", DebugLevelName(line.level)},
                        {"text", line.text}});
  }
  json events = json::array();
  for (const auto &event : report.events) {
    // The index counts the events kept, not those in the report: for debug, other, debug, other
    // the two written have the indices 0 and 1.
    if (event.category != "debug") {  // the messages above, whole
      events.push_back({{"index", events.size()},
                        {"time_us", Us(event.time_ps)},
                        {"category", event.category},
                        {"text", event.text}});
    }
  }
  const bool crb = report.config.interface != TpmInterface::kFifo;
  std::unordered_map<uint64_t, std::string> names;  // by address: a boot polls a few registers
  // Looks each address up once and calls RegisterName only when it is new. `added` decides this,
  // not an empty name, so an address without a register is remembered too. The returned reference
  // stays valid as the map grows, because rehashing an unordered_map does not move its elements.
  // The cache holds for one report only, since the names also depend on `crb`.
  auto name_of = [&](uint64_t address) -> const std::string & {
    auto [name, added] = names.try_emplace(address);
    if (added) {
      name->second = RegisterName(crb, address);
    }
    return name->second;
  };
  json strays = json::array();
  // strays and stray_indices run in parallel and must have the same length.
  for (size_t i = 0; i < report.strays.size(); ++i) {
    strays.push_back(
        ToJson(report.strays[i], report.stray_indices[i], name_of(report.strays[i].address)));
  }
  json document = {
      {"schema_version", kSchemaVersion},
      {"kind", "boot"},
      {"replay", zulsim::tool::ReplayCommand(report.config)},
      {"configuration", ConfigurationJson(report.config)},
      {"entry_status", report.entry_status},
      {"entry_status_name", zulsim::EfiStatusName(report.entry_status)},
      {"entry_access_reads", report.entry_access_reads},
      {"entry_wait_stalls", report.entry_stalls},
      {"entry_us", Us(report.entry_ps)},
      {"entry_gate_reason", report.entry_gate ? json(report.entry_gate->id) : json(nullptr)},
      {"entry_gate_detail", report.entry_gate ? json(report.entry_gate->detail) : json(nullptr)},
      {"notify_registered", report.notify_registered},
      {"notify_ran", report.notify_ran},
  };
  // update() puts these fields at the top level, beside the others, and overwrites a key that is
  // already there, so a name must not be used in two of the merged parts.
  document.update(OutcomeJson(report));
  document.update(json{
      {"commands", CommandsJson(report)},
      {"messages", messages},
      {"events", events},
      {"virtual_us", Us(report.virtual_ps)},
      {"bus_us", Us(report.bus_ps)},
      {"stall_us", Us(report.stall_ps)},
      {"tpm_us", Us(report.tpm_ps)},
      {"register_accesses", report.register_accesses},
      {"burst_overruns", report.burst_overruns ? json(*report.burst_overruns) : json(nullptr)},
      {"stray_accesses", strays},
      {"ceiling_us", Us(report.ceiling_ps)},
      {"stopped_at_ceiling", report.stopped_at_ceiling},
      {"violations", ToJson(report.violations)},
  });
  // The setting decides, not the contents: a traced boot without accesses still gets an empty
  // list, and CheckBootReport goes by the key's presence.
  if (report.config.trace) {
    json trace = json::array();
    // json has no reserve of its own, so the underlying array is reached to allocate once for the
    // whole trace.
    trace.get_ref<json::array_t &>().reserve(report.trace.size());
    for (size_t i = 0; i < report.trace.size(); ++i) {
      trace.push_back(ToJson(report.trace[i], i, name_of(report.trace[i].address)));
    }
    document["trace"] = std::move(trace);  // a traced boot's is large: not copied
  }
  return document;
}

}  // namespace zulsim::tool
