#include "tools/zulsim/JsonReport.h"

#include "sim/scenario/BootReport.h"
#include "tools/zulsim/Units.h"

namespace zulsim::tool {

using nlohmann::json;

json ToJson(const std::vector<Violation> &violations) {
  json list = json::array();
  for (const Violation &violation : violations) {
    list.push_back({{"id", violation.id}, {"message", violation.message}});
  }
  return list;
}

json ToJson(const BootReport &report) {
  json commands = json::array();
  for (const auto &command : report.commands) {
    commands.push_back({{"name", command.name},
                        {"bytes", Bytes(command.command)},
                        {"response_code", command.response_code},
                        {"response_name", command.response_name},
                        {"response_bytes", Bytes(command.response)},
                        {"locality", command.locality},
                        {"start_us", Us(command.start_ps)},
                        {"end_us", Us(command.end_ps)}});
  }
  json messages = json::array();
  for (const auto &message : report.messages) {
    messages.push_back(message.text);
  }
  json events = json::array();
  for (const auto &event : report.events) {
    events.push_back({{"time_us", Us(event.time_ps)}, {"category", event.category},
                      {"text", event.text}});
  }
  json strays = json::array();
  for (const auto &access : report.strays) {
    strays.push_back(zulsim::Describe(access));
  }
  json document = {
      {"configuration", zulsim::ReplayCommand(report.config)},
      {"entry_status", report.entry_status},
      {"entry_status_name", zulsim::EfiStatusName(report.entry_status)},
      {"entry_access_reads", report.entry_access_reads},
      {"entry_wait_stalls", report.entry_stalls},
      {"entry_us", Us(report.entry_ps)},
      {"notify_registered", report.notify_registered},
      {"notify_ran", report.notify_ran},
      {"tpm_started", report.tpm_started},
      {"startup_form", report.startup_form.empty() ? json(nullptr) : json(report.startup_form)},
      {"skip_tpm_startup_ppi", report.skip_tpm_startup_ppi},
      {"commands", commands},
      {"messages", messages},
      {"events", events},
      {"virtual_us", Us(report.virtual_ps)},
      {"bus_us", Us(report.bus_ps)},
      {"stall_us", Us(report.stall_ps)},
      {"tpm_us", Us(report.tpm_ps)},
      {"register_accesses", report.register_accesses},
      {"stray_accesses", strays},
      {"ceiling_us", Us(report.ceiling_ps)},
      {"stopped_at_ceiling", report.stopped_at_ceiling},
      {"violations", ToJson(report.violations)},
  };
  if (report.config.trace) {
    json trace = json::array();
    for (const auto &access : report.trace) {
      trace.push_back(zulsim::Describe(access));
    }
    document["trace"] = trace;
  }
  return document;
}

}  // namespace zulsim::tool
