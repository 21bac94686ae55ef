// What zulsim reads back from its own JSON (a worker's rows and boots over
// the pipe, a golden report in zulsim diff) is what was written: violations
// whose ids outlive the document, bytes, and a command's one line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/ReportCommand.h"
#include "tools/zulsim/Units.h"

namespace zulsim::tool {
namespace {

using nlohmann::json;

TEST(ViolationsFromJson, ReadsBackWhatWasWrittenWithIdsThatOutliveTheDocument) {
  const std::vector<Violation> written = {
      {invariant::kNoClearOnS3, "Startup(CLEAR) on an S3 resume"},
      {invariant::kWithinBurstCount, "1 data-FIFO byte past burstCount"}};
  std::vector<Violation> read;
  {
    const json list = json::parse(ToJson(written).dump());
    read = ViolationsFromJson(list);
  }  // the ids must not point into the parsed document
  EXPECT_EQ(read, written);
  EXPECT_EQ(std::string(read[1].id), "within-burst-count");
}

TEST(ViolationsFromJson, RefusesAnIdNoInvariantHasAndAnEntryWithoutAMessage) {
  EXPECT_THROW(ViolationsFromJson(json::parse(R"([{"id": "no-such-rule", "message": "m"}])")),
               std::runtime_error);
  EXPECT_THROW(ViolationsFromJson(json::parse(R"([{"id": "no-clear-on-s3"}])")), json::exception);
}

TEST(ParseBytes, ReadsWhatBytesWritesAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"80 01 0A FF", std::vector<uint8_t>{0x80, 0x01, 0x0A, 0xFF}},
      {"80 01 ", std::nullopt},  // a blank after the last pair
      {"8001", std::nullopt},    // no blank between pairs
      {"8 01", std::nullopt},    // half a pair
      {"0a", std::nullopt},      // lower case: Bytes writes upper
      {"G0", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseBytes(c.text), c.bytes) << '"' << c.text << '"';
  }
}

// The lines of a report's commands, made from the boot and read back from
// its JSON.
std::pair<std::vector<std::string>, std::vector<std::string>> Lines(const BootReport &report) {
  std::vector<std::string> from_boot;
  for (const ReportCommand &command : ReportCommands(report)) {
    from_boot.push_back(CommandLine(command));
  }
  std::vector<std::string> from_json;
  const json document = json::parse(ToJson(report).dump());
  for (const json &entry : document.at("commands")) {
    from_json.push_back(CommandLine(ReportCommandFromJson(entry)));
  }
  return {from_boot, from_json};
}

TEST(ReportCommand, AFreshTpm20BootsCommandsReadBackFromItsReport) {
  ScenarioConfig config;  // TPM 2.0 behind CRB, a normal boot, a fresh TPM
  const auto [from_boot, from_json] = Lines(RunBoot(config));
  EXPECT_EQ(from_json, from_boot);
  ASSERT_EQ(from_boot.size(), 2u);
  EXPECT_EQ(from_boot[0].rfind("TPM2_PCR_Read: sent [80 01 00 00 00 1A ", 0), 0u) << from_boot[0];
  EXPECT_EQ(from_boot[1],
            "TPM2_Startup(SU_CLEAR): sent [80 01 00 00 00 0C 00 00 01 44 00 00], "
            "TPM answered [80 01 00 00 00 0A 00 00 00 00], "
            "module received [80 01 00 00 00 0A 00 00 00 00]");
}

TEST(ReportCommand, AnExchangeThatNeverReachedTheTpmAndACommandNoExchangeHolds) {
  BootReport report;
  ModuleExchange dropped;
  dropped.sent = {0x80, 0x01};
  dropped.failure = "EFI_TIMEOUT waiting for commandReady";
  report.exchanges.push_back(dropped);
  CommandRecord stray;
  stray.name = "TPM2_Startup(SU_CLEAR)";
  stray.command = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
  stray.response = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00};
  report.commands.push_back(stray);
  const auto [from_boot, from_json] = Lines(report);
  EXPECT_EQ(from_json, from_boot);
  ASSERT_EQ(from_boot.size(), 2u);
  EXPECT_EQ(from_boot[0].substr(from_boot[0].find(':')),
            ": sent [80 01], did not reach the TPM, module received nothing, "
            "failed: EFI_TIMEOUT waiting for commandReady");
  EXPECT_EQ(from_boot[1],
            "TPM2_Startup(SU_CLEAR): not on the bus, TPM answered "
            "[80 01 00 00 00 0A 00 00 00 00], module received nothing, "
            "failed: no exchange on the bus holds it");
}

}  // namespace
}  // namespace zulsim::tool
