// The print formatting engine: one table of (format, arguments, capacity) ->
// text, each case run in a buffer with guard bytes behind the capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Diagnostics/PrintFormatInternal.h"

namespace {

// A slot holds every argument as a 64-bit value, pointers included. A table row keeps only this
// number, so whatever it points to must outlive the run; the texts, GUID and time below have
// static storage for that reason.
uint64_t Addr(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

// Serves three purposes: the largest unsigned 64-bit value, -1 when a conversion reads the slot as
// signed, and a width or precision far beyond any buffer.
constexpr uint64_t kAllOnes = ~0ULL;
// "%r" takes a status in its 64-bit form on every build: bit 63 the error bit.
constexpr uint64_t kErrorSlot = 0x8000000000000000ULL;
// The same bits as kErrorSlot, here read as the number -2^63. Its magnitude, 9223372036854775808,
// has no positive signed 64-bit form, so printing it checks that the engine copes with negating
// this value.
constexpr uint64_t kMostNegative = 0x8000000000000000ULL;
// Fills a buffer before each call, so that a byte which differs afterwards must have been written.
// The cast makes it compare equal to a buffer element whether char is signed or unsigned. One case
// prints this same byte in its text, which does no harm because the guard check starts after the
// terminator.
constexpr char kGuard = static_cast<char>(0xA5);

// Seven characters long, which the string cases count on: precision 3 cuts it to "Suc", precision
// 9 puts two spaces before it, and width 2 leaves it whole, since a width never cuts.
const char kSuccess[] = "Success";
const char16_t kWide[] = u"Hi\u0141";  // the last character's low byte is 'A'
const char16_t kWideLowZero[] = u"\u0100A";  // a character whose low byte is 0
const char kEmpty[] = "";
// Stored one byte in so that the engine's reads are unaligned.
const uint8_t kGuardedGuid[17] = {0x00, 0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41,
                                  0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4};
// Compared with kGuidText below, this shows the mixed byte order of a GUID: the first three fields
// are little-endian in memory, while the last eight bytes print in the order they are stored.
const uint8_t *const kGuid = &kGuardedGuid[1];
// Has 36 characters, so a width of 40 puts four spaces before it and a width of 8 adds nothing.
const char kGuidText[] = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4";
// The expected text is "07/04/1949  13:05", which has month, day, year, hour and minute. The
// seconds, nanoseconds, time zone and daylight fields are non-zero so that any of them slipping
// into the text would show.
const EFI_TIME kTime = {1949, 7, 4, 13, 5, 59, 0, 123, -60, 1, 0};

// One row of the table. The expected text is a std::string because some rows expect a zero byte
// inside it, where a C string would end. The format reaches the engine through c_str(), so a zero
// byte in it would end the format.
struct FormatCase {
  const char *name;
  std::string format;
  std::vector<UINT64> args;
  std::string text;
  // Counts the terminator: a capacity of 4 leaves room for "abc" only. The default is longer than
  // the text of any row that leaves it alone, so a cut is tested only where a row gives a smaller
  // capacity.
  uint64_t capacity = 512;
};

// GoogleTest finds this overload through the argument's type and uses it when it describes a row,
// which then appears by its name instead of a dump of the struct's bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

// What one call left behind. The count is the engine's return value and excludes the terminator;
// the buffer is kept whole so that a test can also look at the bytes behind the text.
struct Result {
  uint64_t count;
  std::vector<char> buffer;  // capacity bytes, then guard bytes
};

// The slots live in an array exactly as long as the arguments given, so that
// ASan reports any read of a slot that was not passed.
Result Format(const std::string &format, const std::vector<UINT64> &args, uint64_t capacity) {
  // The guard value fills the capacity as well as the 16 bytes behind it. A stray write after the
  // terminator therefore shows even when it stays inside the capacity the engine was allowed to
  // use.
  Result result{0, std::vector<char>(capacity + 16, kGuard)};
  // For a row without arguments this is a zero-length allocation: the pointer is not null, but
  // there is no slot behind it that may be read.
  std::unique_ptr<UINT64[]> slots(new UINT64[args.size()]);
  std::copy(args.begin(), args.end(), slots.get());
  // The last field is Next, the index of the slot to take next. It starts at 0, and the engine
  // advances it in this object, which is why the list is passed by address and can be examined
  // after the call.
  FORMAT_ARGUMENTS list = {slots.get(), args.size(), 0};
  result.count = FormatToBuffer(result.buffer.data(), capacity, format.c_str(), &list);
  // An argument that is missing reads as 0 without moving Next past the end. For "%d %a %g %*d|"
  // with no arguments, Count is 0, so Next must still be 0 after five requests for a slot.
  EXPECT_LE(list.Next, list.Count);
  return result;
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// The text, the count, the terminator right after the text, and nothing
// written after the terminator: not in the capacity, not past it.
TEST_P(FormatTable, WritesTheTextAndNothingElse) {
  const FormatCase &c = GetParam();
  Result r = Format(c.format, c.args, c.capacity);
  // This has to end the test when it fails, because the lines below use the count as an index: a
  // count equal to the capacity would already point at a guard byte, and a larger one could leave
  // the buffer.
  ASSERT_LT(r.count, c.capacity);
  // Built from the count rather than up to the first zero byte, so that rows whose text contains a
  // zero byte are compared in full.
  EXPECT_EQ(std::string(r.buffer.data(), r.count), c.text);
  EXPECT_EQ(r.count, c.text.size());
  EXPECT_EQ(r.buffer[r.count], '\0');
  // Starts one past the terminator and runs to the end of the 16 extra bytes. The assertion inside
  // stops at the first stray byte, so a long overrun gives one report and not hundreds.
  for (size_t i = r.count + 1; i < r.buffer.size(); ++i) {
    ASSERT_EQ(r.buffer[i], kGuard) << "byte " << i << " written";
  }
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

// Each row gives a name, format, arguments, expected text and, where it matters, a capacity. The
// lambda at the end turns the name into the test's name, so names must be unique and hold only
// letters, digits or underscores. Precision acts before width: "%-12.10a" of "Success" first gains
// three spaces on the left to reach 10, then two on the right to reach 12. "%08.3x" of 255 becomes
// "0FF" and is then padded with five spaces, because a precision turns zero fill off.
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
        // Every digit of a width or precision counts, 9 as much as 1 to 8.
        FormatCase{"WidthNine", "%9d", {42}, "       42"},
        FormatCase{"WidthNineteen", "%19x", {255}, "                 FF"},
        FormatCase{"WidthNinetyNine", "[%99d]", {1}, std::string("[").append(98, ' ').append("1]")},
        FormatCase{"PrecisionNine", "%.9d", {42}, "000000042"},
        FormatCase{"PrecisionNineOfAString", "%.9a", {Addr(kSuccess)}, "  Success"},
        // "l" and "L" make the value 64-bit and leave every other flag.
        FormatCase{"LeftThenLong", "%-8ld", {42}, "42      "},
        FormatCase{"LeftThenBigL", "%-8Lx", {255}, "FF      "},
        FormatCase{"LongThenLeft", "%l-8d", {FormatSlot(-42)}, "-42     "},
        FormatCase{"LeftLongZero", "%-08lX", {255}, "FF      "},
        // Grouping.
        FormatCase{"GroupNegative", "%,d", {FormatSlot(-1200000)}, "-1,200,000"},
        FormatCase{"GroupFour", "%,d", {1949}, "1,949"},
        FormatCase{"GroupThree", "%,d", {123}, "123"},
        FormatCase{"GroupZero", "%,d", {0}, "0"},
        FormatCase{"GroupNoZeroFill", "%,010d", {1200000}, " 1,200,000"},
        FormatCase{"GroupResetsPrecision", "%,.6d", {42}, "42"},
        FormatCase{"Group64", "%,lu", {kAllOnes}, "18,446,744,073,709,551,615"},
        FormatCase{"GroupNotInHex", "%,x", {0xFED40000}, "FED40000"},
        // Separators set the precision to 1: a zero still has its digit.
        FormatCase{"GroupPrecisionZeroOfZero", "[%,.0d]", {0}, "[0]"},
        FormatCase{"GroupWidthPrecisionZeroOfZero", "%,5.0d", {0}, "    0"},
        FormatCase{"GroupLeftPrecisionZeroOfZero", "[%-,4.0d]", {0}, "[0   ]"},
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
        FormatCase{"StatusFirstError", "%r", {kErrorSlot | 1}, "Load Error"},
        FormatCase{"StatusDeviceError", "%r", {kErrorSlot | 7}, "Device Error"},
        FormatCase{"StatusNotFound", "%r", {kErrorSlot | 14}, "Not Found"},
        FormatCase{"StatusLastError", "%r", {kErrorSlot | 35}, "HTTP Error"},
        FormatCase{"StatusErrorUnnamed", "%r", {kErrorSlot | 36}, "00000024"},
        FormatCase{"StatusWarning36", "%r", {36}, "00000024"},
        FormatCase{"StatusBit63Alone", "%r", {kErrorSlot}, "00000000"},
        FormatCase{"StatusWidth", "%20r", {kErrorSlot | 7}, Spaces(8) + "Device Error"},
        FormatCase{"StatusPrecision", "%.3r", {kErrorSlot | 7}, "Dev"},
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
        // Thousands grouping when the digit count is a multiple of three.
        FormatCase{"GroupSixDigits", "%,d", {999999}, "999,999"},
        FormatCase{"GroupNineDigits", "%,d", {123456789}, "123,456,789"},
        FormatCase{"GroupSixDigitsNegative", "%,d", {FormatSlot(-999999)}, "-999,999"},
        FormatCase{"GroupTwelveDigits", "%,ld", {100000000000ULL}, "100,000,000,000"},
        FormatCase{"GroupFourDigitsRound", "%,d", {1000}, "1,000"},
        FormatCase{"GroupUnsigned32", "%,u", {0xFFFFFFFF}, "4,294,967,295"},
        FormatCase{"GroupWidthLeft", "%-,12d", {123456}, "123,456     "},
        FormatCase{"GroupWidthNegative", "%,12d", {FormatSlot(-123456)}, "    -123,456"},
        // 32 and 64 bits.
        FormatCase{"Decimal32MostNegative", "%d", {0x80000000}, "-2147483648"},
        FormatCase{"Unsigned32HighBit", "%u", {0x80000000}, "2147483648"},
        FormatCase{"Hex32HighBit", "%x", {0x80000000}, "80000000"},
        FormatCase{"Decimal64OfA32BitValue", "%ld", {0xFFFFFFFF}, "4294967295"},
        FormatCase{"Hex32IgnoresTheUpperHalf", "%x", {0xFFFFFFFF00000001ULL}, "1"},
        FormatCase{"Hex64UpperHalf", "%lX", {0xFFFFFFFF00000000ULL}, "FFFFFFFF00000000"},
        FormatCase{"ZeroFill64Negative", "%010ld", {FormatSlot(INT64{-5})}, "-000000005"},
        FormatCase{"HexZero", "%x", {0}, "0"},
        FormatCase{"HexPrecisionZeroOfZero", "[%.0x]", {0}, "[]"},
        // Prefixes.
        FormatCase{"SpaceLosesToMinus", "% d", {FormatSlot(-5)}, "-5"},
        FormatCase{"SpaceWidth", "% 5d", {42}, "   42"},
        FormatCase{"HexSpace", "% x", {255}, " FF"},
        FormatCase{"HexPlusZeroFill", "%+05x", {255}, "+00FF"},
        FormatCase{"PointerDropsSpace", "% p", {5}, "5"},
        FormatCase{"PointerDropsSpaceAndPlus", "% +p", {5}, "5"},
        FormatCase{"PointerLeft", "%-6p", {31}, "1F    "},
        FormatCase{"UnsignedKeepsSpace", "% u", {5}, " 5"},
        FormatCase{"ZeroThenStarWidth", "%0*d", {5, 42}, "00042"},
        // A prefix raises the precision by one in unsigned 64-bit arithmetic:
        // 2^64 - 1 wraps to 0, 2^64 - 2 becomes 2^64 - 1 and fills to the end.
        FormatCase{"PlusPrecisionWrapsToZero", "%+.*d", {kAllOnes, 42}, "+42"},
        FormatCase{"SpacePrecisionWrapsToZero", "% .*d", {kAllOnes, 42}, " 42"},
        FormatCase{"PlusPrecisionJustBelowWrapFills", "%+.*d", {kAllOnes - 1, 42}, "+000000", 8},
        FormatCase{"HugeWidthLeftFillsToTheEnd", "%-*d", {kAllOnes, 7}, "7      ", 8},
        FormatCase{"HugeWidthString", "%*a", {kAllOnes, Addr(kSuccess)}, Spaces(7), 8},
        FormatCase{"HugePrecisionString", "%.*a", {kAllOnes, Addr(kSuccess)}, Spaces(7), 8},
        FormatCase{"HugeWidthUnsignedStar", "%*u", {uint64_t{1} << 63, 7}, Spaces(7), 8},
        // Characters: the argument's low 16 bits are the character.
        FormatCase{"CharacterHighByteOnly", "%c", {0x4100}, std::string(1, '\0')},
        FormatCase{"CharacterAbove16BitsIgnored", "%c", {0x10041}, "A"},
        FormatCase{"CharacterZeroLow16Bits", "%c", {0x10000}, " "},
        FormatCase{"CharacterPrecision", "%.3c", {65}, "  A"},
        FormatCase{"CharacterLeft", "%-3c", {65}, "A  "},
        // Texts.
        FormatCase{"WideStringLowByteZero", "%s", {Addr(kWideLowZero)}, std::string("\0A", 2)},
        FormatCase{"WideStringWidthPrecision", "%5.3s", {Addr(kWide)}, "  HiA"},
        FormatCase{"NullStringWidth", "%15s", {0}, "  <null string>"},
        FormatCase{"NullStringPrecisionZero", "[%.0a]", {0}, "[]"},
        FormatCase{"EmptyString", "[%a]", {Addr(kEmpty)}, "[]"},
        FormatCase{"EmptyStringWidth", "%5a", {Addr(kEmpty)}, Spaces(5)},
        FormatCase{"PercentPrecision", "%.5%", {}, "    %"},
        FormatCase{"PercentZeroFlag", "%05%", {}, "    %"},
        FormatCase{"UnknownLeft", "%-3i", {}, "i  "},
        FormatCase{"HashIsNoFlag", "%#x", {}, "#x"},
        FormatCase{"LengthModifierTwice", "%lld", {kAllOnes}, "-1"},
        FormatCase{"TimeLeft", "%-20t", {Addr(&kTime)}, "07/04/1949  13:05   "},
        FormatCase{"GuidNarrowWidth", "%08g", {Addr(kGuid)}, kGuidText},
        FormatCase{"GuidNullPrecision", "%.5g", {0}, "<null"},
        // Line ends at the end of the format and as items with flags.
        FormatCase{"CarriageReturnLast", "a\r", {}, "a\r"},
        FormatCase{"CarriageReturnItemLast", "%\r", {}, "\r"},
        FormatCase{"LineFeedLast", "a\n", {}, "a\r\n"},
        FormatCase{"LineEndItemLeft", "%-3\nx", {}, "\r\n x"},
        FormatCase{"LineEndItemPrecisionZero", "[%.0\n]", {}, "[]"},
        // Status codes: only the low 32 bits are printed, only a low 63-bit
        // value of 1 to 35 (bit 63 set) or 0 to 7 (bit 63 clear) is named.
        FormatCase{"StatusErrorAbove32Bits", "%r", {0x8000000100000024ULL}, "00000024"},
        FormatCase{"StatusErrorAbove32BitsNotNamed", "%r", {0x8000000100000007ULL}, "00000007"},
        FormatCase{"StatusWarningAbove32BitsNotNamed", "%r", {0x0000000100000004ULL}, "00000004"},
        FormatCase{"StatusAllOnes", "%r", {kAllOnes}, "FFFFFFFF"},
        // Arguments: exactly as many slots as given; the ones missing read 0.
        FormatCase{"OneArgumentForTwo", "%d|%d", {7}, "7|0"},
        FormatCase{"OneArgumentForAString", "%d|%a", {7}, "7|<null string>"},
        // Capacity cuts inside a prefix and a line end.
        FormatCase{"CapacityCutsAfterThePrefix", "%+05d", {1}, "+0", 3},
        FormatCase{"CapacityCutsTheLineEnd", "\n", {}, "\r", 2},
        // The module's own messages.
        FormatCase{"ModuleNoTpm", "[%d] No TPM Device Detected\n ", {346},
                   "[346] No TPM Device Detected\r\n "},
        FormatCase{"ModuleAccess", "TPM Valid Status is not set!! TPM.ACCESS=%x\n", {0x01},
                   "TPM Valid Status is not set!! TPM.ACCESS=1\r\n"},
        FormatCase{"ModuleTransportFailure", "TPM TIS communication Failed - %r\n",
                   {StatusSlot(EFI_TIMEOUT)}, "TPM TIS communication Failed - Time out\r\n"},
        FormatCase{"ModuleDumpByte", " %02x", {0x0A}, " 0A"}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

// A status reaches "%r" in its 64-bit form: the same text on x64 and IA32.
TEST(StatusSlot, CarriesTheErrorBitAsBit63OnEveryBuild) {
  // EFI_TIMEOUT is error code 18 (0x12) and EFI_PROTOCOL_ERROR is 24 (0x18). The code stays in the
  // low bits and only the error bit must end up at bit 63, where "%r" looks for it.
  EXPECT_EQ(StatusSlot(EFI_TIMEOUT), 0x8000000000000012ULL);
  EXPECT_EQ(StatusSlot(EFI_PROTOCOL_ERROR), 0x8000000000000018ULL);
  EXPECT_EQ(StatusSlot(EFI_SUCCESS), 0ULL);
  EXPECT_EQ(StatusSlot(4), 4ULL);  // a warning keeps its value
  // These two values are errors only where a status has 32 bits. In a 64-bit status bit 31 is not
  // the error bit, so the expectations would be wrong there and must not run.
  if constexpr (sizeof(UINTN) == 4) {
    // IA32: bit 31 is the error bit; a code in the bits below stays where it is.
    EXPECT_EQ(StatusSlot(0x80000000U), 0x8000000000000000ULL);
    EXPECT_EQ(StatusSlot(0x80000100U), 0x8000000000000100ULL);
  }
}

// Covers a null format, a null buffer, a capacity of 0 and one above the limit. Each returns 0,
// which is also the count of an empty text, so the return value alone does not tell the two apart.
// The buffer does: an accepted empty format still writes its terminator, a refused call writes
// nothing.
TEST(FormatToBuffer, RejectedCallsWriteNothing) {
  std::vector<char> buffer(64, kGuard);
  const std::vector<char> untouched = buffer;
  // No slots and a count of 0. All the calls can share it, since "abc" contains no conversion that
  // would take an argument.
  FORMAT_ARGUMENTS none = {nullptr, 0, 0};
  EXPECT_EQ(FormatToBuffer(buffer.data(), 64, nullptr, &none), 0u);
  EXPECT_EQ(FormatToBuffer(nullptr, 64, "abc", &none), 0u);
  EXPECT_EQ(FormatToBuffer(buffer.data(), 0, "abc", &none), 0u);
  // The capacity named here is far larger than the 64 bytes that exist. The call works only
  // because the engine must refuse it before it writes; 1,000,001 is the first value over the
  // limit.
  EXPECT_EQ(FormatToBuffer(buffer.data(), 1'000'001, "abc", &none), 0u);
  EXPECT_EQ(buffer, untouched);
}

// Together with the refusal of 1,000,001 in the test before, this fixes the capacity limit from
// both sides.
TEST(FormatToBuffer, AcceptsACapacityOfOneMillionAndFillsNoFurther) {
  std::vector<UINT64> args = {2'000'000, 'x'};
  // The star takes 2,000,000 as the width and "%c" takes the 'x'. Right-aligned, the field would
  // need 1,999,999 spaces before its character, about twice what the capacity can hold.
  Result r = Format("%*c", args, 1'000'000);
  EXPECT_EQ(r.count, 999'999u);
  // The field's spaces fill the capacity; its character never fits.
  EXPECT_EQ(r.buffer[0], ' ');
  // The last position for text. With the terminator at index 999,999 the capacity is used up
  // exactly, and index 1,000,000 is the first guard byte.
  EXPECT_EQ(r.buffer[999'998], ' ');
  EXPECT_EQ(r.buffer[999'999], '\0');
  EXPECT_EQ(r.buffer[1'000'000], kGuard);
}

// The limit applies to the length of the format, not to the output. Both calls could write at most
// 15 characters, yet the shorter format is accepted and cut while the one that is a single
// character longer is refused outright.
TEST(FormatToBuffer, FormatOfOneMillionCharactersIsTheLongestAccepted) {
  std::string format(1'000'000, 'f');
  Result accepted = Format(format, {}, 16);
  // A capacity of 16 less the terminator.
  EXPECT_EQ(accepted.count, 15u);
  EXPECT_EQ(std::string(accepted.buffer.data(), 15), std::string(15, 'f'));

  format.push_back('f');
  Result rejected = Format(format, {}, 16);
  EXPECT_EQ(rejected.count, 0u);
  // An untouched first byte shows that the call was refused and did not just produce an empty
  // text, which would have put a terminator here.
  EXPECT_EQ(rejected.buffer[0], kGuard);
}

// Follows Next through a mix of items. "%*d" takes 1 and 2, "%a" and "%g" take one slot each,
// "%.*x" takes 3 and 4 and prints "004", and "%c" takes 5. "%i", "%%" and the line end take none,
// so seven slots are used and the values 6 and 7 remain.
TEST(FormatToBuffer, ConsumesOneSlotPerConversionAndPerStar) {
  const std::vector<UINT64> args = {1, 2, Addr(kSuccess), Addr(kGuid), 3, 4, 5, 6, 7};
  FORMAT_ARGUMENTS list = {args.data(), args.size(), 0};
  char buffer[128];
  FormatToBuffer(buffer, sizeof(buffer), "%*d%a%g%.*x%i%%%c\n", &list);
  EXPECT_STREQ(buffer, "2Success2AB86EF5-ECB5-4134-B556-3854CA1FE1B4004i%\x05\r\n");
  // Exactly 7, not just at most 9: an unknown conversion that consumed a slot would shift every
  // argument after it, and here it would also change the character printed by "%c".
  EXPECT_EQ(list.Next, 7u);
}

// This entry point is given no capacity, so the caller must supply room for the fixed limit: 254
// characters and a terminator, 255 bytes in all.
TEST(FormatToAsciiBuffer, CutsA300CharacterMessageAt254) {
  const std::string message(300, 'm');
  // Larger than the 255 bytes needed, so that a write beyond the limit lands in memory the test
  // owns and can be seen at index 255.
  std::vector<char> buffer(300, kGuard);
  FORMAT_ARGUMENTS none = {nullptr, 0, 0};
  EXPECT_EQ(FormatToAsciiBuffer(buffer.data(), message.c_str(), &none), 254u);
  EXPECT_EQ(std::string(buffer.data(), 254), message.substr(0, 254));
  EXPECT_EQ(buffer[254], '\0');
  EXPECT_EQ(buffer[255], kGuard);
}

// The arguments are the position, the end, a count and a character, and the result is the position
// after the last byte written. The end passed is the middle of the array, which leaves four dots
// behind it to reveal an overrun.
TEST(FillCharacters, WritesTheLowByteAndStopsAtTheEnd) {
  char buffer[8];
  std::memset(buffer, '.', sizeof(buffer));
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, 0, 'a'), buffer);
  // The count is signed, and a negative one behaves like 0. Callers can thus pass a width minus a
  // length without first checking which is larger.
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, -3, 'a'), buffer);
  // Ten are asked for but only four fit, so the result is the end itself. Only the low byte of
  // 0x0162 is stored, 0x62, which is 'b'.
  EXPECT_EQ(FillCharacters(buffer, buffer + 4, 10, 0x0162), buffer + 4);
  EXPECT_EQ(std::string(buffer, 8), "bbbb....");
}

// The digits start at index 1, behind a zero byte at index 0, and the result points at the most
// significant digit. Walking back from there gives the digits in printing order, and the zero byte
// marks where to stop.
TEST(ValueToReversedDigits, LeastSignificantFirstAfterAZeroByte) {
  char buffer[FORMAT_VALUE_BUFFER_SIZE];
  char *last = ValueToReversedDigits(buffer, 0x1F, 16);
  EXPECT_EQ(last, buffer + 2);
  // 0x1F is stored as 'F' and then '1'. The explicit length of 3 is needed because the string
  // begins with a zero byte and would otherwise be empty.
  EXPECT_EQ(std::string(buffer, 3), std::string("\0F1", 3));
  // Zero still produces one digit. The function knows no precision, so the empty text that "%.0d"
  // gives for zero is not decided here.
  last = ValueToReversedDigits(buffer, 0, 10);
  EXPECT_EQ(last, buffer + 1);
  EXPECT_EQ(buffer[1], '0');
  // The largest value, 18446744073709551615, has 20 decimal digits. With the zero byte in front,
  // decimal output therefore needs a buffer of at least 21 bytes.
  last = ValueToReversedDigits(buffer, kAllOnes, 10);
  EXPECT_EQ(last - buffer, 20);
}

// Each string lives in an allocation exactly as long as it (terminator
// included, when it has one): ASan reports any read past it.
struct LengthCase {
  size_t characters;  // before the terminator
  // When false, nothing in the allocation stops the count, so the row must have at least as many
  // characters as the function may read: 1,000,001.
  bool terminated;
  UINTN length;
};

class BoundedLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(BoundedLength, CountsUpToTheTerminatorOrOneMillionAndOne) {
  const LengthCase &c = GetParam();
  // Without a terminator the allocation ends at the last character, so reading even one byte more
  // is already outside it.
  const size_t size = c.characters + (c.terminated ? 1 : 0);
  std::unique_ptr<char[]> text(new char[size]);
  std::memset(text.get(), 'a', size);
  if (c.terminated) {
    text[c.characters] = '\0';
  }
  EXPECT_EQ(BoundedAsciiLength(text.get()), c.length);
}

// A result of 1,000,001 means "longer than one million", not an exact length, and counting stops
// there. The unterminated row proves it: its allocation has no further byte to look at. The
// lengths 999,991 to 999,993 lie around 999,992, which is 8 x 124,999, so the terminator falls
// just before, on and just after an eight-byte boundary close to the limit.
INSTANTIATE_TEST_SUITE_P(
    AroundTheLimit, BoundedLength,
    ::testing::Values(LengthCase{0, true, 0}, LengthCase{3, true, 3},
                      LengthCase{999'991, true, 999'991}, LengthCase{999'992, true, 999'992},
                      LengthCase{999'993, true, 999'993}, LengthCase{999'999, true, 999'999},
                      LengthCase{1'000'000, true, 1'000'000},
                      LengthCase{1'000'001, true, 1'000'001},
                      LengthCase{1'000'001, false, 1'000'001}),
    [](const ::testing::TestParamInfo<LengthCase> &info) {
      // Two rows have 1,000,001 characters, so the number alone would give the same test name
      // twice; the word after it keeps them apart.
      return std::to_string(info.param.characters) +
             (info.param.terminated ? "Terminated" : "Unterminated");
    });

// Null gives the same answer as an empty string, so a caller that treats the two differently has
// to test the pointer itself.
TEST(BoundedAsciiLength, NullIsZero) { EXPECT_EQ(BoundedAsciiLength(nullptr), 0u); }

}  // namespace
