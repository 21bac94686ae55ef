/*
 * Turns what was recorded of a boot into the parts a report shows. Dumped exchanges are merged by
 * index with the received bytes and failure texts, then linked to the commands the TPM ran. The
 * Startup summary reads those merged exchanges, so it needs report.exchanges filled first. Debug
 * fragments are joined into lines separately, and the remaining functions turn status and level
 * values into text.
 */
#include "sim/scenario/BootReport.h"

#include <cstdio>

#include "facts/PlatformFacts.h"
#include "sim/Names.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

constexpr Named<EFI_STATUS> kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", ""},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", ""},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", ""},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", ""},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", ""},
    {EFI_NOT_READY, "EFI_NOT_READY", ""},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", ""},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", ""},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", ""},
    {EFI_TIMEOUT, "EFI_TIMEOUT", ""},
    {EFI_ABORTED, "EFI_ABORTED", ""},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", ""},
};
constexpr NameTable<EFI_STATUS> kStatusNames(kStatuses);

}  // namespace

// A status missing from the table prints as its class and its code without the top bit: an
// unlisted error with code 0x63 gives "error 0x63".
std::string EfiStatusName(EFI_STATUS status) {
  std::string_view name = kStatusNames.Name(status);
  if (!name.empty()) {
    return std::string(name);
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%s 0x%llx", EFI_ERROR(status) ? "error" : "status",
                static_cast<unsigned long long>(status & ~EFI_MAX_BIT));
  return text;
}

// The argument is the big-endian word right after the header, hence the size check. Its meaning
// depends on the family: 00 01 is STATE for TPM 2.0 but CLEAR for TPM 1.2. An unknown argument
// gives "?", which is not empty and so still counts as a Startup.
std::string StartupFormOf(const std::vector<uint8_t> &command) {
  if (command.size() < tpm::kHeaderSize + 2) {
    return "";
  }
  const uint32_t code = TpmCode(command);
  const uint16_t argument =
      static_cast<uint16_t>(command[tpm::kHeaderSize] << 8 | command[tpm::kHeaderSize + 1]);
  if (code == tpm::kTpm20CcStartup) {
    return argument == tpm::kTpm20SuClear ? "CLEAR" : argument == tpm::kTpm20SuState ? "STATE" : "?";
  }
  if (code == tpm::kTpm12OrdStartup) {
    return argument == tpm::kTpm12StClear ? "CLEAR" : argument == tpm::kTpm12StState ? "STATE" : "?";
  }
  return "";
}

std::vector<ModuleExchange> AssembleExchanges(
    const std::vector<ObservedExchange> &dumps,
    const std::vector<std::optional<std::vector<uint8_t>>> &received,
    const std::vector<std::string> &failures, const std::vector<CommandRecord> &commands) {
  std::vector<ModuleExchange> exchanges(dumps.size());
  for (size_t index = 0; index < dumps.size(); ++index) {
    ModuleExchange &exchange = exchanges[index];
    exchange.sent = dumps[index].command;
    if (index < received.size()) {
      exchange.received = received[index];
    }
    // An explicit verdict wins; without one, a dumped response counts as success.
    exchange.succeeded = dumps[index].succeeded.value_or(dumps[index].response.has_value());
    if (index < failures.size()) {
      exchange.failure = failures[index];
    }
    if (!exchange.succeeded && exchange.failure.empty()) {
      exchange.failure = exchange.received ? "the module did not take the " +
                                                 std::to_string(exchange.received->size()) +
                                                 " bytes it received"
                                           : "the module received no response";
    }
  }
  for (size_t index = 0; index < commands.size(); ++index) {
    // Exchange numbers start at 1, and 0 links to nothing. Only the first command of an exchange
    // is kept, so a later one with the same number doesn't replace it.
    const size_t number = commands[index].exchange;
    if (number > 0 && number <= exchanges.size() && !exchanges[number - 1].tpm_command) {
      exchanges[number - 1].tpm_command = index;
    }
  }
  return exchanges;
}

void SummarizeStartup(BootReport &report) {
  for (const ModuleExchange &exchange : report.exchanges) {
    const std::string form = StartupFormOf(exchange.sent);
    if (form.empty()) {
      continue;
    }
    report.startup_sent = true;
    // The last Startup sent decides the form, while acceptance stays set once any of them
    // succeeded with response code 0.
    report.startup_form = form;
    if (exchange.succeeded && exchange.received && exchange.received->size() >= tpm::kHeaderSize &&
        TpmCode(*exchange.received) == 0) {
      report.startup_accepted = true;
    }
  }
}

// A line takes its time, level and index from the fragment holding its first character, so "ab"
// followed by "c\n" gives "abc" with the first fragment's time. Blank lines are dropped.
std::vector<LogLine> JoinDebugMessages(const std::vector<DebugMessage> &fragments) {
  std::vector<LogLine> lines;
  LogLine pending;
  bool open = false;
  auto close = [&] {
    if (open && pending.text.find_first_not_of(" \t") != std::string::npos) {
      lines.push_back(std::move(pending));
    }
    pending = LogLine{};
    open = false;
  };
  for (size_t index = 0; index < fragments.size(); ++index) {
    for (char c : fragments[index].text) {
      if (c == '\n') {
        close();
        continue;
      }
      if (!open) {
        open = true;
        pending.time_ps = fragments[index].time_ps;
        pending.level = fragments[index].level;
        pending.first_fragment = index;
      }
      if (c != '\r') {
        pending.text += c;
      }
    }
  }
  // Keeps a last line that has no line end.
  close();
  return lines;
}

// Matches the whole value, so any other level, combined bits included, prints as hex.
std::string DebugLevelName(uint64_t level) {
  switch (level) {
    case zulfacts::limits::kDebugLevelInfo: return "info";
    case zulfacts::limits::kDebugLevelError: return "error";
  }
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(level));
  return text;
}

}  // namespace zulsim
