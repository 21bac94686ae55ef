// The boot report's own derivations: the debug tap's fragments joined into
// whole messages with their level, and each stray access's place in the
// boot's access sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "sim/Scenario.h"

namespace {

using zulsim::DebugMessage;
using zulsim::LogLine;

struct JoinCase {
  const char *name;
  std::vector<DebugMessage> fragments;  // {time_ps, text, level}
  // (time_ps, level, text, first fragment) per whole message
  std::vector<std::tuple<uint64_t, uint64_t, std::string, size_t>> lines;
};

const JoinCase kJoinCases[] = {
    {"a message in one fragment", {{5, "[122]: no Startup.\r\n", 0x80000000}},
     {{5, 0x80000000, "[122]: no Startup.", 0}}},
    {"a dump a byte at a time",
     {{1, "TPM Command Buffer:", 0x40}, {1, "\r\n", 0x40}, {2, " 80", 0x40}, {3, " 01", 0x40},
      {3, "\r\n", 0x40}},
     {{1, 0x40, "TPM Command Buffer:", 0}, {2, 0x40, " 80 01", 2}}},
    {"a line end inside a fragment, blanks after it",
     {{7, "[346] No TPM Device Detected\r\n ", 0x40}},
     {{7, 0x40, "[346] No TPM Device Detected", 0}}},
    {"a bare line end, then a message of another level",
     {{1, "\r\n", 0x40}, {2, "late", 0x80000000}},
     {{2, 0x80000000, "late", 1}}},
    {"a last message without its line end", {{9, "cut", 0x40}}, {{9, 0x40, "cut", 0}}},
};

TEST(JoinDebugMessages, JoinsFragmentsUpToEachLineEnd) {
  for (const JoinCase &c : kJoinCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<uint64_t, uint64_t, std::string, size_t>> lines;
    for (const LogLine &line : zulsim::JoinDebugMessages(c.fragments)) {
      lines.emplace_back(line.time_ps, line.level, line.text, line.first_fragment);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(DebugLevelName, NamesTheModulesLevelsAndShowsOthersInHex) {
  EXPECT_EQ(zulsim::DebugLevelName(0x40), "info");
  EXPECT_EQ(zulsim::DebugLevelName(0x80000000), "error");
  EXPECT_EQ(zulsim::DebugLevelName(0x2), "0x2");
}

// A double of the module: one access of its own, then one to a port nobody
// decodes, then another of its own, then a read past the TPM window.
EFI_STATUS EFIAPI StraysBetweenItsOwnAccesses(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  (void)RegRead8(zulfacts::TpmAddress(zulfacts::fifo::kAccess));
  PortWrite8(0x80, 0x42);
  (void)RegRead8(zulfacts::TpmAddress(zulfacts::fifo::kAccess));
  (void)RegRead32(zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize);
  return EFI_SUCCESS;
}

TEST(StrayIndices, GiveEachStrayItsPlaceInTheAccessSequence) {
  zulsim::ScenarioConfig config;
  config.entry_point = StraysBetweenItsOwnAccesses;
  config.trace = true;
  const zulsim::BootReport report = zulsim::RunBoot(config);
  ASSERT_EQ(report.trace.size(), 4u);
  EXPECT_EQ(report.stray_indices, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(report.trace[1].address, 0x80u);
  EXPECT_EQ(report.trace[3].address, 0xFED41000u);
}

}  // namespace
