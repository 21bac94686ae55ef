// The chaotic machine backend behind ZulTxtTcgPeim/Platform/Machine.h.
#include "machine/chaos/ChaosMachine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZulTxtTcgPeim/Platform/Machine.h"

namespace zulfuzz {

namespace {

double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / (kTicksPerMicrosecond * 1e6); }

}  // namespace

FixedAnswers ReadFixedAnswers(FuzzedDataProvider &input) {
  uint8_t choice = input.ConsumeIntegral<uint8_t>();
  FixedAnswers fixed;
  fixed.settled = choice != kSilentChoice && choice != kStuckChoice &&
                      choice != kSilentAndStuckChoice;
  if (choice == kSilentChoice || choice == kSilentAndStuckChoice) {
    fixed.read8 = 0x00;
  }
  if (choice == kStuckChoice || choice == kSilentAndStuckChoice) {
    fixed.wide = input.ConsumeIntegral<uint32_t>();
  }
  return fixed;
}

uint32_t FixedAnswers::Read(uint64_t address, unsigned width, bool released) const {
  namespace crb = zulfacts::crb;
  namespace fifo = zulfacts::fifo;
  if (width == 1 && settled && released && address == zulfacts::TpmAddress(fifo::kAccess)) {
    return read8 & ~fifo::kAccessActiveLocality & 0xFF;
  }
  if (width == 1) {
    return read8;
  }
  if (width == 4 && settled && address == zulfacts::TpmAddress(crb::kLocState)) {
    return crb::kLocStateAssigned | crb::kLocStateRegValid;
  }
  if (width == 4 && settled && address == zulfacts::TpmAddress(crb::kCtrlSts)) {
    return crb::kCtrlStsTpmStatus;
  }
  return width == 2 ? wide & 0xFFFF : wide;
}

uint32_t FuzzInputAnswers::MmioRead(uint64_t address, unsigned width) {
  if (input_.remaining_bytes() == 0) {
    return exhausted_.Read(address, width, released_);
  }
  switch (width) {
    case 1:
      return input_.ConsumeIntegral<uint8_t>();
    case 2:
      return input_.ConsumeIntegral<uint16_t>();
    default:
      return input_.ConsumeIntegral<uint32_t>();
  }
}

void FuzzInputAnswers::MmioWritten(uint64_t address, unsigned width, uint32_t value) {
  namespace fifo = zulfacts::fifo;
  if (width == 1 && address == zulfacts::TpmAddress(fifo::kAccess)) {
    released_ = value == fifo::kAccessActiveLocality ? true
                : value == fifo::kAccessRequestUse   ? false
                                                     : released_;
  }
}

uint8_t FuzzInputAnswers::PortIn(uint16_t) {
  return input_.remaining_bytes() == 0 ? exhausted_.read8 : input_.ConsumeIntegral<uint8_t>();
}

ChaosMachine &ChaosMachine::Get() {
  static ChaosMachine machine;
  return machine;
}

void ChaosMachine::Begin(AnswerSource *source) {
  source_ = source;
  static const bool kTrace = std::getenv("ZUL_FUZZ_TRACE") != nullptr;
  trace_ = kTrace;
  tsc_ = 0;
  stall_ = StallStep::kNone;
  time_limit_ = UINT64_MAX;
  time_limit_what_ = "";
  sequence_ = 0;
  if (!accesses_) {
    accesses_ = std::make_unique_for_overwrite<Access[]>(kMaxAccesses);
  }
  access_count_ = 0;
  tap_.clear();
  idt_.Clear();
}

void ChaosMachine::End() {
  source_ = nullptr;
  tap_.clear();
}

void ChaosMachine::SetServicesPointer(const void *services) {
  idt_.SetServicesPointer(services);
}

void ChaosMachine::SetTimeLimit(uint64_t ticks, const char *what) {
  time_limit_ = ticks;
  time_limit_what_ = what;
}

void ChaosMachine::Advance(uint64_t ticks) {
  tsc_ += ticks;
  if (tsc_ > time_limit_) {
    Finding("unbounded wait: %s passed its bound of %.6f s of virtual time", time_limit_what_,
            Seconds(time_limit_));
  }
}

uint32_t ChaosMachine::MmioRead(uint64_t address, unsigned width) {
  EndStall();
  bool exhausted = source_ == nullptr || source_->Exhausted();
  uint32_t value = source_ != nullptr ? source_->MmioRead(address, width)
                                      : (width == 1 ? kExhaustedRead8 : kExhaustedReadWide);
  Record({address, value, AccessKind::kMmioRead, static_cast<uint8_t>(width), exhausted});
  return value;
}

void ChaosMachine::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  EndStall();
  Record({address, value, AccessKind::kMmioWrite, static_cast<uint8_t>(width), false});
  if (source_ != nullptr) {
    source_->MmioWritten(address, width, value);
  }
}

uint8_t ChaosMachine::PortIn(uint16_t port) {
  EndStall();
  bool exhausted = source_ == nullptr || source_->Exhausted();
  uint8_t value = source_ != nullptr ? source_->PortIn(port) : kExhaustedRead8;
  Record({port, value, AccessKind::kPortIn, 1, exhausted});
  return value;
}

void ChaosMachine::PortOut(uint16_t port, uint8_t value) {
  EndStall();
  Record({port, value, AccessKind::kPortOut, 1, false});
  if (source_ != nullptr) {
    source_->PortWritten(port, value);
  }
}

