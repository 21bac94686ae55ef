// DebugLog and the CMOS module-entry recorder, on the simulated platform with
// the RTC/CMOS model at ports 0x70-0x73. Assertions are on the port trace.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/Platform.h"

namespace {

using zulsim::AccessKind;
using zulsim::CmosRtcModel;
using zulsim::Platform;
using zulsim::RtcTime;

// One port access as the trace shows it.
struct PortAccess {
  bool read;
  uint16_t port;
  uint8_t value;
  bool operator==(const PortAccess &) const = default;
};

PortAccess Out(uint16_t port, uint8_t value) { return {false, port, value}; }
PortAccess In(uint16_t port, uint8_t value) { return {true, port, value}; }

std::ostream &operator<<(std::ostream &os, const PortAccess &a) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s %02X %02X", a.read ? "in " : "out", a.port, a.value);
  return os << text;
}

// One CMOS operation: an index write to 0x72 followed at once by the data
// access at 0x73 ('R' or 'W'), or an RTC read ('T': 0x70 then 0x71).
struct CmosOp {
  char kind;
  uint8_t index;
  uint8_t value;
  bool operator==(const CmosOp &) const = default;
};

std::ostream &operator<<(std::ostream &os, const CmosOp &op) {
  char text[32];
  std::snprintf(text, sizeof(text), "%c %02X=%02X", op.kind, op.index, op.value);
  return os << text;
}

CmosOp W(uint8_t index, uint8_t value) { return {'W', index, value}; }
CmosOp R(uint8_t index, uint8_t value) { return {'R', index, value}; }
CmosOp T(uint8_t reg, uint8_t value) { return {'T', reg, value}; }

constexpr char kGuidText[] = "6EE1B483-A9B8-4EAF-9AE1-3B28C5CFF36B";
// 14:05 on 23 December.
const RtcTime kDecember23 = {.year = 2024, .month = 12, .day = 23, .hour = 14, .minute = 5};

// The 17 zero writes after every record.
std::vector<CmosOp> AuxiliaryClears() {
  std::vector<CmosOp> ops;
  for (uint8_t index = 0xC0; index <= 0xCE; ++index) {
    ops.push_back(W(index, 0));
  }
  ops.push_back(W(0x90, 0));
  ops.push_back(W(0x91, 0));
  return ops;
}

// Row 0 written for a message: GUID prefix and checksum, the RTC read, the
// packed time, the auxiliary clears.
std::vector<CmosOp> RowZeroWrites(std::array<uint8_t, 5> guid, const RtcTime &time) {
  auto bcd = [](unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
  std::vector<CmosOp> ops;
  for (uint8_t column = 0; column < 5; ++column) {
    ops.push_back(W(static_cast<uint8_t>(0xA0 + column), guid[column]));
  }
  ops.push_back(T(8, bcd(time.month)));
  ops.push_back(T(7, bcd(time.day)));
  ops.push_back(T(4, bcd(time.hour)));
  ops.push_back(T(2, bcd(time.minute)));
  ops.push_back(W(0xA5, static_cast<uint8_t>(time.month)));
  ops.push_back(W(0xA6, static_cast<uint8_t>(time.day * 8 + ((time.hour >> 2) & 7))));
  ops.push_back(W(0xA7, static_cast<uint8_t>(time.hour * 64 + time.minute)));
  for (const CmosOp &op : AuxiliaryClears()) {
    ops.push_back(op);
  }
  return ops;
}

constexpr uint8_t kRows[4][9] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    platform_.bus().MapPorts(CmosRtcModel::kFirstPort, CmosRtcModel::kPortCount, &cmos_);
    platform_.bus().set_tracing(true);
    cmos_.SetTime(kDecember23);
  }

  std::vector<PortAccess> Ports() const {
    std::vector<PortAccess> ports;
    for (const zulsim::BusAccess &access : platform_.bus().trace()) {
      EXPECT_FALSE(access.is_mmio()) << "the recorder touched MMIO";
      ports.push_back({access.is_read(), static_cast<uint16_t>(access.address),
                       static_cast<uint8_t>(access.value)});
    }
    return ports;
  }

  // Decodes the trace into CMOS operations; every data access must follow
  // its index write at once.
  std::vector<CmosOp> Ops() const {
    std::vector<PortAccess> ports = Ports();
    std::vector<CmosOp> ops;
    for (size_t i = 0; i < ports.size(); i += 2) {
      const PortAccess &index = ports[i];
      EXPECT_FALSE(index.read) << "access " << i << " is not an index write";
      EXPECT_LT(i + 1, ports.size()) << "index write without its data access";
      if (index.read || i + 1 >= ports.size()) {
        return ops;
      }
      const PortAccess &data = ports[i + 1];
      if (index.port == 0x72 && data.port == 0x73) {
        ops.push_back({data.read ? 'R' : 'W', index.value, data.value});
      } else if (index.port == 0x70 && data.port == 0x71 && data.read) {
        ops.push_back(T(index.value, data.value));
      } else {
        ADD_FAILURE() << "unexpected pair " << index << " / " << data;
        return ops;
      }
    }
    return ops;
  }

  std::array<uint8_t, 9> Row(int row) const {
    std::array<uint8_t, 9> cells{};
    for (int column = 0; column < 9; ++column) {
      cells[column] = cmos_.byte(kRows[row][column]);
    }
    return cells;
  }

  CmosRtcModel cmos_;
  Platform platform_;
};

