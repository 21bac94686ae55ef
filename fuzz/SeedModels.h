// Well-behaved devices, used only to write seed inputs: their answers are
// recorded and become the window answers of a seed, so that fuzzing starts
// from complete exchanges instead of having to find the protocol bit by bit.
#ifndef ZUL_FUZZ_SEEDMODELS_H_
#define ZUL_FUZZ_SEEDMODELS_H_

#include <cstdint>
#include <vector>

#include "fuzz/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"

namespace zulfuzz {

// A TPM response: tag, size, code, then BodySize bytes.
Bytes TpmResponse(uint16_t tag, uint32_t code, size_t body_size = 0);
constexpr uint16_t kTpm2NoSessions = 0x8001;
constexpr uint16_t kTpm12ResponseTag = 0x00C4;

// Answers the commands it is given with the scripted responses in turn; the
// last one repeats. An empty response makes the TPM vanish: from then on a
// FIFO reads 0 everywhere and a CRB sticks with every 32-bit register at
// kStuckCrb (the fixed answers below), so that a seed ends there.
class CannedTpm {
 public:
  explicit CannedTpm(std::vector<Bytes> responses) : responses_(std::move(responses)) {}
  Bytes Execute(const Bytes &command);
  bool vanished() const { return vanished_; }

 private:
  std::vector<Bytes> responses_;
  size_t next_ = 0;
  bool vanished_ = false;
};
constexpr FixedAnswers kVanishedFifo = {0x00, 0};
// CapCRB and InterfaceType CRB, so the interface stays; START never clears.
constexpr FixedAnswers kStuckCrb = {0xFF, 0x4001};

// The FIFO register set at locality 0.
class FifoTpmModel : public AnswerSource {
 public:
  explicit FifoTpmModel(CannedTpm &tpm) : tpm_(tpm) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  bool Exhausted() const override { return tpm_.vanished(); }
  uint8_t PortIn(uint16_t) override { return 0xFF; }
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override;

 private:
  enum class State { kIdle, kReady, kReception, kCompletion };
  bool ExpectsMore() const;

  CannedTpm &tpm_;
  bool active_ = false;
  State state_ = State::kIdle;
  Bytes command_;
  Bytes response_;
  size_t read_ = 0;
};

// The CRB register set at locality 0, with the data buffer; optionally a PTT.
class CrbTpmModel : public AnswerSource {
 public:
  CrbTpmModel(CannedTpm &tpm, bool ptt, bool idle_bypass)
      : tpm_(tpm), ptt_(ptt), idle_bypass_(idle_bypass), assigned_(ptt) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  bool Exhausted() const override { return tpm_.vanished(); }
  uint8_t PortIn(uint16_t) override { return 0xFF; }
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override;

 private:
  CannedTpm &tpm_;
  bool ptt_;
  bool idle_bypass_;
  bool assigned_;
  bool idle_ = true;
  uint32_t command_address_ = 0;
  uint32_t command_size_ = 0;
  uint32_t response_address_ = 0;
  uint32_t response_size_ = 0;
  uint8_t buffer_[0x500] = {};
};

// The RTC (BCD time) behind ports 0x70/0x71 and the upper CMOS bank behind 0x72/0x73.
class CmosRtcModel : public AnswerSource {
 public:
  CmosRtcModel();
  uint32_t MmioRead(uint64_t, unsigned width) override { return width == 1 ? 0xFF : 0; }
  uint8_t PortIn(uint16_t port) override;
  void PortWritten(uint16_t port, uint8_t value) override;

 private:
  uint8_t rtc_index_ = 0;
  uint8_t cmos_index_ = 0;
  uint8_t rtc_[128] = {};
  uint8_t cmos_[256] = {};
};

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_SEEDMODELS_H_
