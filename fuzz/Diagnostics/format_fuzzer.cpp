// The print formatting engine: format text, argument slots and capacity from
// the input. Each argument that a conversion takes as an address is null or
// points at a valid object (a string, or 16 bytes read as a GUID or a time),
// never wild; the slot array and every object are exactly as large as given,
// so ASan sees any read past them.
//
// Input: the format (front), the capacity choice (see CapacityFor), how many
// slots (0-1 as the format takes, 2 fewer, 3 more), then each slot: an
// integer, or for an address 0 null / 1 a string (front) / 2 sixteen bytes
// (front).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ZulTxtTcgPeim/Diagnostics/PrintFormat.h"
#include "machine/chaos/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"

#ifdef ZUL_FORMAT_REFERENCE
// Another revision's formatter, built beside this one under other names
// (fuzz/Diagnostics/format_reference.cpp): every call must give the same
// result, the same bytes and take the same arguments.
UINT64 ReferenceFormatToBuffer(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                               FORMAT_ARGUMENTS *Arguments);
#endif

namespace zulfuzz {
namespace {

constexpr size_t kMaxFormat = 256;
constexpr size_t kMaxString = 64;
constexpr size_t kRecordSize = 16;  // an EFI_GUID; an EFI_TIME uses its first 6 bytes
constexpr uint32_t kCapacityChoices = 1024;
constexpr size_t kGuard = 32;
constexpr size_t kReferenceMargin = 64;
constexpr uint8_t kFillA = 0xA5;
constexpr uint8_t kFillB = 0x5A;

// What each argument slot the format consumes is taken as.
enum class Kind { kInteger, kAddress };

struct Scan {
  std::vector<Kind> kinds;
  // A 16-bit string or character narrowed to its low byte may print a 0.
  bool may_print_zero = false;
};

// Which slots the conversions take, in order ("*" and every conversion but
// "%", a line end and an unknown character take one).
Scan ScanFormat(const std::string &format) {
  Scan scan;
  size_t index = 0;
  while (index < format.size()) {
    if (format[index++] != '%') {
      continue;
    }
    while (index < format.size() && std::strchr("-+ ,.lL0123456789*", format[index]) != nullptr) {
      if (format[index] == '*') {
        scan.kinds.push_back(Kind::kInteger);
      }
      index++;
    }
    if (index >= format.size()) {
      break;
    }
    switch (format[index++]) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
      case 'r':
        scan.kinds.push_back(Kind::kInteger);
        break;
      case 'c':
        scan.kinds.push_back(Kind::kInteger);
        scan.may_print_zero = true;
        break;
      case 's':
      case 'S':
        scan.kinds.push_back(Kind::kAddress);
        scan.may_print_zero = true;
        break;
      case 'a':
      case 'g':
      case 't':
        scan.kinds.push_back(Kind::kAddress);
        break;
      default:
        break;
    }
  }
  return scan;
}

enum class Call { kValid, kNullBuffer, kNullFormat };

struct Capacity {
  uint64_t size;
  Call call;
};

// 0-999: capacity 1-1000; 1000: 0; 1001: 1,000,000; 1002: 1,000,001;
// 1003: 2^63; 1004: a null buffer; 1005: a null format; above: 1-18.
Capacity CapacityFor(uint32_t choice) {
  if (choice < 1000) {
    return {choice + 1u, Call::kValid};
  }
  switch (choice) {
    case 1000:
      return {0, Call::kValid};
    case 1001:
      return {FORMAT_MAX_CHARACTERS, Call::kValid};
    case 1002:
      return {FORMAT_MAX_CHARACTERS + 1, Call::kValid};
    case 1003:
      return {uint64_t{1} << 63, Call::kValid};
    case 1004:
      return {64, Call::kNullBuffer};
    case 1005:
      return {64, Call::kNullFormat};
    default:
      return {choice - 1005u, Call::kValid};
  }
}

// An object an address slot points at: its bytes, then zeros up to at least
// 16 bytes and at least two zero bytes at an even offset, so that it reads as
// a terminated 8-bit string, a terminated 16-bit string, a GUID and a time.
std::unique_ptr<uint8_t[]> MakeObject(const Bytes &bytes, size_t *size) {
  size_t length = std::max<size_t>(kRecordSize + 2, (bytes.size() + 3) & ~size_t{1});
  std::unique_ptr<uint8_t[]> object(new uint8_t[length]());
  std::copy(bytes.begin(), bytes.end(), object.get());
  *size = length;
  return object;
}

struct Arguments {
  std::unique_ptr<UINT64[]> slots;
  size_t count = 0;
  std::vector<std::unique_ptr<uint8_t[]>> objects;
};

Arguments ReadArguments(FuzzedDataProvider &input, const Scan &scan) {
  Arguments arguments;
  uint8_t mode = input.ConsumeIntegralInRange<uint8_t>(0, 3);
  size_t count = scan.kinds.size();
  if (mode == 2) {
    count = input.ConsumeIntegralInRange<size_t>(0, count);
  } else if (mode == 3) {
    count += input.ConsumeIntegralInRange<size_t>(1, 4);
  }
  // Exactly Count slots: nothing past them may be read.
  arguments.slots.reset(new UINT64[count]);
  arguments.count = count;
  for (size_t index = 0; index < count; index++) {
    bool address = index < scan.kinds.size() && scan.kinds[index] == Kind::kAddress;
    if (!address) {
      arguments.slots[index] = input.ConsumeIntegral<uint64_t>();
      continue;
    }
    uint8_t target = input.ConsumeIntegralInRange<uint8_t>(0, 2);
    if (target == 0) {
      arguments.slots[index] = 0;
      continue;
    }
    Bytes bytes;
    if (target == 1) {
      std::string text = input.ConsumeRandomLengthString(kMaxString);
      bytes.assign(text.begin(), text.end());
    } else {
      bytes = input.ConsumeBytes<uint8_t>(kRecordSize);
    }
    size_t size = 0;
    arguments.objects.push_back(MakeObject(bytes, &size));
    arguments.slots[index] = AddressOf(arguments.objects.back().get());
  }
  return arguments;
}

// Whether all Size bytes at Bytes equal Value (fast on a megabyte).
bool AllEqual(const uint8_t *bytes, size_t size, uint8_t value) {
  return size == 0 || (bytes[0] == value && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

struct Output {
  std::vector<uint8_t> bytes;
  uint64_t result;
};

Output Format(const char *format, const Capacity &capacity, const Arguments &arguments,
              size_t allocated, uint8_t fill) {
  Output output{std::vector<uint8_t>(allocated + kGuard, fill), 0};
  FORMAT_ARGUMENTS list = {arguments.slots.get(), arguments.count, 0};
  CHAR8 *buffer = capacity.call == Call::kNullBuffer
                      ? nullptr
                      : reinterpret_cast<CHAR8 *>(output.bytes.data());
  output.result =
      FormatToBuffer(buffer, capacity.size, capacity.call == Call::kNullFormat ? nullptr : format,
                     &list);
#ifdef ZUL_FORMAT_REFERENCE
  std::vector<uint8_t> reference(allocated + kGuard, fill);
  FORMAT_ARGUMENTS reference_list = {arguments.slots.get(), arguments.count, 0};
  uint64_t reference_result = ReferenceFormatToBuffer(
      capacity.call == Call::kNullBuffer ? nullptr : reinterpret_cast<CHAR8 *>(reference.data()),
      capacity.size, capacity.call == Call::kNullFormat ? nullptr : format, &reference_list);
  ZUL_FUZZ_CHECK(reference_result == output.result, "result %llu, the reference's %llu",
                 static_cast<unsigned long long>(output.result),
                 static_cast<unsigned long long>(reference_result));
  ZUL_FUZZ_CHECK(reference == output.bytes, "the bytes differ from the reference's");
  ZUL_FUZZ_CHECK(reference_list.Next == list.Next, "%llu slots taken, the reference took %llu",
                 static_cast<unsigned long long>(list.Next),
                 static_cast<unsigned long long>(reference_list.Next));
#endif
  ZUL_FUZZ_CHECK(list.Next <= list.Count, "%llu of %llu slots taken",
                 static_cast<unsigned long long>(list.Next),
                 static_cast<unsigned long long>(list.Count));
  return output;
}

void RunFormat(const std::string &format_text, uint32_t capacity_choice,
               const Arguments &arguments, const Scan &scan) {
  std::unique_ptr<char[]> format(new char[format_text.size() + 1]);
  std::memcpy(format.get(), format_text.c_str(), format_text.size() + 1);
  Capacity capacity = CapacityFor(capacity_choice);
  bool accepted = capacity.call == Call::kValid && capacity.size >= 1 &&
                  capacity.size <= FORMAT_MAX_CHARACTERS;
  size_t allocated = accepted ? capacity.size : 64;

  Output a = Format(format.get(), capacity, arguments, allocated, kFillA);
  if (!accepted) {
    ZUL_FUZZ_CHECK(a.result == 0, "rejected call returned %llu",
                   static_cast<unsigned long long>(a.result));
    ZUL_FUZZ_CHECK(AllEqual(a.bytes.data(), a.bytes.size(), kFillA), "rejected call wrote");
    return;
  }
  // Cut before the capacity, and terminated.
  ZUL_FUZZ_CHECK(a.result < capacity.size, "result %llu, capacity %llu",
                 static_cast<unsigned long long>(a.result),
                 static_cast<unsigned long long>(capacity.size));
  ZUL_FUZZ_CHECK(a.bytes[a.result] == 0, "no terminator at %llu",
                 static_cast<unsigned long long>(a.result));
  if (!scan.may_print_zero) {
    ZUL_FUZZ_CHECK(std::memchr(a.bytes.data(), 0, a.result) == nullptr,
                   "a zero inside the text: the result is not its length");
  }
  // The same call over a buffer filled differently: the same text, and not
  // a byte written after the terminator (guards included).
  Output b = Format(format.get(), capacity, arguments, allocated, kFillB);
  ZUL_FUZZ_CHECK(b.result == a.result, "results %llu and %llu",
                 static_cast<unsigned long long>(a.result),
                 static_cast<unsigned long long>(b.result));
  ZUL_FUZZ_CHECK(std::memcmp(a.bytes.data(), b.bytes.data(), a.result + 1) == 0,
                 "the text depends on the buffer's old contents");
  size_t after = a.result + 1;
  ZUL_FUZZ_CHECK(AllEqual(a.bytes.data() + after, a.bytes.size() - after, kFillA) &&
                     AllEqual(b.bytes.data() + after, b.bytes.size() - after, kFillB),
                 "written past the terminator at %llu (capacity %llu)",
                 static_cast<unsigned long long>(a.result),
                 static_cast<unsigned long long>(capacity.size));
  // A larger capacity: the text this one holds is its beginning.
  if (capacity.size + kReferenceMargin <= FORMAT_MAX_CHARACTERS) {
    Capacity larger = {capacity.size + kReferenceMargin, Call::kValid};
    Output reference = Format(format.get(), larger, arguments, larger.size, kFillA);
    ZUL_FUZZ_CHECK(a.result == std::min<uint64_t>(reference.result, capacity.size - 1),
                   "result %llu at capacity %llu, %llu at capacity %llu",
                   static_cast<unsigned long long>(a.result),
                   static_cast<unsigned long long>(capacity.size),
                   static_cast<unsigned long long>(reference.result),
                   static_cast<unsigned long long>(larger.size));
    ZUL_FUZZ_CHECK(std::memcmp(a.bytes.data(), reference.bytes.data(), a.result) == 0,
                   "the cut text is not the beginning of the whole text");
  }
}

void RunInput(FuzzedDataProvider &input) {
  std::string format = input.ConsumeRandomLengthString(kMaxFormat);
  format.resize(std::strlen(format.c_str()));  // the format ends at its first NUL
  uint32_t capacity_choice = input.ConsumeIntegralInRange<uint32_t>(0, kCapacityChoices - 1);
  Scan scan = ScanFormat(format);
  Arguments arguments = ReadArguments(input, scan);
  RunFormat(format, capacity_choice, arguments, scan);
}

// A slot of a seed: an integer, a null address, a string or a 16-byte record.
struct SeedSlot {
  enum { kInteger, kNull, kString, kRecord } what;
  uint64_t value;
  std::string_view text;
};

constexpr SeedSlot Int(uint64_t value) { return {SeedSlot::kInteger, value, {}}; }
constexpr SeedSlot kNullAddress = {SeedSlot::kNull, 0, {}};
constexpr SeedSlot Text(std::string_view text) { return {SeedSlot::kString, 0, text}; }
constexpr SeedSlot Record(std::string_view bytes) { return {SeedSlot::kRecord, 0, bytes}; }

constexpr std::string_view kGuidBytes(
    "\xF5\x6E\xB8\x2A\xB5\xEC\x34\x41\xB5\x56\x38\x54\xCA\x1F\xE1\xB4", 16);
constexpr std::string_view kTimeBytes(
    "\xAD\x07\x07\x04\x0D\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);

constexpr SeedSlot kNumberSlots[] = {
    Int(0xFFFFFFFF), Int(0xFFFFFFFF), Int(255), Int(~0ull), Int(31), Int(42), Int(42), Int(255),
    Int(static_cast<uint64_t>(-1200000))};
constexpr SeedSlot kStringSlots[] = {
    Text("Success"), Text("Success"), Text(std::string_view("W\0i\0d\0e\0", 8)),
    kNullAddress,    Int(65),         Int(0x141)};
constexpr SeedSlot kRecordSlots[] = {
    Record(kGuidBytes), Record(kTimeBytes), kNullAddress, Record(kGuidBytes)};
constexpr SeedSlot kStatusSlots[] = {
    Int(0), Int(4), Int(0x8000000000000007ull), Int(0x8000000000000007ull),
    Int(0x8000000000000024ull), Int(0x8000000000000000ull)};
constexpr SeedSlot kLineEndSlots[] = {Int(6), Int(42), Int(4), Int(42)};
constexpr SeedSlot kGroupingSlots[] = {
    Int(999999), Int(123456789), Int(static_cast<uint64_t>(-999999)), Int(0xFFFFFFFF),
    Int(static_cast<uint64_t>(-123456)), Int(123456), Int(100000000000ull), Int(0xFED40000)};
constexpr SeedSlot kCharacterSlots[] = {
    Int(0x4100), Int(0x10041), Int(0x10000), Int(5), Int(255), Int(255),
    Int(5),      Int(42),      Int(5),       Int(31), Int(~0ull)};
constexpr SeedSlot kHugeFieldSlots[] = {
    Int(~0ull), Int(42), Int(~0ull), Int(42), Int(~0ull - 1), Int(42),
    Int(~0ull), Int(7),  Int(~0ull), Text("Success"), Int(~0ull), Text("Success")};
constexpr SeedSlot kWideTextSlots[] = {
    Int(0x8000000100000024ull), Int(0x8000000100000007ull), Int(0x0000000100000004ull),
    Int(~0ull), Text(std::string_view("H\0i\0A\x01", 6)),
    Text(std::string_view("\0\x01" "A\0", 4)), Record(kTimeBytes)};

// A seed: its file name, the format, the capacity choice and the slots given
// (as many as the format takes, or fewer).
struct Seed {
  const char *name;
  std::string_view format;
  uint32_t capacity_choice;
  std::span<const SeedSlot> slots;
};

constexpr Seed kSeeds[] = {
    {"numbers", "%d %u %x %lx %p %+5d %-05d %08.3x %,d", 999, kNumberSlots},
    {"strings", "[%-12.10a] [%.3a] [%s] [%a] %c%3c", 999, kStringSlots},
    {"records", "PEICORE.ENTRY([%g]) %t %40g %.8g", 999, kRecordSlots},
    {"statuses", "%r|%r|%20r|%.3r|%r|%r", 999, kStatusSlots},
    {"line-ends-and-cuts", "a\nb\rc\r\nd\n\re%5\n%*d%.*d%i%%abc%5", 5, kLineEndSlots},
    {"missing-arguments", "%a %g %t %d %s", 999, {}},
    {"grouping", "%,d %,d %,d %,u %,12d %-,12d %,ld %,x", 999, kGroupingSlots},
    {"characters-and-prefixes", "%c%c%c|% p|% x|%+05x|%0*d|% u|%-6p|%lld", 999, kCharacterSlots},
    {"huge-fields", "%+.*d|% .*d|%+.*d|%-*d|%*a|%.*a", 39, kHugeFieldSlots},
    {"statuses-and-wide-texts", "%r|%r|%r|%r|%5.3s|%s|%-20t|%.0\n|%-3\n", 999, kWideTextSlots},
};

// The slot as ReadArguments reads it, where the format takes a slot as kind.
void WriteSlot(SeedWriter &writer, Kind kind, const SeedSlot &slot) {
  if (kind == Kind::kInteger) {
    writer.U64(slot.value);
  } else if (slot.what == SeedSlot::kNull) {
    writer.Integral(0, 0, 2);
  } else if (slot.what == SeedSlot::kString) {
    writer.Integral(1, 0, 2);
    writer.String(std::string(slot.text));
  } else {
    writer.Integral(2, 0, 2);
    writer.ByteString(Bytes(slot.text.begin(), slot.text.end()));
  }
}

// The input RunInput reads as the seed's format, capacity choice and slots.
std::vector<uint8_t> SeedInput(const Seed &seed) {
  const std::string format(seed.format);
  SeedWriter writer;
  writer.String(format);
  writer.Integral(seed.capacity_choice, 0, kCapacityChoices - 1);
  Scan scan = ScanFormat(format);
  if (seed.slots.size() == scan.kinds.size()) {
    writer.Integral(0, 0, 3);
  } else {
    writer.Integral(2, 0, 3);
    writer.Integral(seed.slots.size(), 0, scan.kinds.size());
  }
  for (size_t index = 0; index < seed.slots.size(); index++) {
    WriteSlot(writer, scan.kinds[index], seed.slots[index]);
  }
  return writer.Finish();
}

}  // namespace

void MakeSeeds() {
  for (const Seed &seed : kSeeds) {
    WriteSeed(seed.name, SeedInput(seed));
  }
}

void FuzzOne(FuzzedDataProvider &input) {
  ChaosMachine::Get().Begin(nullptr);
  RunInput(input);
}

}  // namespace zulfuzz
