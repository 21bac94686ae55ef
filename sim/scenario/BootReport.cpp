/*
 * Turns what was recorded of a boot into the readable parts of its report: status and debug level
 * names, the list of exchanges, the Startup summary and whole debug lines. AssembleExchanges
 * merges bus traffic, the module's dumps and the TPM's executed commands into one ordered list.
 * SummarizeStartup works from that list through report.exchanges, so it has to be filled in first.
 * The functions keep no state between calls.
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

// A code outside the table becomes a word for its error bit and the number without that bit: an
// unlisted error whose remaining bits are 0x11 reads "error 0x11".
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

std::string StartupFormOf(const std::vector<uint8_t> &command) {
  // Both argument bytes must be there, since they are indexed below without another check.
  if (command.size() < tpm::kHeaderSize + 2) {
    return "";
  }
  const uint32_t code = TpmCode(command);
  // The argument is big-endian: bytes 00 01 give 0x0001.
  const uint16_t argument =
      static_cast<uint16_t>(command[tpm::kHeaderSize] << 8 | command[tpm::kHeaderSize + 1]);
  if (code == tpm::kTpm20CcStartup) {
    // An unknown argument gives "?", which is not empty, so SummarizeStartup still counts the
    // command as a Startup.
    return argument == tpm::kTpm20SuClear ? "CLEAR" : argument == tpm::kTpm20SuState ? "STATE" : "?";
  }
  if (code == tpm::kTpm12OrdStartup) {
    return argument == tpm::kTpm12StClear ? "CLEAR" : argument == tpm::kTpm12StState ? "STATE" : "?";
  }
  return "";
}

std::vector<ModuleExchange> AssembleExchanges(const std::vector<BusExchange> &traffic,
                                              const std::vector<TrafficDump> &dumps,
                                              const std::vector<std::string> &failures,
                                              const std::vector<CommandRecord> &commands) {
  const std::vector<std::optional<size_t>> pairs = PairDumps(traffic, dumps);
  std::vector<bool> paired(dumps.size(), false);
  for (const std::optional<size_t> &pair : pairs) {
    if (pair) {
      paired[*pair] = true;
    }
  }
  auto failure_of = [&](size_t dump) { return dump < failures.size() ? failures[dump] : ""; };
  std::vector<ModuleExchange> exchanges;
  std::vector<size_t> place(traffic.size());  // of each bus exchange in `exchanges`
  size_t dump = 0;
  // Appends the unpaired dumps made up to a bus position. The cursor is shared by all calls and
  // only moves forward, so the dumps must come in rising accesses_before order. With unpaired
  // dumps at 10 and 40 and exchanges starting at 25 and 60, the first dump lands before both
  // exchanges and the second between them.
  auto dumps_before = [&](uint64_t position) {
    for (; dump < dumps.size() && dumps[dump].accesses_before <= position; ++dump) {
      if (!paired[dump]) {
        ModuleExchange exchange;
        exchange.dumped = dumps[dump].command;
        exchange.failure = failure_of(dump);
        if (exchange.failure.empty()) {
          exchange.failure = "no byte of it was written to the TPM";
        }
        exchanges.push_back(std::move(exchange));
      }
    }
  };
  for (size_t index = 0; index < traffic.size(); ++index) {
    const BusExchange &bus = traffic[index];
    dumps_before(bus.first_access);
    // Unpaired dumps shift the bus exchanges: with one in front, traffic[0] lands at exchanges[1].
    place[index] = exchanges.size();
    ModuleExchange &exchange = exchanges.emplace_back();
    exchange.sent = bus.command;
    exchange.started = bus.started;
    exchange.received = bus.response;
    exchange.succeeded = ExchangeWorked(bus);
    if (pairs[index]) {
      exchange.dumped = dumps[*pairs[index]].command;
      exchange.failure = failure_of(*pairs[index]);
    }
    // The module's own message takes precedence; a reason is derived from the bus only for a
    // failed exchange without one.
    if (exchange.succeeded || !exchange.failure.empty()) {
      continue;
    }
    // The order matters: the response's size is read only after the test that a response exists.
    exchange.failure =
        !bus.started      ? "the command was never started (no tpmGo or START after it)"
        : !bus.response   ? "the module received no response"
        : !ResponseWhole(bus.response)
            ? "the module did not take the " + std::to_string(bus.response->size()) +
                  " bytes it received"
            : "the interface was not handed back after the response";
  }
  // Flushes the dumps made after the last bus exchange began.
  dumps_before(UINT64_MAX);
  for (size_t index = 0; index < commands.size(); ++index) {
    const size_t number = commands[index].exchange;
    // Exchange numbers count from 1, and 0 belongs to none. When several commands name the same
    // exchange, the first keeps the link.
    if (number > 0 && number <= traffic.size() && !exchanges[place[number - 1]].tpm_command) {
      exchanges[place[number - 1]].tpm_command = index;
    }
  }
  return exchanges;
}

void SummarizeStartup(BootReport &report) {
  for (const ModuleExchange &exchange : report.exchanges) {
    const std::string form = StartupFormOf(exchange.sent);
    if (form.empty() || !exchange.started) {
      continue;
    }
    // The last started Startup decides the form, while acceptance by an earlier one sticks: STATE
    // accepted and then CLEAR refused leaves "CLEAR" with startup_accepted true.
    report.startup_sent = true;
    report.startup_form = form;
    if (exchange.succeeded && TpmCode(*exchange.received) == 0) {
      report.startup_accepted = true;
    }
  }
}

std::vector<LogLine> JoinDebugMessages(const std::vector<DebugMessage> &fragments) {
  std::vector<LogLine> lines;
  LogLine pending;
  bool open = false;
  auto close = [&] {
    // An empty text also finds npos here, so bare line ends add no line.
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
      // Time, level and index come from the fragment holding the line's first character, so "AB"
      // followed by " 01\n" gives one line "AB 01" with the first fragment's values.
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
  // Keeps a last line that never got its line end.
  close();
  return lines;
}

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
