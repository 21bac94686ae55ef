// Seed inputs from the simulator's own device models: a bus with the TPM's
// register window (FIFO, CRB or a PTT), the PTT status register and the
// CMOS/RTC, a scripted TPM engine behind the window. Recorded, their answers
// become a seed's answers, so that fuzzing starts from complete exchanges.
#ifndef ZUL_FUZZ_DEVICEANSWERS_H_
#define ZUL_FUZZ_DEVICEANSWERS_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "machine/chaos/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Bus.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/PttStatusRegister.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"

namespace zulfuzz {

enum class SeedInterface { kFifo, kCrb, kPtt };

// A TPM response: tag, size, code, then BodySize bytes.
Bytes TpmResponse(uint16_t tag, uint32_t code, size_t body_size = 0);

class DeviceAnswers : public AnswerSource {
 public:
  // A TPM that answers its commands with these responses in turn, the last one
  // from then on. With a knob, the TPM fails at the command after the last
  // response: the knob is switched on as that command reaches the TPM, and the
  // answers from then on count as exhausted (a seed ends there, and the fixed
  // answers take over).
  DeviceAnswers(SeedInterface interface, std::vector<Bytes> responses,
                std::string_view failing_knob = {}, bool idle_bypass = false);
  // Only the CMOS/RTC, for the recorder.
  DeviceAnswers();
  ~DeviceAnswers() override;

  uint32_t MmioRead(uint64_t address, unsigned width) override;
  uint8_t PortIn(uint16_t port) override;
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override;
  void PortWritten(uint16_t port, uint8_t value) override;
  bool Exhausted() const override { return failed_; }

  zulsim::CmosRtcModel &cmos() { return cmos_; }

 private:
  // The models' clock follows the machine's counter.
  void Sync();

  zulsim::VirtualClock clock_;
  zulsim::Bus bus_{clock_};
  zulsim::CmosRtcModel cmos_;
  zulsim::PttStatusRegister ptt_status_;
  zulsim::ScriptedEngine engine_;
  std::unique_ptr<zulsim::TisFifoModel> fifo_;
  std::unique_ptr<zulsim::CrbModel> crb_;
  bool failed_ = false;
};

// What reads answer after the knob failed the TPM: a FIFO that reads all ones
// (fifo.vanish), a CRB with every 32-bit register at the interface identifier
// and START never clearing (crb.start-stuck).
FixedAnswers FixedAnswersAfter(std::string_view failing_knob);

// Runs RUN once over MODEL, recording its answers, and writes the seed NAME
// as RunFromInput reads it back: the fixed answers (those after
// FAILING_KNOB once it failed the TPM, the defaults otherwise), the
// configuration as WRITE_CONFIG lays it out, the answers recorded.
template <typename Config, typename Run, typename WriteConfigFn>
void WriteRecordedSeed(const char *name, DeviceAnswers &model, std::string_view failing_knob,
                       const Config &config, Run run, WriteConfigFn write_config) {
  RecordingAnswers answers(model);
  run(config, answers);
  SeedWriter writer;
  writer.Fixed(model.Exhausted() ? FixedAnswersAfter(failing_knob) : FixedAnswers{});
  write_config(writer, config);
  answers.AppendTo(writer);
  WriteSeed(name, writer.Finish());
}

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_DEVICEANSWERS_H_