void ChaosMachine::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]) {
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
  EndStall();
  if (leaf == kCpuidTscLeaf && subleaf == zulsim::kLeaf15SubLeaf) {
    stall_ = StallStep::kArmed;
    registers[0] = kCpuidTscDenominator;
    registers[1] = kCpuidTscNumerator;
  }
}

uint64_t ChaosMachine::ReadTsc() {
  switch (stall_) {
    case StallStep::kArmed:
      Advance(kRdtscTicks);
      stall_start_ = tsc_;
      stall_next_end_ = 0;
      stall_ = StallStep::kReading;
      return tsc_;
    case StallStep::kReading:
      stall_ = StallStep::kRead;
      if (stall_next_end_ < kStallEndCount) {
        const uint64_t past_end = stall_start_ + kStallEnds[stall_next_end_++] + 1;
        Advance(past_end > tsc_ + kRdtscTicks ? past_end - tsc_ : kRdtscTicks);
        return tsc_;
      }
      break;
    case StallStep::kRead:  // no PAUSE after the last read: the stall is over
    case StallStep::kNone:
      stall_ = StallStep::kNone;
      break;
  }
  Advance(kRdtscTicks);
  return tsc_;
}

void ChaosMachine::Pause() {
  // A PAUSE between the reads of a stall takes no time while a stall length
  // is left to jump to.
  const bool jumps_left = stall_ == StallStep::kRead && stall_next_end_ < kStallEndCount;
  stall_ = stall_ == StallStep::kRead ? StallStep::kReading : StallStep::kNone;
  if (!jumps_left) {
    Advance(kPauseTicks);
  }
}

void ChaosMachine::StoreIdtr(void *image) {
  EndStall();
  idt_.StoreImage(image);
}

void ChaosMachine::DebugTap(uint64_t level, const char *text, size_t length) {
  EndStall();
  tap_.push_back({std::string(text, length), access_count_, sequence_++, level});
  if (trace_) {
    std::fprintf(stderr, "%12.6f s  tap \"%s\"\n", Seconds(tsc_), tap_.back().text.c_str());
  }
}

void ChaosMachine::Record(const Access &access) {
  if (access_count_ >= kMaxAccesses) {
    Finding("unbounded wait: over %zu register and port accesses in one run, the last %s%u 0x%llx",
            kMaxAccesses, access.kind == AccessKind::kMmioRead ? "read" : "access",
            access.width * 8u, static_cast<unsigned long long>(access.address));
  }
  accesses_[access_count_++] = access;
  if (!trace_) {
    return;
  }
  static const char *const kKinds[] = {"read", "write", "in", "out"};
  std::fprintf(stderr, "%12.6f s  %s%u 0x%llx = 0x%x\n", Seconds(tsc_),
               kKinds[static_cast<unsigned>(access.kind)], access.width * 8u,
               static_cast<unsigned long long>(access.address), access.value);
}

void Finding(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fprintf(stderr, "==zulfuzz== FINDING: ");
  std::vfprintf(stderr, format, arguments);
  std::fprintf(stderr, "\n");
  va_end(arguments);
  std::abort();
}

void CheckFailed(const char *condition, const char *file, int line, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fprintf(stderr, "==zulfuzz== FINDING: %s:%d: %s: ", file, line, condition);
  std::vfprintf(stderr, format, arguments);
  std::fprintf(stderr, "\n");
  va_end(arguments);
  std::abort();
}

}  // namespace zulfuzz

using zulfuzz::ChaosMachine;

extern "C" {

UINT8 MachineMmioRead8(UINTN Address) {
  return static_cast<UINT8>(ChaosMachine::Get().MmioRead(Address, 1));
}
UINT16 MachineMmioRead16(UINTN Address) {
  return static_cast<UINT16>(ChaosMachine::Get().MmioRead(Address, 2));
}
UINT32 MachineMmioRead32(UINTN Address) { return ChaosMachine::Get().MmioRead(Address, 4); }
VOID MachineMmioWrite8(UINTN Address, UINT8 Value) {
  ChaosMachine::Get().MmioWrite(Address, 1, Value);
}
VOID MachineMmioWrite16(UINTN Address, UINT16 Value) {
  ChaosMachine::Get().MmioWrite(Address, 2, Value);
}
VOID MachineMmioWrite32(UINTN Address, UINT32 Value) {
  ChaosMachine::Get().MmioWrite(Address, 4, Value);
}
UINT8 MachinePortIn8(UINT16 Port) { return ChaosMachine::Get().PortIn(Port); }
VOID MachinePortOut8(UINT16 Port, UINT8 Value) { ChaosMachine::Get().PortOut(Port, Value); }
VOID MachineCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  ChaosMachine::Get().Cpuid(Leaf, SubLeaf, Registers);
}
UINT64 MachineReadTsc(VOID) { return ChaosMachine::Get().ReadTsc(); }
VOID MachinePause(VOID) { ChaosMachine::Get().Pause(); }
VOID MachineStoreIdtr(VOID *IdtrImage) { ChaosMachine::Get().StoreIdtr(IdtrImage); }
VOID MachineDebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length) {
  ChaosMachine::Get().DebugTap(Level, Text, Length);
}

}  // extern "C"