// The worked example: GUID 6EE1B483-... at 14:05 on 23 December.
TEST_F(Recorder, EntryMessageWritesGuidPrefixChecksumTimeAndClears) {
  cmos_.set_byte(0x98, 1);
  EFI_GUID guid = zulsim::kSkipTpmStartupGuid;
  EXPECT_EQ(DebugLog(DBG_INFO, "%a.ENTRY([%g])\n", "TcgPei", &guid), TRUE);

  std::vector<PortAccess> expected = {
      Out(0x72, 0xA0), Out(0x73, 0x6E), Out(0x72, 0xA1), Out(0x73, 0xE1),
      Out(0x72, 0xA2), Out(0x73, 0xB4), Out(0x72, 0xA3), Out(0x73, 0x83),
      Out(0x72, 0xA4), Out(0x73, 0xB4),
      Out(0x70, 0x08), In(0x71, 0x12), Out(0x70, 0x07), In(0x71, 0x23),
      Out(0x70, 0x04), In(0x71, 0x14), Out(0x70, 0x02), In(0x71, 0x05),
      Out(0x72, 0xA5), Out(0x73, 0x0C), Out(0x72, 0xA6), Out(0x73, 0xBB),
      Out(0x72, 0xA7), Out(0x73, 0x85)};
  for (uint8_t index : {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                        0xCC, 0xCD, 0xCE, 0x90, 0x91}) {
    expected.push_back(Out(0x72, index));
    expected.push_back(Out(0x73, 0));
  }
  EXPECT_EQ(Ports(), expected);
  ASSERT_EQ(platform_.messages().size(), 1u);
  EXPECT_EQ(platform_.messages()[0].text, std::string("TcgPei.ENTRY([") + kGuidText + "])\r\n");
}

TEST_F(Recorder, LowerCaseDigitsGiveTheSameRecord) {
  EXPECT_EQ(DebugLog(DBG_INFO, "x.entry([6ee1b483-a9b8-4eaf-9ae1-3b28c5cff36b])"), TRUE);
  EXPECT_EQ(Ops(), RowZeroWrites({0x6E, 0xE1, 0xB4, 0x83, 0xB4}, kDecember23));
}

TEST_F(Recorder, NullFormatTouchesNoPort) {
  EXPECT_EQ(DebugLogArguments(DBG_ERROR, nullptr, nullptr), TRUE);
  EXPECT_TRUE(platform_.bus().trace().empty());
  EXPECT_TRUE(platform_.messages().empty());
}

TEST_F(Recorder, ModuleMessageIsFormattedAndTouchesNoPort) {
  EXPECT_EQ(DebugLog(DBG_INFO, "[%d] No TPM Device Detected\n ", 346), FALSE);
  EXPECT_TRUE(platform_.bus().trace().empty());
  ASSERT_EQ(platform_.messages().size(), 1u);
  EXPECT_EQ(platform_.messages()[0].text, "[346] No TPM Device Detected\r\n ");
}

struct MarkerCase {
  const char *name;
  std::string text;
  bool records;
  bool pushes;
};

void PrintTo(const MarkerCase &c, std::ostream *os) { *os << c.name; }

class Markers : public Recorder, public ::testing::WithParamInterface<MarkerCase> {};

