// Seed writing, recorded answers and the Foundation of a fuzz run.
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zulfuzz {

void SeedWriter::Integral(uint64_t value, uint64_t min, uint64_t max) {
  // FuzzedDataProvider takes one byte per 8 bits of the range, most
  // significant first, from the end of the input.
  uint64_t range = max - min;
  uint64_t offset = value - min;
  // A range of 0 takes no byte at all, and the limit of 8 keeps the shift below 64 bits, where it
  // would be undefined. The value 26 in 0 to 1400 has the range 0x578, so two bytes are pushed:
  // 0x00, then 0x1A.
  unsigned bytes = 0;
  while (bytes < 8 && (range >> (8 * bytes)) > 0) {
    bytes++;
  }
  for (unsigned index = bytes; index > 0; index--) {
    back_.push_back(static_cast<uint8_t>(offset >> (8 * (index - 1))));
  }
}

void SeedWriter::ByteString(const Bytes &data) {
  front_.insert(front_.end(), data.begin(), data.end());
}

void SeedWriter::String(const std::string &text) {
  for (char c : text) {
    front_.push_back(static_cast<uint8_t>(c));
    if (c == '\\') {
      front_.push_back('\\');  // an escaped backslash
    }
  }
  // A backslash before anything but a backslash ends the string.
  front_.push_back('\\');
  // The text a\b is stored as a, \, \, b, \, |. The last character is needed because a backslash
  // at the very end of the input would be read as text.
  front_.push_back('|');
}

void SeedWriter::Fixed(const FixedAnswers &fixed) {
  // read8 matters here only as zero or nonzero. A nonzero wide follows the choice as four bytes:
  // read8 0xFF with wide 0x4001 writes kStuckChoice, then 0x4001.
  bool silent = fixed.read8 == 0x00;
  bool stuck = fixed.wide != 0;
  U8(stuck ? (silent ? kSilentAndStuckChoice : kStuckChoice) : (silent ? kSilentChoice : 0));
  if (stuck) {
    U32(fixed.wide);
  }
}

std::vector<uint8_t> SeedWriter::Finish() const {
  std::vector<uint8_t> data = front_;
  // Reversed, so that the first byte pushed ends the input, where the first integer is read.
  data.insert(data.end(), back_.rbegin(), back_.rend());
  return data;
}

uint32_t RecordingAnswers::MmioRead(uint64_t address, unsigned width) {
  // Asked before the read, since the read itself may exhaust the model; the answer that does so is
  // still kept.
  bool kept = !model_.Exhausted();
  uint32_t value = model_.MmioRead(address, width);
  if (kept) {
    answers_.push_back({width, value});
  }
  return value;
}

uint8_t RecordingAnswers::PortIn(uint16_t port) {
  bool kept = !model_.Exhausted();
  uint8_t value = model_.PortIn(port);
  if (kept) {
    answers_.push_back({1, value});
  }
  return value;
}

void RecordingAnswers::MmioWritten(uint64_t address, unsigned width, uint32_t value) {
  model_.MmioWritten(address, width, value);
}

void RecordingAnswers::PortWritten(uint16_t port, uint8_t value) {
  model_.PortWritten(port, value);
}

void RecordingAnswers::AppendTo(SeedWriter &writer) const {
  for (const Answer &answer : answers_) {
    // The width sets how many input bytes an answer takes: one for width 1, which port reads use,
    // two for width 2, otherwise four.
    uint64_t max = answer.width == 1 ? UINT8_MAX : answer.width == 2 ? UINT16_MAX : UINT32_MAX;
    writer.Integral(answer.value, 0, max);
  }
}

const zulsim::BusExchange *OnlyExchange(std::span<const zulsim::BusExchange> decoded,
                                        bool written) {
  if (!written) {
    ZUL_FUZZ_CHECK(decoded.empty(), "decoder saw %zu exchanges, no byte was written",
                   decoded.size());
    return nullptr;
  }
  ZUL_FUZZ_CHECK(decoded.size() == 1, "decoder saw %zu exchanges", decoded.size());
  // Points into the caller's span, so it is valid no longer than the storage behind that span.
  return &decoded[0];
}

PEI_FOUNDATION &FreshFoundation(EFI_BOOT_MODE boot_mode) {
  // One object serves all calls: each call sets it up again, also for holders of an earlier
  // reference.
  static PEI_FOUNDATION foundation;
  PeiFoundationInitialize(&foundation, boot_mode);
  ChaosMachine::Get().SetServicesPointer(PeiFoundationServices(&foundation));
  return foundation;
}

EFI_STATUS ServiceFailure(uint8_t choice) {
  constexpr EFI_STATUS kFailures[kServiceFailureChoices] = {
      EFI_INVALID_PARAMETER, EFI_NOT_FOUND,        EFI_DEVICE_ERROR,
      EFI_BUFFER_TOO_SMALL,  EFI_OUT_OF_RESOURCES, EncodeError(0x7FFFFFFFFFFFFFFFULL)};
  // The modulo keeps the index inside the table for any byte: 7 selects EFI_NOT_FOUND.
  return kFailures[choice % kServiceFailureChoices];
}

std::string Describe(const Access &access) {
  static const char *const kKinds[] = {"read", "write", "in", "out"};
  // Indexed by access.kind, so the order must follow AccessKind. A 4-byte read of 1 at 0x10
  // becomes "read32 0x10 = 0x1".
  char text[96];
  std::snprintf(text, sizeof(text), "%s%u 0x%llx = 0x%x",
                kKinds[static_cast<unsigned>(access.kind)], access.width * 8u,
                static_cast<unsigned long long>(access.address), access.value);
  return text;
}

zulsim::BusAccess AsBusAccess(const Access &access) {
  static constexpr zulsim::AccessKind kKinds[] = {
      zulsim::AccessKind::kMmioRead, zulsim::AccessKind::kMmioWrite, zulsim::AccessKind::kPortRead,
      zulsim::AccessKind::kPortWrite};
  return {0, kKinds[static_cast<unsigned>(access.kind)], access.width, access.address,
          access.value, false};
}

std::string RecentAccesses(size_t index, size_t count) {
  const std::span<const Access> accesses = ChaosMachine::Get().accesses();
  std::string text;
  // Clamped at 0 because the subtraction is unsigned. Index 10 with count 4 lists #6 to #10, the
  // access at index included.
  size_t first = index > count ? index - count : 0;
  for (size_t at = first; at <= index && at < accesses.size(); at++) {
    text += "\n  #" + std::to_string(at) + " " + Describe(accesses[at]);
  }
  return text;
}

}  // namespace zulfuzz
