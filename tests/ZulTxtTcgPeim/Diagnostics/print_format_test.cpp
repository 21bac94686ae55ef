// The print formatting engine: one table of (format, arguments, capacity) ->
// text, each case run in a buffer with guard bytes behind the capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Diagnostics/PrintFormatInternal.h"

namespace {

uint64_t Addr(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

constexpr uint64_t kAllOnes = ~0ULL;
constexpr uint64_t kMostNegative = 0x8000000000000000ULL;
constexpr char kGuard = static_cast<char>(0xA5);

const char kSuccess[] = "Success";
const char16_t kWide[] = u"Hi\u0141";  // the last character's low byte is 'A'
// Stored one byte in so that the engine's reads are unaligned.
const uint8_t kGuardedGuid[17] = {0x00, 0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41,
                                  0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4};
const uint8_t *const kGuid = &kGuardedGuid[1];
const char kGuidText[] = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4";
const EFI_TIME kTime = {1949, 7, 4, 13, 5, 59, 0, 123, -60, 1, 0};

struct FormatCase {
  const char *name;
  std::string format;
  std::vector<UINT64> args;
  std::string text;
  uint64_t capacity = 512;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

struct Result {
  uint64_t count;
  std::vector<char> buffer;  // capacity bytes, then guard bytes
};

Result Format(const std::string &format, const std::vector<UINT64> &args, uint64_t capacity) {
  Result result{0, std::vector<char>(capacity + 16, kGuard)};
  FORMAT_ARGUMENTS list = {args.data(), args.size(), 0};
  result.count = FormatToBuffer(result.buffer.data(), capacity, format.c_str(), &list);
  return result;
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// The text, the count, the terminator right after the text, and nothing
// written after the terminator: not in the capacity, not past it.
TEST_P(FormatTable, WritesTheTextAndNothingElse) {
  const FormatCase &c = GetParam();
  Result r = Format(c.format, c.args, c.capacity);
  ASSERT_LT(r.count, c.capacity);
  EXPECT_EQ(std::string(r.buffer.data(), r.count), c.text);
  EXPECT_EQ(r.count, c.text.size());
  EXPECT_EQ(r.buffer[r.count], '\0');
  for (size_t i = r.count + 1; i < r.buffer.size(); ++i) {
    ASSERT_EQ(r.buffer[i], kGuard) << "byte " << i << " written";
  }
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

INSTANTIATE_TEST_SUITE_P(
    Engine, FormatTable,
    ::testing::Values(
        FormatCase{"Empty", "", {}, ""},
        // Line ends.
        FormatCase{"LineFeed", "a\nb", {}, "a\r\nb"},
        FormatCase{"LineFeedCarriageReturn", "a\n\rb", {}, "a\r\nb"},
        FormatCase{"CarriageReturnLineFeed", "a\r\nb", {}, "a\r\nb"},
        FormatCase{"LoneCarriageReturn", "a\rb", {}, "a\rb"},
        FormatCase{"TwoCarriageReturns", "a\r\rb", {}, "a\r\rb"},
        FormatCase{"TwoLineFeeds", "\n\n", {}, "\r\n\r\n"},
        FormatCase{"LineFeedAsConversionWithWidth", "%5\n", {}, "   \r\n"},
        FormatCase{"LineFeedAsConversionTakesTheCarriageReturn", "%\n\rx", {}, "\r\nx"},
        FormatCase{"CarriageReturnAsConversion", "%\rx%\r\ny", {}, "\rx\r\ny"},
        // Decimal.
        FormatCase{"Decimal", "%d", {42}, "42"},
        FormatCase{"DecimalNegative", "%d", {FormatSlot(-42)}, "-42"},
        FormatCase{"DecimalLow32BitsSignExtended", "%d", {0xFFFFFFFF}, "-1"},
        FormatCase{"DecimalIgnoresTheUpperHalf", "%d", {0x1'00000005}, "5"},
        FormatCase{"Unsigned32", "%u", {0xFFFFFFFF}, "4294967295"},
        FormatCase{"UnsignedDropsPlus", "%+u", {7}, "7"},
        FormatCase{"Unsigned64", "%lu", {kAllOnes}, "18446744073709551615"},
        FormatCase{"MostNegative64", "%ld", {kMostNegative}, "-9223372036854775808"},
        FormatCase{"Space", "% d", {5}, " 5"},
        FormatCase{"PlusWinsOverSpace", "% +d", {5}, "+5"},
        // Hexadecimal and pointers.
        FormatCase{"Hex", "%x", {255}, "FF"},
        FormatCase{"HexWidth", "%8x", {255}, "      FF"},
        FormatCase{"HexUpperZeroFills", "%8X", {255}, "000000FF"},
        FormatCase{"HexZeroFlag", "%08x", {255}, "000000FF"},
        FormatCase{"HexLeft", "%-8X", {255}, "FF      "},
        FormatCase{"HexPlus", "%+x", {255}, "+FF"},
        FormatCase{"Hex64", "%lx", {kAllOnes}, "FFFFFFFFFFFFFFFF"},
        FormatCase{"HexNegative32IsCut", "%x", {FormatSlot(-1)}, "FFFFFFFF"},
        FormatCase{"Pointer", "%p", {31}, "1F"},
        FormatCase{"PointerWidth", "%16p", {31}, "000000000000001F"},
        FormatCase{"PointerDropsPlus", "%+p", {5}, "5"},
        FormatCase{"Pointer64", "%p", {0xFED4000000000001ULL}, "FED4000000000001"},
        // Width, precision, flags.
        FormatCase{"WidthNegative", "%5d", {FormatSlot(-42)}, "  -42"},
        FormatCase{"ZeroFillAfterSign", "%05d", {FormatSlot(-42)}, "-0042"},
        FormatCase{"LeftBeatsZero", "%-05d", {42}, "42   "},
        FormatCase{"PlusWidth", "%+5d", {42}, "  +42"},
        FormatCase{"PlusPrecision", "%+.5d", {42}, "+00042"},
        FormatCase{"WidthAndPrecision", "%8.5d", {42}, "   00042"},
        FormatCase{"PrecisionStopsZeroFill", "%08.3x", {255}, "     0FF"},
        FormatCase{"LaterWidthReplaces", "%3*d", {6, 42}, "    42"},
        // Grouping.
        FormatCase{"GroupNegative", "%,d", {FormatSlot(-1200000)}, "-1,200,000"},
        FormatCase{"GroupFour", "%,d", {1949}, "1,949"},
        FormatCase{"GroupThree", "%,d", {123}, "123"},
        FormatCase{"GroupZero", "%,d", {0}, "0"},
        FormatCase{"GroupNoZeroFill", "%,010d", {1200000}, " 1,200,000"},
        FormatCase{"GroupResetsPrecision", "%,.6d", {42}, "42"},
        FormatCase{"Group64", "%,lu", {kAllOnes}, "18,446,744,073,709,551,615"},
        FormatCase{"GroupNotInHex", "%,x", {0xFED40000}, "FED40000"},
        // Zero with precision 0.
        FormatCase{"PrecisionZeroOfZero", "[%.0d]", {0}, "[]"},
        FormatCase{"WidthPrecisionZeroOfZero", "%5.0d", {0}, "     "},
        FormatCase{"ZeroWidthOfZero", "%0d", {0}, "0"},
        FormatCase{"DotAloneOfZero", "%.d", {0}, "0"},
        FormatCase{"PlusPrecisionZeroOfZero", "%+.0d", {0}, "+"},
        // "*" takes one slot.
        FormatCase{"StarWidth", "%*d", {6, 42}, "    42"},
        FormatCase{"StarPrecision", "%.*d", {4, 42}, "0042"},
        FormatCase{"StarBoth", "%-*.*d|", {6, 3, 7}, "007   |"},
        // A width no buffer can hold fills to the end of the capacity.
        FormatCase{"HugeWidthFillsToTheEnd", "%*d", {kAllOnes, 7}, Spaces(7), 8},
        FormatCase{"HugePrecisionFillsToTheEnd", "%.*d", {kAllOnes - 1, 7}, "0000000", 8},
        // Strings.
        FormatCase{"StringPrecision", "%.3a", {Addr(kSuccess)}, "Suc"},
        FormatCase{"StringDotAlone", "%.a", {Addr(kSuccess)}, "S"},
        FormatCase{"StringLongPrecisionPads", "%.10a", {Addr(kSuccess)}, "   Success"},
        FormatCase{"StringLeftPadsBothWays", "%-12.10a", {Addr(kSuccess)}, "   Success  "},
        FormatCase{"StringNarrowWidth", "%2a", {Addr(kSuccess)}, "Success"},
        FormatCase{"StringNoZeroFill", "%010a", {Addr(kSuccess)}, "   Success"},
        FormatCase{"StringNull", "%a", {0}, "<null string>"},
        FormatCase{"WideStringNull", "%s", {0}, "<null string>"},
        FormatCase{"StringNullPrecision", "%.5a", {0}, "<null"},
        FormatCase{"WideString", "%s", {Addr(kWide)}, "HiA"},
        FormatCase{"WideStringUpper", "%S", {Addr(kWide)}, "HiA"},
        FormatCase{"WideStringPrecision", "%.2s", {Addr(kWide)}, "Hi"},
        // Characters.
        FormatCase{"Character", "%c", {65}, "A"},
        FormatCase{"CharacterZeroIsASpace", "%c", {0}, " "},
        FormatCase{"CharacterPrecisionZero", "[%.0c]", {65}, "[]"},
        FormatCase{"CharacterWidth", "%3c", {65}, "  A"},
        FormatCase{"CharacterLow8Bits", "%c", {0x0141}, "A"},
        // Percent, unknown conversions, a format ending inside an item.
        FormatCase{"Percent", "%%", {}, "%"},
        FormatCase{"PercentWidth", "%5%", {}, "    %"},
        FormatCase{"PercentPrecisionZero", "[%.0%]", {}, "[]"},
        FormatCase{"UnknownTakesNoArgument", "%i%d", {7}, "i7"},
        FormatCase{"UnknownQ", "%q%d", {7}, "q7"},
        FormatCase{"LengthModifierH", "%hd%d", {7}, "hd7"},
        FormatCase{"UnknownKeepsItsWidth", "%3i", {}, "  i"},
        FormatCase{"EndsAfterPercent", "abc%", {}, "abc"},
        FormatCase{"EndsAfterWidth", "abc%5", {}, "abc     "},
        FormatCase{"EndsAfterLeftWidth", "abc%-3", {}, "abc   "},
        // GUID and time.
        FormatCase{"GuidNull", "%g", {0}, "<null guid>"},
        FormatCase{"Guid", "%g", {Addr(kGuid)}, kGuidText},
        FormatCase{"GuidPrecision", "%.8g", {Addr(kGuid)}, "2AB86EF5"},
        FormatCase{"GuidWidth", "%40g", {Addr(kGuid)}, Spaces(4) + kGuidText},
        FormatCase{"Time", "%t", {Addr(&kTime)}, "07/04/1949  13:05"},
        FormatCase{"TimeNull", "%t", {0}, "<null time>"},
        // Status codes.
        FormatCase{"StatusSuccess", "%r", {EFI_SUCCESS}, "Success"},
        FormatCase{"StatusWarning4", "%r", {4}, "Warning Buffer Too Small"},
        FormatCase{"StatusWarning7", "%r", {7}, "Warning Reset Required"},
        FormatCase{"StatusWarningUnnamed", "%r", {8}, "00000008"},
        FormatCase{"StatusFirstError", "%r", {EFI_LOAD_ERROR}, "Load Error"},
        FormatCase{"StatusDeviceError", "%r", {EFI_DEVICE_ERROR}, "Device Error"},
        FormatCase{"StatusNotFound", "%r", {EFI_NOT_FOUND}, "Not Found"},
        FormatCase{"StatusLastError", "%r", {EncodeError(35)}, "HTTP Error"},
        FormatCase{"StatusErrorUnnamed", "%r", {EncodeError(36)}, "00000024"},
        FormatCase{"StatusWarning36", "%r", {36}, "00000024"},
        FormatCase{"StatusBit63Alone", "%r", {EFI_MAX_BIT}, "00000000"},
        FormatCase{"StatusWidth", "%20r", {EFI_DEVICE_ERROR}, Spaces(8) + "Device Error"},
        FormatCase{"StatusPrecision", "%.3r", {EFI_DEVICE_ERROR}, "Dev"},
        // Arguments the caller did not pass read as 0.
        FormatCase{"MissingArguments", "%d %a %g %*d|", {}, "0 <null string> <null guid> 0|"},
        // Capacity.
        FormatCase{"CapacityFour", "abcdef", {}, "abc", 4},
        FormatCase{"CapacitySixCutsTheField", "ab%5d", {1}, "ab   ", 6},
        FormatCase{"CapacityOne", "abc", {}, "", 1},
        FormatCase{"CapacityCutsALineEnd", "a\nb", {}, "a\r", 3},
        FormatCase{"CapacityCutsAGuid", "%g", {Addr(kGuid)}, "2AB86EF5-", 10},
        FormatCase{"CapacityCutsGroupedDigits", "%,d", {1200000}, "1,2", 4},
        // Literal runs: a '%' or line end at any place in a run of eight, bytes
        // that differ from them only in bit 7, and a cut inside a long run.
        FormatCase{"RunSpecialAtSeven", "abcdefg%dhijklmnop", {5}, "abcdefg5hijklmnop"},
        FormatCase{"RunSpecialAtEight", "abcdefgh%dijklmnop", {5}, "abcdefgh5ijklmnop"},
        FormatCase{"RunLineEndAtNine", "abcdefghi\njklmnopq", {}, "abcdefghi\r\njklmnopq"},
        FormatCase{"RunCarriageReturnAtOne", "a\rbcdefghijklmnop", {}, "a\rbcdefghijklmnop"},
        FormatCase{"RunHighBytes", "\xA5\x8A\x8D\xC3\xA9\xFF\x80\x01\xA5\x8A%d",
                   {5}, "\xA5\x8A\x8D\xC3\xA9\xFF\x80\x01\xA5\x8A" "5"},
        FormatCase{"RunCutAfterAWord", std::string(20, 'a'), {}, std::string(11, 'a'), 12},
        FormatCase{"RunCutAtAWord", std::string(20, 'a'), {}, std::string(8, 'a'), 9},
        // The module's own messages.
        FormatCase{"ModuleNoTpm", "[%d] No TPM Device Detected\n ", {346},
                   "[346] No TPM Device Detected\r\n "},
        FormatCase{"ModuleAccess", "TPM Valid Status is not set!! TPM.ACCESS=%x\n", {0x01},
                   "TPM Valid Status is not set!! TPM.ACCESS=1\r\n"},
        FormatCase{"ModuleTransportFailure", "TPM TIS communication Failed - %r\n",
                   {EFI_TIMEOUT}, "TPM TIS communication Failed - Time out\r\n"},
        FormatCase{"ModuleDumpByte", " %02x", {0x0A}, " 0A"}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(FormatToBuffer, RejectedCallsWriteNothing) {
  std::vector<char> buffer(64, kGuard);
  const std::vector<char> untouched = buffer;
  FORMAT_ARGUMENTS none = {nullptr, 0, 0};
  EXPECT_EQ(FormatToBuffer(buffer.data(), 64, nullptr, &none), 0u);
  EXPECT_EQ(FormatToBuffer(nullptr, 64, "abc", &none), 0u);
  EXPECT_EQ(FormatToBuffer(buffer.data(), 0, "abc", &none), 0u);
  EXPECT_EQ(FormatToBuffer(buffer.data(), 1'000'001, "abc", &none), 0u);
  EXPECT_EQ(buffer, untouched);
}

TEST(FormatToBuffer, AcceptsACapacityOfOneMillionAndFillsNoFurther) {
  std::vector<UINT64> args = {2'000'000, 'x'};
  Result r = Format("%*c", args, 1'000'000);
  EXPECT_EQ(r.count, 999'999u);
  // The field's spaces fill the capacity; its character never fits.
  EXPECT_EQ(r.buffer[0], ' ');
  EXPECT_EQ(r.buffer[999'998], ' ');
  EXPECT_EQ(r.buffer[999'999], '\0');
  EXPECT_EQ(r.buffer[1'000'000], kGuard);
}

TEST(FormatToBuffer, FormatOfOneMillionCharactersIsTheLongestAccepted) {
  std::string format(1'000'000, 'f');
  Result accepted = Format(format, {}, 16);
  EXPECT_EQ(accepted.count, 15u);
  EXPECT_EQ(std::string(accepted.buffer.data(), 15), std::string(15, 'f'));

  format.push_back('f');
  Result rejected = Format(format, {}, 16);
  EXPECT_EQ(rejected.count, 0u);
  EXPECT_EQ(rejected.buffer[0], kGuard);
}

TEST(FormatToBuffer, ConsumesOneSlotPerConversionAndPerStar) {
  const std::vector<UINT64> args = {1, 2, Addr(kSuccess), Addr(kGuid), 3, 4, 5, 6, 7};
  FORMAT_ARGUMENTS list = {args.data(), args.size(), 0};
  char buffer[128];
  FormatToBuffer(buffer, sizeof(buffer), "%*d%a%g%.*x%i%%%c\n", &list);
  EXPECT_STREQ(buffer, "2Success2AB86EF5-ECB5-4134-B556-3854CA1FE1B4004i%\x05\r\n");
  EXPECT_EQ(list.Next, 7u);
}

TEST(FormatToAsciiBuffer, CutsA300CharacterMessageAt254) {
  const std::string message(300, 'm');
  std::vector<char> buffer(300, kGuard);
  FORMAT_ARGUMENTS none = {nullptr, 0, 0};
  EXPECT_EQ(FormatToAsciiBuffer(buffer.data(), message.c_str(), &none), 254u);
  EXPECT_EQ(std::string(buffer.data(), 254), message.substr(0, 254));
  EXPECT_EQ(buffer[254], '\0');
  EXPECT_EQ(buffer[255], kGuard);
}

TEST(FillCharacters, WritesTheLowByteAndStopsAtTheEnd) {
  char buffer[8];
  std::memset(buffer, '.', sizeof(buffer));
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, 0, 'a'), buffer);
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, -3, 'a'), buffer);
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, 10, 0x0162), buffer + 4);
  EXPECT_EQ(std::string(buffer, 8), "bbbb....");
}

TEST(ValueToReversedDigits, LeastSignificantFirstAfterAZeroByte) {
  char buffer[FORMAT_VALUE_BUFFER_SIZE];
  char *last = ValueToReversedDigits(buffer, 0x1F, 16);
  EXPECT_EQ(last, buffer + 2);
  EXPECT_EQ(std::string(buffer, 3), std::string("\0F1", 3));
  last = ValueToReversedDigits(buffer, 0, 10);
  EXPECT_EQ(last, buffer + 1);
  EXPECT_EQ(buffer[1], '0');
  last = ValueToReversedDigits(buffer, kAllOnes, 10);
  EXPECT_EQ(last - buffer, 20);
}

TEST(BoundedAsciiLength, ReadsNoMoreThanOneMillionAndOneCharacters) {
  EXPECT_EQ(BoundedAsciiLength(nullptr), 0u);
  EXPECT_EQ(BoundedAsciiLength("abc"), 3u);
  std::vector<char> exact(1'000'001, 'a');
  exact.back() = '\0';
  EXPECT_EQ(BoundedAsciiLength(exact.data()), 1'000'000u);
  // No terminator anywhere: the sanitizer would report a read past the vector.
  std::vector<char> unterminated(1'000'001, 'a');
  EXPECT_EQ(BoundedAsciiLength(unterminated.data()), 1'000'001u);
}

}  // namespace