// A push shows as the read of 0x98 before anything else.
TEST_P(Markers, DecideWhetherToRecordAndWhetherToPush) {
  const MarkerCase &c = GetParam();
  cmos_.set_byte(0x98, 1);
  EXPECT_EQ(DebugLog(DBG_INFO, "%a", c.text.c_str()), c.records ? TRUE : FALSE);
  std::vector<CmosOp> ops = Ops();
  EXPECT_EQ(!ops.empty(), c.records);
  EXPECT_EQ(!ops.empty() && ops[0] == R(0x98, 1), c.pushes);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Markers,
    ::testing::Values(
        MarkerCase{"Upper", "Peim.ENTRY(", true, false},
        MarkerCase{"Lower", "peim.entry(", true, false},
        MarkerCase{"Mixed", ".EnTrY(x", true, false},
        MarkerCase{"NoPoint", "Peim ENTRY(", false, false},
        MarkerCase{"BlankBeforeParenthesis", "Peim.ENTRY (", false, false},
        MarkerCase{"CutShort", "Peim.ENTRY", false, false},
        MarkerCase{"OtherLetter", "Peim.ENTRX(", false, false},
        MarkerCase{"PeiCore", "PEICORE.ENTRY(", true, true},
        MarkerCase{"PeiCoreMixedCase", "PeiCore.Entry([x])", true, true},
        MarkerCase{"PeiCoreWithBlank", "PEICORE .ENTRY(", true, false},
        MarkerCase{"PeiCoreUnderscore", "PEI_CORE.ENTRY(", true, false},
        // Only letters match in either case: the point and the parenthesis
        // match only themselves, not the characters 0x20 above them.
        MarkerCase{"NInPlaceOfThePoint", "PeimNENTRY(", false, false},
        MarkerCase{"HInPlaceOfTheParenthesis", "Peim.ENTRYH", false, false},
        MarkerCase{"PeiCoreNInPlaceOfThePoint", "PEICORENENTRY(x.ENTRY(", true, false},
        MarkerCase{"PeiCoreHInPlaceOfTheParenthesis", "PEICORE.ENTRYHx.ENTRY(", true, false},
        // Beyond the 254 characters the formatter keeps, a marker is not seen.
        MarkerCase{"BeyondTheCut", std::string(248, 'x') + ".ENTRY(", false, false},
        MarkerCase{"JustInside", std::string(247, 'x') + ".ENTRY(", true, false}),
    [](const ::testing::TestParamInfo<MarkerCase> &info) { return std::string(info.param.name); });

TEST_F(Recorder, FirstPeiCoreEntrySetsUpTheHistoryWithoutAPush) {
  cmos_.Fill(0xEE);
  cmos_.set_byte(0x98, 0);
  EXPECT_EQ(DebugLog(DBG_INFO, "PEICORE.ENTRY([%a])", kGuidText), TRUE);

  std::vector<CmosOp> expected = {R(0x98, 0)};
  for (uint8_t index : {0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF, 0xC0,
                        0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC,
                        0xCD, 0xCE, 0x90, 0x91}) {
    expected.push_back(W(index, 0));
  }
  ASSERT_EQ(expected.size(), 1u + 28u);
  expected.push_back(W(0x98, 1));
  for (const CmosOp &op : RowZeroWrites({0x6E, 0xE1, 0xB4, 0x83, 0xB4}, kDecember23)) {
    expected.push_back(op);
  }
  EXPECT_EQ(Ops(), expected);
  EXPECT_EQ(cmos_.byte(0x98), 1);
  EXPECT_EQ(cmos_.byte(0x99), 0);
  // The history rows keep their bytes; the count of 0 marks them empty.
  for (int row = 1; row <= 3; ++row) {
    std::array<uint8_t, 9> stale;
    stale.fill(0xEE);
    EXPECT_EQ(Row(row), stale) << "row " << row;
  }
}

