// The FIFO transport through a chaotic register window: one exchange as the
// front end makes it (request the locality, send and receive, release after a
// success), with every register read answered by the fuzz input.
//
// Input: what reads answer once the input runs out (FixedAnswersFor), command
// size (0-48), response capacity (0-1100), the command bytes
// (front), then the window's answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <cstring>
#include <memory>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "facts/PlatformFacts.h"
#include "machine/chaos/ChaosMachine.h"
#include "fuzz/DeviceAnswers.h"
#include "fuzz/FuzzSupport.h"
#include "sim/check/TimeBound.h"
#include "sim/devices/TisFifoDecoder.h"

namespace zulfuzz {
namespace {

namespace fifo = zulfacts::fifo;
namespace limits = zulfacts::limits;
// Requests the locality, runs one TisSendReceive and releases the locality after a success, with
// register reads answered from the fuzz input; the record of accesses is then checked against the
// command, the response buffer and the returned statuses. Input is consumed as fixed answers,
// Config and register answers, and MakeSeeds writes its seeds in the same order from exchanges
// with a device model. Both ways go through RunExchange, which uses the single ChaosMachine for
// the access record and the virtual clock.
constexpr uint64_t kAccess = zulfacts::TpmAddress(fifo::kAccess);
constexpr uint64_t kSts = zulfacts::TpmAddress(fifo::kSts);
constexpr uint64_t kBurstLow = zulfacts::TpmAddress(fifo::kBurstCountLow);
constexpr uint64_t kBurstHigh = zulfacts::TpmAddress(fifo::kBurstCountHigh);
constexpr uint64_t kDataFifo = zulfacts::TpmAddress(fifo::kDataFifo);

constexpr uint32_t kMaxCommand = 48;
constexpr uint32_t kMaxCapacity = 1100;
// Bytes behind the capacity that must still hold kFill after the call, so that a write past the
// end shows.
constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0xA5;

// command must hold exactly command_size bytes: RunExchange copies all of it into an allocation of
// that size and compares each sent byte with it. ReadConfig ensures this by resizing; the seeds
// have to state the right number themselves.
struct Config {
  uint32_t command_size;
  uint32_t capacity;
  Bytes command;
};

Config ReadConfig(FuzzedDataProvider &input) {
  Config config;
  config.command_size = input.ConsumeIntegralInRange<uint32_t>(0, kMaxCommand);
  config.capacity = input.ConsumeIntegralInRange<uint32_t>(0, kMaxCapacity);
  config.command = input.ConsumeBytes<uint8_t>(config.command_size);
  // A short input yields fewer bytes than asked for; the missing ones become zeros, so the size
  // drawn above stays valid.
  config.command.resize(config.command_size, 0);
  return config;
}

// Must keep the order and ranges of ReadConfig, since the range decides how many input bytes a
// number takes: one for 0 to 48, two for 0 to 1100.
void WriteConfig(SeedWriter &writer, const Config &config) {
  writer.Integral(config.command_size, 0, kMaxCommand);
  writer.Integral(config.capacity, 0, kMaxCapacity);
  writer.ByteString(config.command);
}

bool OneOf(EFI_STATUS status, std::initializer_list<EFI_STATUS> allowed) {
  for (EFI_STATUS candidate : allowed) {
    if (status == candidate) {
      return true;
    }
  }
  return false;
}

bool IsFifoRegister(uint64_t address) {
  return address == kAccess || address == kSts || address == kBurstLow || address == kBurstHigh ||
         address == kDataFifo;
}

// What the harness read from the register traffic of one exchange.
struct FifoTraffic {
  Bytes sent;
  Bytes received;
  bool go_written = false;
  // Once the input has run out the answers no longer change: a correct
  // transport then polls one register through at most three waits in a row
  // (a burst count's two bytes count as one register).
  uint64_t longest_poll_run = 0;
  // The simulator's decoder, fed the same accesses (CheckDecoderAgrees).
  zulsim::TisFifoDecoder decoder;
};

// Register traffic: 8-bit accesses to the FIFO registers only, and only the
// control values the FIFO interface defines.
FifoTraffic CheckRegisterTraffic(const Config &config, std::span<const Access> accesses) {
  FifoTraffic traffic;
  Bytes &sent = traffic.sent;
  uint64_t polled = 0;
  uint64_t poll_run = 0;
  for (size_t index = 0; index < accesses.size(); index++) {
    const Access &access = accesses[index];
    traffic.decoder.OnAccess(AsBusAccess(access));
    ZUL_FUZZ_CHECK(access.width == 1 && IsFifoRegister(access.address) &&
                       (access.kind == AccessKind::kMmioRead ||
                        access.kind == AccessKind::kMmioWrite),
                   "stray access%s", RecentAccesses(index, 4).c_str());
    uint64_t register_polled =
        access.address == kBurstHigh ? kBurstLow : access.address;
    if (access.kind == AccessKind::kMmioRead && access.exhausted) {
      poll_run = register_polled == polled ? poll_run + 1 : 1;
      polled = register_polled;
      traffic.longest_poll_run = std::max(traffic.longest_poll_run, poll_run);
    } else {
      polled = 0;
    }
    if (access.kind != AccessKind::kMmioWrite) {
      if (access.address == kDataFifo) {
        traffic.received.push_back(static_cast<uint8_t>(access.value));
      }
      continue;
    }
    if (access.address == kAccess) {
      ZUL_FUZZ_CHECK(access.value == fifo::kAccessRequestUse ||
                         access.value == fifo::kAccessActiveLocality,
                     "%s", RecentAccesses(index, 4).c_str());
    } else if (access.address == kSts) {
      ZUL_FUZZ_CHECK(access.value == fifo::kStsCommandReady || access.value == fifo::kStsGo, "%s",
                     RecentAccesses(index, 4).c_str());
      if (access.value == fifo::kStsGo) {
        // tpmGo only once the whole command has gone out.
        ZUL_FUZZ_CHECK(!traffic.go_written && sent.size() == config.command_size,
                       "tpmGo after %zu of %u bytes", sent.size(), config.command_size);
        traffic.go_written = true;
      }
    } else if (access.address == kDataFifo) {
      ZUL_FUZZ_CHECK(!traffic.go_written && sent.size() < config.command_size &&
                         access.value == config.command[sent.size()],
                     "command byte %zu wrong or extra%s", sent.size(),
                     RecentAccesses(index, 4).c_str());
      sent.push_back(static_cast<uint8_t>(access.value));
    } else {
      ZUL_FUZZ_CHECK(false, "write to a read-only register%s", RecentAccesses(index, 4).c_str());
    }
  }
  return traffic;
}

// Every return after a successful command-ready step leaves the TPM ready:
// the exchange's last write is commandReady.
void CheckLeftReady(std::span<const Access> exchange, EFI_STATUS status) {
  const Access *last_write = nullptr;
  for (const Access &access : exchange) {
    if (access.kind == AccessKind::kMmioWrite) {
      last_write = &access;
    }
  }
  ZUL_FUZZ_CHECK(last_write != nullptr && last_write->address == kSts &&
                     last_write->value == fifo::kStsCommandReady,
                 "status 0x%llx without a last commandReady",
                 static_cast<unsigned long long>(status));
}

// The simulator's decoder reassembles the same exchange from the same
// accesses: what was written, whether tpmGo followed, what was read back.
void CheckDecoderAgrees(const FifoTraffic &traffic) {
  const zulsim::TisFifoDecoder &decoder = traffic.decoder;
  const zulsim::BusExchange *only = OnlyExchange(decoder.exchanges(), !traffic.sent.empty());
  if (only == nullptr) {
    return;
  }
  const zulsim::BusExchange &decoded = *only;
  ZUL_FUZZ_CHECK(decoded.command == traffic.sent && decoded.started == traffic.go_written,
                 "decoder: %zu bytes, started %d; harness: %zu bytes, tpmGo %d",
                 decoded.command.size(), decoded.started, traffic.sent.size(), traffic.go_written);
  ZUL_FUZZ_CHECK(traffic.received.empty() ? !decoded.response : decoded.response == traffic.received,
                 "decoder read back %zu bytes, harness %zu",
                 decoded.response ? decoded.response->size() : 0, traffic.received.size());
}

// The response buffer holds exactly the bytes taken from the FIFO, in order,
// and the stored size counts them.
void CheckResponseBuffer(const Config &config, const FifoTraffic &traffic, EFI_STATUS status,
                         const std::vector<uint8_t> &response,
                         const TisBufferEntry &response_entry) {
  const Bytes &received = traffic.received;
  ZUL_FUZZ_CHECK(received.size() <= config.capacity, "%zu bytes read into %u", received.size(),
                 config.capacity);
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    ZUL_FUZZ_CHECK(response_entry.Size == received.size(), "size %llu, %zu bytes read",
                   static_cast<unsigned long long>(response_entry.Size), received.size());
  } else {
    ZUL_FUZZ_CHECK(response_entry.Size == config.capacity, "size changed to %llu on 0x%llx",
                   static_cast<unsigned long long>(response_entry.Size),
                   static_cast<unsigned long long>(status));
  }
  ZUL_FUZZ_CHECK(std::equal(received.begin(), received.end(), response.begin()),
                 "response bytes differ from the FIFO's");
  for (size_t index = received.size(); index < response.size(); index++) {
    ZUL_FUZZ_CHECK(response[index] == kFill, "byte %zu written (capacity %u, %zu read)", index,
                   config.capacity, received.size());
  }
}

void RunExchange(const Config &config, AnswerSource &answers) {
  ChaosMachine &machine = ChaosMachine::Get();
  machine.Begin(&answers);
  uint64_t bound = TicksFromPs(
      zulsim::time_bound::FifoExchangePs(config.command_size, config.capacity, kMachineCosts));
  machine.SetTimeLimit(bound, "a FIFO exchange");

  // Exactly as large as the command: ASan sees any read past it.
  std::unique_ptr<uint8_t[]> command(new uint8_t[config.command_size]);
  std::copy(config.command.begin(), config.command.end(), command.get());
  std::vector<uint8_t> response(config.capacity + kGuard, kFill);
  TisBufferEntry command_entry = {AddressOf(command.get()), config.command_size};
  TisBufferEntry response_entry = {AddressOf(response.data()), config.capacity};

  EFI_STATUS request = TisRequestLocality();
  size_t exchange_first = machine.accesses().size();
  EFI_STATUS status = TisSendReceive(&command_entry, &response_entry);
  size_t exchange_end = machine.accesses().size();
  EFI_STATUS release = EFI_SUCCESS;
  if (status == EFI_SUCCESS) {
    release = TisReleaseLocality();
  }

  ZUL_FUZZ_CHECK(OneOf(request, {EFI_SUCCESS, EFI_NOT_READY}), "request 0x%llx",
                 static_cast<unsigned long long>(request));
  ZUL_FUZZ_CHECK(OneOf(status, {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                EFI_ABORTED, EFI_TIMEOUT, EFI_BUFFER_TOO_SMALL}),
                 "send/receive 0x%llx", static_cast<unsigned long long>(status));
  ZUL_FUZZ_CHECK(OneOf(release, {EFI_SUCCESS, EFI_DEVICE_ERROR}), "release 0x%llx",
                 static_cast<unsigned long long>(release));

  const std::span<const Access> accesses = machine.accesses();
  const FifoTraffic traffic = CheckRegisterTraffic(config, accesses);
  if (status == EFI_SUCCESS) {
    ZUL_FUZZ_CHECK(traffic.go_written, "success without the whole command sent");
  }
  ZUL_FUZZ_CHECK(traffic.longest_poll_run <= 3 * limits::kTisValidWaitPolls,
                 "%llu reads in a row of one register that no longer changes",
                 static_cast<unsigned long long>(traffic.longest_poll_run));
  if (status != EFI_DEVICE_ERROR) {
    CheckLeftReady(accesses.subspan(exchange_first, exchange_end - exchange_first), status);
  }
  CheckDecoderAgrees(traffic);
  CheckResponseBuffer(config, traffic, status, response, response_entry);
  ZUL_FUZZ_CHECK(machine.tsc() <= bound, "virtual time over the bound");
}

}  // namespace

