// What the fuzz targets share besides the machine: seed inputs written in the
// layout FuzzedDataProvider reads, recorded device answers, the Foundation the
// module finds below the IDT, and checks over the access record.
#ifndef ZUL_FUZZ_FUZZSUPPORT_H_
#define ZUL_FUZZ_FUZZSUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/PeiFoundation.h"
#include "machine/chaos/ChaosMachine.h"
#include "sim/Bus.h"
#include "sim/devices/BusExchange.h"

class FuzzedDataProvider;

namespace zulfuzz {

using Bytes = std::vector<uint8_t>;

// Builds an input that FuzzedDataProvider reads back value for value, when
// the writer is called in the order the target consumes: integers come from
// the end of the input, byte strings and strings from its front.
class SeedWriter {
 public:
  // As ConsumeIntegralInRange(min, max) returns Value.
  void Integral(uint64_t value, uint64_t min, uint64_t max);
  void U8(uint8_t value) { Integral(value, 0, UINT8_MAX); }
  void U16(uint16_t value) { Integral(value, 0, UINT16_MAX); }
  void U32(uint32_t value) { Integral(value, 0, UINT32_MAX); }
  void U64(uint64_t value) { Integral(value, 0, UINT64_MAX); }
  void Bool(bool value) { U8(value ? 1 : 0); }
  // As ConsumeBytes<uint8_t>(Data.size()).
  void ByteString(const Bytes &data);
  // As ConsumeRandomLengthString(max_length) with max_length > Text.size().
  void String(const std::string &text);
  // As ReadFixedAnswers returns Fixed.
  void Fixed(const FixedAnswers &fixed);
  std::vector<uint8_t> Finish() const;

 private:
  std::vector<uint8_t> front_;
  std::vector<uint8_t> back_;  // in the order they are consumed
};

// Answers from a device model and keeps every answer for a seed.
class RecordingAnswers : public AnswerSource {
 public:
  explicit RecordingAnswers(AnswerSource &model) : model_(model) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  uint8_t PortIn(uint16_t port) override;
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override;
  void PortWritten(uint16_t port, uint8_t value) override;
  // Answers the model gives once it counts as exhausted are not kept.
  bool Exhausted() const override { return model_.Exhausted(); }
  // The answers as FuzzInputAnswers consumes them.
  void AppendTo(SeedWriter &writer) const;

 private:
  struct Answer {
    unsigned width;
    uint32_t value;
  };
  AnswerSource &model_;
  std::vector<Answer> answers_;
};

// What each target defines. fuzz/FuzzMain.cpp, linked into every target,
// holds libFuzzer's entry points: with --zul-make-seeds=DIR among the
// arguments the target runs MakeSeeds and exits; every input goes to FuzzOne,
// and the machine's run ends after it.
void MakeSeeds();  // writes the target's seed corpus with WriteSeed
void FuzzOne(FuzzedDataProvider &input);
// Writes one seed into the directory given, after running it through the
// target once: a seed that fails the target's checks is not written.
void WriteSeed(const std::string &name, const std::vector<uint8_t> &data);

// What a bus decoder made of one transport exchange: nothing when no command
// byte was written (WRITTEN false), exactly one exchange otherwise; a
// finding when it made anything else. The exchange, or null for none.
const zulsim::BusExchange *OnlyExchange(std::span<const zulsim::BusExchange> decoded,
                                        bool written);

// One input as the transport and boot targets lay it out (and their seeds
// are written): the answers once the input is used up, the target's
// configuration, then the device answers from the rest. Runs RUN with them.
template <typename ReadConfig, typename Run>
void RunFromInput(FuzzedDataProvider &input, ReadConfig read_config, Run run) {
  const FixedAnswers exhausted = ReadFixedAnswers(input);
  const auto config = read_config(input);
  FuzzInputAnswers answers(input, exhausted);
  run(config, answers);
}

// The one Foundation of a run, set up empty and anchored below the IDT.
PEI_FOUNDATION &FreshFoundation(EFI_BOOT_MODE boot_mode);

// The error statuses a failing service may answer with.
EFI_STATUS ServiceFailure(uint8_t choice);
constexpr uint8_t kServiceFailureChoices = 6;

std::string Describe(const Access &access);
// The access as the simulator's bus records it, for the shared checks.
zulsim::BusAccess AsBusAccess(const Access &access);
// The last Count accesses before Index, for a finding's report.
std::string RecentAccesses(size_t index, size_t count);

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_FUZZSUPPORT_H_
