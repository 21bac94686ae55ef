// Seed answers from the simulator's device models.
#include "fuzz/DeviceAnswers.h"

#include "facts/PlatformFacts.h"

namespace zulfuzz {

namespace {

// Answers the machine's register and port reads from simulated devices. Each access first goes
// through Sync, which brings the models' clock up to the machine's counter, then to the bus, which
// routes it to the TPM window, the PTT status register or the CMOS. Behind the window the scripted
// engine plays the given responses. Its observer can switch on a fault, after which Exhausted
// reports true and FixedAnswersAfter gives the values that fit the fault.
constexpr uint64_t kPsPerTick = 1'000'000 / kTicksPerMicrosecond;  // rounded down

}  // namespace

// The body bytes count up from 0x30, so a size of 3 gives 0x30, 0x31, 0x32.
Bytes TpmResponse(uint16_t tag, uint32_t code, size_t body_size) {
  Bytes body(body_size);
  for (size_t index = 0; index < body_size; index++) {
    body[index] = static_cast<uint8_t>(0x30 + index);
  }
  return zulsim::TpmResponse(tag, code, body);
}

DeviceAnswers::DeviceAnswers() {
  bus_.set_latency_ps(0);
  bus_.MapPorts(zulfacts::cmos::kFirstPort, zulfacts::cmos::kPortCount, &cmos_);
  bus_.MapMmio(zulfacts::ptt::kStatusAddress, 4, &ptt_status_);
}

DeviceAnswers::DeviceAnswers(SeedInterface interface, std::vector<Bytes> responses,
                             std::string_view failing_knob, bool idle_bypass)
    : DeviceAnswers() {
  const size_t failing_command = responses.size() + 1;
  engine_.AnswerInTurn(std::move(responses));
  zulsim::MmioDevice *window = nullptr;
  if (interface == SeedInterface::kFifo) {
    fifo_ = std::make_unique<zulsim::TisFifoModel>(clock_, engine_);
    fifo_->settings().tpm_establishment = false;
    window = fifo_.get();
  } else {
    zulsim::CrbConfig config =
        interface == SeedInterface::kPtt ? zulsim::CrbConfig::Ptt() : zulsim::CrbConfig{};
    config.establishment = false;
    config.idle_bypass = idle_bypass;
    crb_ = std::make_unique<zulsim::CrbModel>(clock_, engine_, config);
    window = crb_.get();
  }
  ptt_status_.set_present(interface == SeedInterface::kPtt);
  bus_.MapMmio(zulfacts::kTpmWindowBase, zulfacts::kTpmWindowSize, window);
  if (failing_knob.empty()) {
    return;
  }
  const zulsim::FaultKnob *knob =
      zulsim::FindKnob(zulsim::TisFifoModel::FaultKnobs(), failing_knob);
  if (knob == nullptr) {
    knob = zulsim::FindKnob(zulsim::CrbModel::FaultKnobs(), failing_knob);
  }
  ZUL_FUZZ_CHECK(knob != nullptr, "no knob %.*s", static_cast<int>(failing_knob.size()),
                 failing_knob.data());
  engine_.set_observer([this, knob, failing_command](const zulsim::TpmExchange &) {
    if (engine_.history().size() == failing_command) {
      zulsim::FaultTargets targets;
      targets.fifo = fifo_.get();
      targets.crb = crb_.get();
      knob->set(targets, true);
      failed_ = true;
    }
  });
}

// The observer captures this and uses fifo_ and crb_, which are destroyed before engine_, so it is
// removed first.
DeviceAnswers::~DeviceAnswers() { engine_.set_observer(nullptr); }

void DeviceAnswers::Sync() {
  // 1,000,000 / 2112 rounds down to 473, so 2112 ticks (1 us) count as 998,976 ps here: the
  // models' time runs slightly slow.
  const uint64_t now = ChaosMachine::Get().tsc() * kPsPerTick;
  if (now > clock_.now_ps()) {
    clock_.Advance(now - clock_.now_ps());
  }
}

uint32_t DeviceAnswers::MmioRead(uint64_t address, unsigned width) {
  Sync();
  return bus_.ReadMmio(address, width);
}

uint8_t DeviceAnswers::PortIn(uint16_t port) {
  Sync();
  return bus_.ReadPort(port);
}

void DeviceAnswers::MmioWritten(uint64_t address, unsigned width, uint32_t value) {
  Sync();
  bus_.WriteMmio(address, width, value);
}

void DeviceAnswers::PortWritten(uint16_t port, uint8_t value) {
  Sync();
  bus_.WritePort(port, value);
}

FixedAnswers FixedAnswersAfter(std::string_view failing_knob) {
  if (failing_knob == "crb.start-stuck") {
    // CapCRB and InterfaceType CRB, so the interface stays; START never clears.
    return {0xFF, zulfacts::interface_id::kCapCrb | zulfacts::interface_id::kTypeCrb, false};
  }
  // Any other knob name ends here. settled is false, as otherwise the answers for the three
  // special registers would override the all-ones value.
  return {0xFF, 0xFFFFFFFF, false};
}

}  // namespace zulfuzz
