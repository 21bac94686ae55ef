// The CMOS module-entry recorder behind DebugLog, with the message text from
// the input and every RTC and CMOS read answered by it.
//
// Input: the mode, then
//   0: a format from kFormats (each takes a text with "%a", then a GUID with
//      "%g"), the text (front), the GUID's 16 bytes (front);
//   1: the format itself (front), given eight null argument slots;
//   2: a text handed straight to RecordModuleEntry, exactly as long as it is
//      (no terminator after it);
// then the port answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Diagnostics/EntryRecorderInternal.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "machine/chaos/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"
#include "facts/PlatformFacts.h"
#include "fuzz/DeviceAnswers.h"

namespace zulfuzz {
namespace {

namespace cmos = zulfacts::cmos;

constexpr size_t kMaxText = 300;
constexpr size_t kMaxRecordedText = 254;  // what DebugLog's buffer holds
constexpr size_t kNullSlots = 8;

const char *const kFormats[] = {
    "%a",
    "PEICORE.ENTRY(%a)",
    "%a.ENTRY([%g])",
    "%aPEICORE.ENTRY([%g])\n",
    "[%a]%g.ENTRY(",
    "%a PeiCore.entry([%g]",
    "%.250a.ENTRY([%g])",
    "%240a.ENTRY([%g])",
};
constexpr uint8_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

enum Mode : uint8_t { kTableFormat = 0, kInputFormat = 1, kDirect = 2 };

struct Config {
  uint8_t mode = kTableFormat;
  uint8_t format = 0;
  std::string text;
  Bytes guid;
};

Config ReadConfig(FuzzedDataProvider &input) {
  Config config;
  config.mode = input.ConsumeIntegralInRange<uint8_t>(0, 2);
  if (config.mode == kTableFormat) {
    config.format = input.ConsumeIntegralInRange<uint8_t>(0, kFormatCount - 1);
  }
  config.text = input.ConsumeRandomLengthString(kMaxText);
  if (config.mode == kTableFormat) {
    config.guid = input.ConsumeBytes<uint8_t>(16);
    config.guid.resize(16, 0);
  } else {
    // Formats and texts end at their first NUL, as DebugLog would see them.
    config.text.resize(std::strlen(config.text.c_str()));
  }
  if (config.mode == kDirect) {
    config.text.resize(std::min(config.text.size(), kMaxRecordedText));
  }
  return config;
}

void WriteConfig(SeedWriter &writer, const Config &config) {
  writer.Integral(config.mode, 0, 2);
  if (config.mode == kTableFormat) {
    writer.Integral(config.format, 0, kFormatCount - 1);
  }
  writer.String(config.text);
  if (config.mode == kTableFormat) {
    writer.ByteString(config.guid);
  }
}

// The marker test the recorder is to apply: letters match in either case,
// the point and the parenthesis only themselves.
bool ContainsMarker(const std::string &text, const std::string &marker) {
  for (size_t start = 0; start + marker.size() <= text.size(); start++) {
    bool match = true;
    for (size_t index = 0; index < marker.size() && match; index++) {
      char c = text[start + index];
      char m = marker[index];
      match = c == m || (m >= 'A' && m <= 'Z' && c == m + ('a' - 'A'));
    }
    if (match) {
      return true;
    }
  }
  return false;
}

// CMOS cells that belong to the history (and its set-up): written only when
// a "PEICORE.ENTRY(" message moves the current record there.
bool IsHistoryCell(uint8_t index) {
  if (index == cmos::kRecorderInitialised || index == cmos::kRecorderHistoryCount || index == 0xCF) {
    return true;
  }
  for (unsigned row = 1; row <= cmos::kRecorderHistoryRows; row++) {
    for (unsigned column = 0; column < cmos::kRecorderColumns; column++) {
      if (cmos::kRecorderCells[row][column] == index) {
        return true;
      }
    }
  }
  return false;
}

void CheckPorts(const std::string &text, bool recorded) {
  const std::span<const Access> accesses = ChaosMachine::Get().accesses();
  bool entry = ContainsMarker(text, ".ENTRY(");
  bool pei_core = ContainsMarker(text, "PEICORE.ENTRY(");
  ZUL_FUZZ_CHECK(recorded == entry, "recorded %d for a text with marker %d: \"%s\"", recorded,
                 entry, text.c_str());
  if (!entry) {
    ZUL_FUZZ_CHECK(accesses.empty(), "%zu accesses for a message that is no entry record",
                   accesses.size());
    return;
  }
  bool current_row_written[cmos::kRecorderColumns] = {};
  for (size_t index = 0; index < accesses.size(); index++) {
    const Access &access = accesses[index];
    ZUL_FUZZ_CHECK(access.kind == AccessKind::kPortIn || access.kind == AccessKind::kPortOut,
                   "MMIO access%s", RecentAccesses(index, 4).c_str());
    bool out = access.kind == AccessKind::kPortOut;
    const Access *next = index + 1 < accesses.size() ? &accesses[index + 1] : nullptr;
    const Access *previous = index > 0 ? &accesses[index - 1] : nullptr;
    switch (access.address) {
      case cmos::kRtcIndexPort:
        // Only the month, day, hour and minute registers, each read at once.
        ZUL_FUZZ_CHECK(out && (access.value == cmos::kMonth || access.value == cmos::kDayOfMonth ||
                               access.value == cmos::kHours || access.value == cmos::kMinutes) &&
                           next != nullptr && next->address == cmos::kRtcDataPort,
                       "RTC index%s", RecentAccesses(index + 1, 4).c_str());
        break;
      case cmos::kRtcDataPort:
        ZUL_FUZZ_CHECK(!out && previous != nullptr && previous->address == cmos::kRtcIndexPort,
                       "RTC data%s", RecentAccesses(index, 4).c_str());
        break;
      case cmos::kExtendedIndexPort:
        // Only the recorder's cells, 0x90-0xFF of the upper bank.
        ZUL_FUZZ_CHECK(out && access.value >= cmos::kRecorderFirstCell && next != nullptr &&
                           next->address == cmos::kExtendedDataPort,
                       "CMOS index%s", RecentAccesses(index + 1, 4).c_str());
        if (next->kind == AccessKind::kPortOut) {
          uint8_t cell = static_cast<uint8_t>(access.value);
          ZUL_FUZZ_CHECK(pei_core || !IsHistoryCell(cell),
                         "history cell 0x%02x written without a PEI core entry", cell);
          for (unsigned column = 0; column < cmos::kRecorderColumns; column++) {
            current_row_written[column] |= cmos::kRecorderCells[0][column] == cell;
          }
        }
        break;
      case cmos::kExtendedDataPort:
        ZUL_FUZZ_CHECK(previous != nullptr && previous->address == cmos::kExtendedIndexPort,
                       "CMOS data%s", RecentAccesses(index, 4).c_str());
        break;
      default:
        ZUL_FUZZ_CHECK(false, "port outside the RTC and CMOS%s", RecentAccesses(index, 4).c_str());
    }
  }
  // The record itself: GUID bytes, checksum and time of the current row.
  for (unsigned column = 0; column < cmos::kRecorderColumns; column++) {
    ZUL_FUZZ_CHECK(current_row_written[column] || column == 5, "column %u not recorded", column);
  }
}

void RunRecorder(const Config &config, AnswerSource &answers) {
  ChaosMachine &machine = ChaosMachine::Get();
  machine.Begin(&answers);
  if (config.mode == kDirect) {
    // Exactly as long as the text: ASan sees a read past its end.
    std::unique_ptr<char[]> text(new char[std::max<size_t>(config.text.size(), 1)]);
    std::memcpy(text.get(), config.text.data(), config.text.size());
    bool recorded = RecordModuleEntry(text.get(), config.text.size()) != 0;
    CheckPorts(config.text, recorded);
    return;
  }
  std::unique_ptr<char[]> text(new char[config.text.size() + 1]);
  std::memcpy(text.get(), config.text.c_str(), config.text.size() + 1);
  std::unique_ptr<uint8_t[]> guid(new uint8_t[16]);
  std::unique_ptr<UINT64[]> slots;
  FORMAT_ARGUMENTS arguments;
  const char *format = nullptr;
  if (config.mode == kTableFormat) {
    std::copy(config.guid.begin(), config.guid.end(), guid.get());
    slots.reset(new UINT64[2]{AddressOf(text.get()), AddressOf(guid.get())});
    arguments = {slots.get(), 2, 0};
    format = kFormats[config.format];
  } else {
    slots.reset(new UINT64[kNullSlots]());
    arguments = {slots.get(), kNullSlots, 0};
    format = text.get();
  }
  bool recorded = DebugLogArguments(DBG_INFO, format, &arguments) != 0;
  ZUL_FUZZ_CHECK(machine.tap().size() == 1, "%zu messages tapped", machine.tap().size());
  const std::string &message = machine.tap().front().text;
  ZUL_FUZZ_CHECK(message.size() <= kMaxRecordedText, "a message of %zu characters",
                 message.size());
  CheckPorts(message, recorded);
}

}  // namespace

void MakeSeeds() {
  const Bytes skip_guid = {0x83, 0xB4, 0xE1, 0x6E, 0xB8, 0xA9, 0xAF, 0x4E,
                           0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B};
  struct Seed {
    const char *name;
    Config config;
  };
  const Seed seeds[] = {
      {"plain-message", {kTableFormat, 0, "[346] No TPM Device Detected\n ", {}}},
      {"module-entry", {kTableFormat, 2, "TxtTcgPeim", skip_guid}},
      {"pei-core-entry", {kTableFormat, 3, "", skip_guid}},
      {"entry-cut-off", {kTableFormat, 6, std::string(250, 'x'), skip_guid}},
      {"format-from-input", {kInputFormat, 0, "DxeCore.Entry([6ee1b483-a9b8-4eaf-9ae1-3b28c5cff36b]) %a %d", {}}},
      {"direct-bracket-outside", {kDirect, 0, "PEICORE.ENTRY([6EE1B483-A9B8-4EAF-9AE1-3B28C5CFF36B", {}}},
      {"direct-no-guid", {kDirect, 0, "x.entry(", {}}},
      {"direct-hyphens-to-the-end", {kDirect, 0, "x.ENTRY([" + std::string(36, '-') + "]", {}}},
  };
  for (const Seed &seed : seeds) {
    Config config = seed.config;
    config.guid.resize(config.mode == kTableFormat ? 16 : 0, 0);
    DeviceAnswers model;
    model.cmos().SetTime({.year = 2024, .month = 12, .day = 23, .hour = 14, .minute = 5});
    RecordingAnswers answers(model);
    RunRecorder(config, answers);
    SeedWriter writer;
    WriteConfig(writer, config);
    answers.AppendTo(writer);
    WriteSeed(seed.name, writer.Finish());
  }
}

void FuzzOne(FuzzedDataProvider &input) {
  Config config = ReadConfig(input);
  FuzzInputAnswers answers(input, FixedAnswers{});
  RunRecorder(config, answers);
}

}  // namespace zulfuzz