TEST_F(Recorder, PushesFillThreeRowsThenDropTheOldest) {
  cmos_.set_byte(0x98, 1);
  cmos_.set_byte(0xCF, 0x5C);  // row 0's auxiliary byte travels with the row
  const char *guids[] = {"00000001-0000-0000-0000-000000000000",
                         "0000000B-0000-0000-0000-000000000000",
                         "000000C0-0000-0000-0000-000000000000",
                         "00000D00-0000-0000-0000-000000000000",
                         "0000E000-0000-0000-0000-000000000000"};
  cmos_.SetTime({.month = 1, .day = 1, .hour = 1, .minute = 1});
  DebugLog(DBG_INFO, "Peim.ENTRY([%a])", guids[0]);

  std::vector<std::array<uint8_t, 9>> row_zero_before;
  std::vector<uint8_t> counts;
  for (unsigned push = 1; push <= 4; ++push) {
    row_zero_before.push_back(Row(0));
    cmos_.SetTime({.month = 2 + push, .day = 10 + push, .hour = 20 + push, .minute = 30 + push});
    platform_.bus().ClearTrace();
    EXPECT_EQ(DebugLog(DBG_INFO, "PeiCore.Entry([%a])", guids[push]), TRUE);
    counts.push_back(cmos_.byte(0x99));
  }
  EXPECT_EQ(counts, (std::vector<uint8_t>{1, 2, 3, 3}));
  EXPECT_EQ(Row(1), row_zero_before[1]);
  EXPECT_EQ(Row(2), row_zero_before[2]);
  EXPECT_EQ(Row(3), row_zero_before[3]);
  EXPECT_EQ(Row(1)[3], 0x0B);
  EXPECT_EQ(Row(2)[3], 0xC0);
  EXPECT_EQ(Row(3)[2], 0x0D);
  EXPECT_EQ(Row(3)[5], 0x5C);

  // The last push, in full: row 2 to row 1, row 3 to row 2, row 0 to row 3,
  // each cell read then written, columns in order; the count stays 3.
  std::vector<CmosOp> ops = Ops();
  std::vector<CmosOp> expected = {R(0x98, 1), R(0x99, 3)};
  // By then rows 2 and 3 held the records from before the second and third
  // pushes, and row 0 the record of the third push's own message.
  const std::array<uint8_t, 9> sources[3] = {row_zero_before[1], row_zero_before[2],
                                             row_zero_before[3]};
  const int moves[3][2] = {{2, 1}, {3, 2}, {0, 3}};
  for (int move = 0; move < 3; ++move) {
    for (int column = 0; column < 9; ++column) {
      uint8_t value = sources[move][column];
      expected.push_back(R(kRows[moves[move][0]][column], value));
      expected.push_back(W(kRows[moves[move][1]][column], value));
    }
  }
  ASSERT_GE(ops.size(), expected.size());
  EXPECT_EQ(std::vector<CmosOp>(ops.begin(), ops.begin() + expected.size()), expected);
  EXPECT_EQ(ops.size(), expected.size() + RowZeroWrites({}, kDecember23).size());
}

TEST_F(Recorder, CountAboveThreeCountsAsFullAndStays) {
  cmos_.set_byte(0x98, 1);
  cmos_.set_byte(0x99, 7);
  DebugLog(DBG_INFO, "PEICORE.ENTRY(");
  std::vector<CmosOp> ops = Ops();
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[1], R(0x99, 7));
  EXPECT_EQ(ops[2].kind, 'R');  // straight into the row moves, no count write
  EXPECT_EQ(ops[2].index, 0xB0);
  EXPECT_EQ(cmos_.byte(0x99), 7);
}

TEST_F(Recorder, FirstBracketWithItsCloseAt37Counts) {
  EXPECT_EQ(DebugLog(DBG_INFO, "x.ENTRY([short] [%a])", kGuidText), TRUE);
  EXPECT_EQ(Ops(), RowZeroWrites({0x6E, 0xE1, 0xB4, 0x83, 0xB4}, kDecember23));
}

// A character that is not a hexadecimal digit counts as the digit decoded
// before it into the same byte; nothing is decoded before the first one, so
// the starting values (0) show.
TEST_F(Recorder, NonHexCharactersCountAsTheStartingValue) {
  EXPECT_EQ(DebugLog(DBG_INFO, "x.ENTRY([ZZE1B483-A9B8-4EAF-9AE1-3B28C5CFF36B])"), TRUE);
  EXPECT_EQ(Ops(), RowZeroWrites({0x00, 0xE1, 0xB4, 0x83, 0xB4 - 0x6E}, kDecember23));
}

// No '[' with ']' 37 positions later: no GUID bytes and a zero checksum,
// and the rest of the record as usual.
TEST_F(Recorder, EntryWithoutBracketedGuidRecordsZeroGuidBytes) {
  EXPECT_EQ(DebugLog(DBG_INFO, "x.ENTRY(no guid here)"), TRUE);
  EXPECT_EQ(Ops(), RowZeroWrites({0, 0, 0, 0, 0}, kDecember23));
}

