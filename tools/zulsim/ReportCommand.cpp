#include "tools/zulsim/ReportCommand.h"

#include <stdexcept>

#include "sim/engines/TpmNames.h"
#include "tools/zulsim/Units.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

// Bytes a report holds as text (Bytes), or null.
std::optional<std::vector<uint8_t>> OptionalBytesFrom(const json &value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  const std::string text = value.get<std::string>();
  std::optional<std::vector<uint8_t>> bytes = ParseBytes(text);
  if (!bytes) {
    throw std::invalid_argument("\"" + text + "\" is not bytes");
  }
  return bytes;
}

}  // namespace

std::vector<ReportCommand> ReportCommands(const BootReport &report) {
  std::vector<ReportCommand> commands;
  std::vector<bool> shown(report.commands.size(), false);
  for (size_t index = 0; index < report.exchanges.size(); ++index) {
    const ModuleExchange &exchange = report.exchanges[index];
    ReportCommand command;
    // An exchange the bus saw no bytes of is named by the module's dump of it.
    command.name =
        DescribeCommand(exchange.sent.empty() && exchange.dumped ? *exchange.dumped : exchange.sent);
    command.sent = exchange.sent;
    command.received = exchange.received;
    command.failure = exchange.failure;
    command.exchange = index;
    if (exchange.tpm_command) {
      shown[*exchange.tpm_command] = true;
      command.answered = report.commands[*exchange.tpm_command].response;
      command.tpm_command = exchange.tpm_command;
    }
    commands.push_back(std::move(command));
  }
  for (size_t index = 0; index < report.commands.size(); ++index) {
    if (!shown[index]) {
      ReportCommand command;
      command.name = report.commands[index].name;
      command.answered = report.commands[index].response;
      command.failure = "no exchange on the bus holds it";
      command.tpm_command = index;
      commands.push_back(std::move(command));
    }
  }
  return commands;
}

ReportCommand ReportCommandFromJson(const json &entry) {
  ReportCommand command;
  command.name = entry.at("name").get<std::string>();
  command.sent = OptionalBytesFrom(entry.at("sent"));
  if (entry.at("reached_tpm").get<bool>()) {
    command.answered = OptionalBytesFrom(entry.at("tpm").at("response"));
  }
  command.received = OptionalBytesFrom(entry.at("received"));
  const json &failure = entry.at("failure");
  command.failure = failure.is_null() ? "" : failure.get<std::string>();
  return command;
}

std::string CommandLine(const ReportCommand &command) {
  std::string line = command.name + ": ";
  line += command.sent ? "sent [" + Bytes(*command.sent) + "]" : "not on the bus";
  line += command.answered ? ", TPM answered [" + Bytes(*command.answered) + "]"
                           : ", did not reach the TPM";
  line += command.received ? ", module received [" + Bytes(*command.received) + "]"
                           : ", module received nothing";
  if (!command.failure.empty()) {
    line += ", failed: " + command.failure;
  }
  return line;
}

}  // namespace zulsim::tool