void MakeSeeds() {
  namespace tpm = zulfacts::tpm;
  const Bytes pcr_read(std::begin(tpm::kTpm20PcrReadCommand), std::end(tpm::kTpm20PcrReadCommand));
  const Bytes startup(std::begin(tpm::kTpm20StartupClearCommand),
                      std::end(tpm::kTpm20StartupClearCommand));
  const uint16_t tag = tpm::kTpm20NoSessions;
  struct Seed {
    const char *name;
    Config config;
    std::vector<Bytes> responses;
    std::string_view failing_knob;
  };
  const Seed seeds[] = {
      {"pcr-read-answered", {26, 1024, pcr_read}, {TpmResponse(tag, 0, 40)}, {}},
      {"startup-refused", {12, 1024, startup}, {TpmResponse(tag, tpm::kTpm20RcInitialize)}, {}},
      {"response-too-long", {12, 16, startup}, {TpmResponse(tag, 0, 20)}, {}},
      {"response-fills-buffer", {12, 16, startup}, {TpmResponse(tag, 0, 6)}, {}},
      {"one-byte-command", {1, 64, {0x80}}, {TpmResponse(tag, 0)}, {}},
      {"silent-after-command", {12, 1024, startup}, {}, "fifo.vanish"},
  };
  for (const Seed &seed : seeds) {
    DeviceAnswers model(SeedInterface::kFifo, seed.responses, seed.failing_knob);
    WriteRecordedSeed(seed.name, model, seed.failing_knob, seed.config, RunExchange, WriteConfig);
  }
  // A TPM that never answers: every register reads 0, every wait runs out.
  SeedWriter silent;
  silent.Fixed(FixedAnswers{0x00, 0, false});
  WriteConfig(silent, {26, 1024, pcr_read});
  WriteSeed("silent-tpm", silent.Finish());
}

void FuzzOne(FuzzedDataProvider &input) { RunFromInput(input, ReadConfig, RunExchange); }

}  // namespace zulfuzz