// The ']' would be character 254, which the formatter cuts: the bracket does
// not count, and the parse reads nothing past the text.
TEST_F(Recorder, BracketClosingOutsideTheTextDoesNotCount) {
  std::string message = std::string(210, 'x') + ".ENTRY([" + kGuidText + "]";
  ASSERT_EQ(message.size(), 255u);
  EXPECT_EQ(DebugLog(DBG_INFO, "%a", message.c_str()), TRUE);
  EXPECT_EQ(Ops(), RowZeroWrites({0, 0, 0, 0, 0}, kDecember23));
}

// Hyphens are skipped after any pair, so a bracket full of them walks the
// parse past the ']' and, at the end of a 254-character message, past the
// text: those pairs decode nothing and repeat the last digit.
TEST_F(Recorder, HyphenatedBracketAtTheEndReadsNothingPastTheText) {
  const std::string bracket = "[12-34-56-78-9A-BC-DE-F0-12-34-56-78-]";
  ASSERT_EQ(bracket.size(), 38u);
  std::string message = std::string(254 - 7 - bracket.size(), 'x') + ".ENTRY(" + bracket;
  ASSERT_EQ(message.size(), 254u);
  EXPECT_EQ(DebugLog(DBG_INFO, "%a", message.c_str()), TRUE);
  unsigned sum = 0x12 + 0x34 + 0x56 + 0x78 + 0x9A + 0xBC + 0xDE + 0xF0 + 0x12 + 0x34 + 0x56 + 0x78;
  sum += 4 * 0x77;  // the four pairs past the twelfth: the last digit 7, high and low
  EXPECT_EQ(Ops(), RowZeroWrites({0x12, 0x34, 0x56, 0x78, static_cast<uint8_t>(sum)}, kDecember23));
}


// The packed time, byte for byte: column 6 the month, column 7 day x 8 plus
// hour bits 4-2, column 8 hour bits 1-0 in bits 7-6 and the minute.
struct PackedTimeCase {
  RtcTime time;
  uint8_t month;
  uint8_t day_hour;
  uint8_t hour_minute;
};

void PrintTo(const PackedTimeCase &c, std::ostream *os) {
  *os << c.time.day << "/" << c.time.month << " " << c.time.hour << ":" << c.time.minute;
}

class PackedTime : public Recorder, public ::testing::WithParamInterface<PackedTimeCase> {};

TEST_P(PackedTime, WritesTheThreeBytes) {
  const PackedTimeCase &c = GetParam();
  cmos_.SetTime(c.time);
  EXPECT_EQ(DebugLog(DBG_INFO, "x.ENTRY("), TRUE);
  EXPECT_EQ(cmos_.byte(0xA5), c.month);
  EXPECT_EQ(cmos_.byte(0xA6), c.day_hour);
  EXPECT_EQ(cmos_.byte(0xA7), c.hour_minute);
}

INSTANTIATE_TEST_SUITE_P(
    Hours, PackedTime,
    ::testing::Values(PackedTimeCase{{.month = 12, .day = 23, .hour = 14, .minute = 5}, 0x0C, 0xBB, 0x85},
                      PackedTimeCase{{.month = 1, .day = 1, .hour = 16, .minute = 0}, 0x01, 0x0C, 0x00},
                      PackedTimeCase{{.month = 12, .day = 31, .hour = 19, .minute = 45}, 0x0C, 0xFC, 0xED},
                      PackedTimeCase{{.month = 6, .day = 15, .hour = 20, .minute = 7}, 0x06, 0x7D, 0x07},
                      PackedTimeCase{{.month = 12, .day = 23, .hour = 23, .minute = 59}, 0x0C, 0xBD, 0xFB},
                      PackedTimeCase{{.month = 2, .day = 28, .hour = 0, .minute = 0}, 0x02, 0xE0, 0x00},
                      PackedTimeCase{{.month = 7, .day = 4, .hour = 3, .minute = 30}, 0x07, 0x20, 0xDE}));

// A message that begins with the bracket: the search for it starts at the
// message's first character.
TEST_F(Recorder, GuidBracketAtTheVeryStartCounts) {
  EXPECT_EQ(DebugLog(DBG_INFO, "[%a].ENTRY(", kGuidText), TRUE);
  EXPECT_EQ(cmos_.byte(0xA0), 0x6E);
  EXPECT_EQ(cmos_.byte(0xA1), 0xE1);
  EXPECT_EQ(cmos_.byte(0xA2), 0xB4);
  EXPECT_EQ(cmos_.byte(0xA3), 0x83);
  EXPECT_EQ(cmos_.byte(0xA4), 0xB4);
}

}  // namespace
