// The CRB transport through a chaotic register window: one CrbSendReceive,
// with every register read (the PTT status register and the data buffer at
// whatever address the TPM reports included) answered by the fuzz input.
//
// Input: what reads answer once the input runs out (FixedAnswersFor), call
// shape (0-15: 1 null command, 2 null response, 3 null size),
// command size (0-1400), capacity (0-1400), boot mode (S3 or not), failing
// GetBootMode calls (0-2), the command's first bytes (front), then the
// window's answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <cstring>
#include <memory>

#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "facts/PlatformFacts.h"
#include "machine/chaos/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/DeviceAnswers.h"
#include "sim/check/TimeBound.h"
#include "sim/devices/CrbDecoder.h"

namespace zulfuzz {
namespace {

namespace crb = zulfacts::crb;
namespace limits = zulfacts::limits;
using zulfacts::TpmAddress;
constexpr uint64_t kLocState = TpmAddress(crb::kLocState);
constexpr uint64_t kLocCtrl = TpmAddress(crb::kLocCtrl);
constexpr uint64_t kInterfaceId = TpmAddress(zulfacts::interface_id::kOffset);
constexpr uint64_t kCtrlReq = TpmAddress(crb::kCtrlReq);
constexpr uint64_t kCtrlSts = TpmAddress(crb::kCtrlSts);
constexpr uint64_t kCtrlStart = TpmAddress(crb::kCtrlStart);
constexpr uint64_t kCmdSize = TpmAddress(crb::kCmdSize);
constexpr uint64_t kCmdAddress = TpmAddress(crb::kCmdLowAddress);
constexpr uint64_t kRspSize = TpmAddress(crb::kRspSize);
constexpr uint64_t kRspAddress = TpmAddress(crb::kRspLowAddress);
constexpr uint64_t kHeaderRead = limits::kCrbResponseHeaderRead;

constexpr uint32_t kMaxCommand = 1400;
constexpr uint32_t kMaxCapacity = 1400;
constexpr size_t kCommandBytesFromInput = 64;
// Bytes behind the stated capacity that must keep kFill. They also give the 12-byte header room in
// the vector when the capacity is smaller than that, even 0.
constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0xA5;

enum Shape : uint8_t { kNormal = 0, kNullCommand = 1, kNullResponse = 2, kNullSize = 3 };
// Shapes 4 to 15 match none of the null cases and so run as normal calls: 13 of the 16 values pass
// real pointers.
constexpr uint8_t kShapes = 16;

struct Config {
  uint8_t shape;
  uint32_t command_size;
  uint32_t capacity;
  bool s3_resume;
  uint8_t boot_mode_failures;
  Bytes command;  // the first bytes; the rest are zero
};

// The order and ranges of these reads are the seed format. WriteConfig must mirror them field for
// field, or the seeds decode into other configurations and shifted device answers.
Config ReadConfig(FuzzedDataProvider &input) {
  Config config;
  config.shape = input.ConsumeIntegralInRange<uint8_t>(0, kShapes - 1);
  config.command_size = input.ConsumeIntegralInRange<uint32_t>(0, kMaxCommand);
  config.capacity = input.ConsumeIntegralInRange<uint32_t>(0, kMaxCapacity);
  config.s3_resume = input.ConsumeBool();
  config.boot_mode_failures = input.ConsumeIntegralInRange<uint8_t>(0, 2);
  // At most 64 bytes are asked for, and a short input may yield fewer. The resize then pads with
  // zeros, so command.size() equals command_size, which RunExchange and CheckRegisterTraffic rely
  // on when they copy and index the command.
  config.command = input.ConsumeBytes<uint8_t>(
      std::min<size_t>(config.command_size, kCommandBytesFromInput));
  config.command.resize(config.command_size, 0);
  return config;
}

void WriteConfig(SeedWriter &writer, const Config &config) {
  writer.Integral(config.shape, 0, kShapes - 1);
  writer.Integral(config.command_size, 0, kMaxCommand);
  writer.Integral(config.capacity, 0, kMaxCapacity);
  writer.Bool(config.s3_resume);
  writer.Integral(config.boot_mode_failures, 0, 2);
  // Bytes after the first 64 are not stored, so a longer command is reproduced exactly only if its
  // tail is zero, as ReadConfig will make it.
  writer.ByteString(Bytes(config.command.begin(),
                     config.command.begin() +
                         std::min<size_t>(config.command.size(), kCommandBytesFromInput)));
}

bool OneOf(EFI_STATUS status, std::initializer_list<EFI_STATUS> allowed) {
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// Covers reads and writes alike. Writes are narrowed further by ControlWriteAllowed, so a register
// newly used by the module may need an entry in both.
bool IsCrbControlRegister(uint64_t address) {
  switch (address) {
    case kLocState:
    case kLocCtrl:
    case kInterfaceId:
    case kCtrlReq:
    case kCtrlSts:
    case kCtrlStart:
    case kCmdSize:
    case kCmdAddress:
    case kRspSize:
    case kRspAddress:
      return true;
    default:
      return false;
  }
}

// The values the module may write to each control register.
bool ControlWriteAllowed(uint64_t address, uint32_t value) {
  switch (address) {
    case kLocCtrl:
      return value == crb::kLocCtrlRequestAccess;  // never a relinquish
    case kCtrlReq:
      return value == crb::kCtrlReqCmdReady || value == crb::kCtrlReqGoIdle;
    case kCtrlStart:
      return value == crb::kCtrlStartCommand;
    case kCmdAddress:
    case kRspAddress:
      return value == TpmAddress(crb::kDataBuffer);
    case kCmdSize:
    case kRspSize:
      return value == crb::kModuleBufferSize;
    // Reached by kLocState, kInterfaceId and kCtrlSts, which are thereby read-only for the module.
    default:
      return false;
  }
}

// What the harness read from the register traffic of one exchange.
struct CrbTraffic {
  // Both addresses hold the value last read from or written to their register, and 0 until then.
  // They are what the single-byte accesses are measured against.
  uint64_t command_address = 0;
  uint64_t response_address = 0;
  // Counts the command bytes written so far and is also the index of the next one expected.
  size_t sent = 0;
  bool started = false;
  // Steps of each wait: one locality request, cmdReady or goIdle write per
  // step, one START read per step (and one before the first).
  uint64_t locality_requests = 0;
  uint64_t ready_requests = 0;
  uint64_t idle_requests = 0;
  uint64_t start_reads = 0;
  // Bytes of both passes over the response buffer in the order read: the header first, then the
  // whole response again from its start.
  std::vector<uint8_t> buffer_reads;
  // The simulator's decoder, fed the same accesses (CheckDecoderAgrees).
  zulsim::CrbDecoder decoder;
};

// Register traffic: control registers 32 bits wide (the interface identifier
// also 16), the PTT status register read, and single bytes in the command
// and response buffers at the addresses the TPM reported.
CrbTraffic CheckRegisterTraffic(const Config &config, std::span<const Access> accesses) {
  CrbTraffic traffic;
  for (size_t index = 0; index < accesses.size(); index++) {
    const Access &access = accesses[index];
    // Fed before the checks and for each access, so that the decoder sees the same sequence the
    // harness judges.
    traffic.decoder.OnAccess(AsBusAccess(access));
    bool read = access.kind == AccessKind::kMmioRead;
    bool write = access.kind == AccessKind::kMmioWrite;
    ZUL_FUZZ_CHECK(read || write, "port access%s", RecentAccesses(index, 4).c_str());
    // Tested before the control registers because the PTT status address is not in their list and
    // its reads would otherwise be reported.
    if (access.width == 4 && access.address == zulfacts::ptt::kStatusAddress) {
      ZUL_FUZZ_CHECK(read, "PTT status written%s", RecentAccesses(index, 4).c_str());
    } else if (access.width == 4) {
      ZUL_FUZZ_CHECK(IsCrbControlRegister(access.address),
                     "32-bit access off the control registers%s",
                     RecentAccesses(index, 4).c_str());
      // A kCtrlReq write other than cmdReady is counted as goIdle here. That is sound because
      // ControlWriteAllowed, a few lines on, rejects any third value in the same pass.
      if (read && access.address == kCtrlStart) {
        traffic.start_reads++;
      } else if (write && access.address == kLocCtrl) {
        traffic.locality_requests++;
      } else if (write && access.address == kCtrlReq) {
        (access.value == crb::kCtrlReqCmdReady ? traffic.ready_requests : traffic.idle_requests)++;
      }
      // Reads count too, since the module may take over an address the TPM reports. The fuzz input
      // chooses that address, so the later byte accesses have to follow it wherever it points.
      if (read && access.address == kCmdAddress) {
        traffic.command_address = access.value;
      } else if (read && access.address == kRspAddress) {
        traffic.response_address = access.value;
      } else if (write) {
        ZUL_FUZZ_CHECK(ControlWriteAllowed(access.address, access.value), "%s",
                       RecentAccesses(index, 4).c_str());
        if (access.address == kCmdAddress) {
          traffic.command_address = access.value;
        } else if (access.address == kRspAddress) {
          traffic.response_address = access.value;
        } else if (access.address == kCtrlStart) {
          // START only once the whole command stands in the buffer.
          ZUL_FUZZ_CHECK(!traffic.started && traffic.sent == config.command_size,
                         "START after %zu of %u bytes", traffic.sent, config.command_size);
          // From here on, command bytes and a second START are findings, while reads of the
          // response buffer become legal.
          traffic.started = true;
        }
      }
    } else if (access.width == 2) {
      ZUL_FUZZ_CHECK(read && access.address == kInterfaceId, "%s",
                     RecentAccesses(index, 4).c_str());
    } else if (write) {
      // Command bytes must come in order, without gaps or repeats: with the buffer at A, a 26-byte
      // command goes to A through A+25. The test of sent against command_size stands before the
      // indexing and keeps it in range.
      ZUL_FUZZ_CHECK(!traffic.started && traffic.sent < config.command_size &&
                         access.address == traffic.command_address + traffic.sent &&
                         access.value == config.command[traffic.sent],
                     "command byte %zu at 0x%llx (buffer 0x%llx)%s", traffic.sent,
                     static_cast<unsigned long long>(access.address),
                     static_cast<unsigned long long>(traffic.command_address),
                     RecentAccesses(index, 4).c_str());
      traffic.sent++;
    } else {
      // The window is at least the header read long, so a capacity of 5 still allows offsets 0 to
      // 11, while a capacity of 1024 allows 0 to 1023. An address of 0 means no response buffer is
      // known yet.
      ZUL_FUZZ_CHECK(traffic.started && traffic.response_address != 0 &&
                         access.address >= traffic.response_address &&
                         access.address < traffic.response_address +
                                              std::max<uint64_t>(kHeaderRead, config.capacity),
                     "byte read at 0x%llx (response buffer 0x%llx)%s",
                     static_cast<unsigned long long>(access.address),
                     static_cast<unsigned long long>(traffic.response_address),
                     RecentAccesses(index, 4).c_str());
      traffic.buffer_reads.push_back(static_cast<uint8_t>(access.value));
    }
  }
  return traffic;
}

// Each wait ends at its limit: one locality wait, one ready wait, a go-idle
// wait before the command and after the response, START before and after.
void CheckWaitSteps(const CrbTraffic &traffic) {
  ZUL_FUZZ_CHECK(traffic.locality_requests <= limits::kCrbLocalityWaitSteps,
                 "%llu locality requests",
                 static_cast<unsigned long long>(traffic.locality_requests));
  // The ready and idle loops write once more before they test their count;
  // START is read once before its first step.
  ZUL_FUZZ_CHECK(traffic.ready_requests <= limits::kCrbReadyWaitSteps + 1,
                 "%llu cmdReady requests",
                 static_cast<unsigned long long>(traffic.ready_requests));
  // Twice the limit because the two goIdle waits, before the command and after the response, share
  // one counter; the extra step applies to each of them.
  ZUL_FUZZ_CHECK(traffic.idle_requests <= 2 * (limits::kCrbIdleWaitSteps + 1),
                 "%llu goIdle requests", static_cast<unsigned long long>(traffic.idle_requests));
  ZUL_FUZZ_CHECK(traffic.start_reads <= 2 * (limits::kCrbStartWaitSteps + 1), "%llu START reads",
                 static_cast<unsigned long long>(traffic.start_reads));
}

// The caller's buffer holds what was read into it and nothing more: the 12
// header bytes, then (once the size passed its checks) the whole response
// from the start, its size within the capacity.
void CheckCallerBuffer(const Config &config, const CrbTraffic &traffic, EFI_STATUS status,
                       const std::vector<uint8_t> &response, UINT32 response_size) {
  const std::vector<uint8_t> &buffer_reads = traffic.buffer_reads;
  size_t written = 0;
  // More than the header means that the second pass took place. A 50-byte response gives 12 + 50 =
  // 62 reads; any other total means that the pass stopped early or ran on.
  if (buffer_reads.size() > kHeaderRead) {
    ZUL_FUZZ_CHECK(response_size >= limits::kCrbResponseMinimum && response_size <= config.capacity &&
                       buffer_reads.size() == kHeaderRead + response_size,
                   "response size %u, capacity %u, %zu bytes read", response_size,
                   config.capacity, buffer_reads.size());
    // The second pass starts again at the first byte and overwrites the header, so the last
    // response_size reads are compared with the start of the caller's buffer.
    ZUL_FUZZ_CHECK(std::equal(buffer_reads.end() - response_size, buffer_reads.end(),
                              response.begin()),
                   "response differs from the bytes read");
    // A 10-byte response is shorter than the 12-byte header read, so bytes 10 and 11 still hold
    // what the first pass left and must not be tested for kFill.
    written = std::max<size_t>(response_size, kHeaderRead);
  } else if (!buffer_reads.empty()) {
    // With the header alone the call must have failed, and a header read cut short is a finding as
    // well.
    ZUL_FUZZ_CHECK(buffer_reads.size() == kHeaderRead && status != EFI_SUCCESS,
                   "%zu bytes read, status 0x%llx", buffer_reads.size(),
                   static_cast<unsigned long long>(status));
    ZUL_FUZZ_CHECK(std::equal(buffer_reads.begin(), buffer_reads.end(), response.begin()),
                   "header differs from the bytes read");
    written = kHeaderRead;
  }
  if (status == EFI_SUCCESS) {
    ZUL_FUZZ_CHECK(buffer_reads.size() > kHeaderRead, "success without a response");
  }
  // Runs through the guard bytes. If nothing was read, written is 0 and the whole buffer must be
  // untouched, which also covers the calls given a null response.
  for (size_t index = written; index < response.size(); index++) {
    ZUL_FUZZ_CHECK(response[index] == kFill, "byte %zu written (capacity %u, status 0x%llx)",
                   index, config.capacity, static_cast<unsigned long long>(status));
  }
}

// The simulator's decoder reassembles the same exchange from the same
// accesses: the command written, START, the last pass read back.
void CheckDecoderAgrees(const Config &config, const CrbTraffic &traffic) {
  const zulsim::CrbDecoder &decoder = traffic.decoder;
  const std::vector<uint8_t> &buffer_reads = traffic.buffer_reads;
  // With no command byte written the decoder must have seen nothing, and the comparison ends here.
  const zulsim::BusExchange *only = OnlyExchange(decoder.exchanges(), traffic.sent != 0);
  if (only == nullptr) {
    return;
  }
  const zulsim::BusExchange &decoded = *only;
  // The sizes are compared first, so std::equal stays inside config.command: sent never exceeds
  // command_size.
  ZUL_FUZZ_CHECK(decoded.started == traffic.started && decoded.command.size() == traffic.sent &&
                     std::equal(decoded.command.begin(), decoded.command.end(),
                                config.command.begin()),
                 "decoder: %zu bytes, started %d; harness: %zu bytes, START %d",
                 decoded.command.size(), decoded.started, traffic.sent, traffic.started);
  // Stays empty when nothing was read, which differs from a response of zero bytes: the decoder
  // must then report no response at all.
  std::optional<Bytes> kept;
  if (buffer_reads.size() > kHeaderRead) {
    // Drops the first pass, as the second repeats its bytes: of 62 reads the last 50 are kept.
    kept = Bytes(buffer_reads.begin() + kHeaderRead, buffer_reads.end());
  } else if (!buffer_reads.empty()) {
    kept = buffer_reads;
  }
  ZUL_FUZZ_CHECK(decoded.response == kept, "decoder read back %zu bytes, harness kept %zu",
                 decoded.response ? decoded.response->size() : 0, kept ? kept->size() : 0);
}

void RunExchange(const Config &config, AnswerSource &answers) {
  ChaosMachine &machine = ChaosMachine::Get();
  // The machine's run starts before the Foundation is set up, since FreshFoundation hands its
  // services pointer to the machine.
  machine.Begin(&answers);
  PEI_FOUNDATION &foundation = FreshFoundation(config.s3_resume ? zulfacts::boot_mode::kS3Resume
                                                         : zulfacts::boot_mode::kFullConfiguration);
  // Sets how many GetBootMode calls fail, from 0 to 2, so the module is also run without a boot
  // mode at first.
  PeiFoundationInjectFault(&foundation, PeiServiceGetBootMode, config.boot_mode_failures,
                           EFI_DEVICE_ERROR);
  // The bound grows with the command size and capacity of this input. It is set as the machine's
  // limit for the call and compared with the clock once more at the end.
  const uint64_t kBound = TicksFromPs(
      zulsim::time_bound::CrbExchangePs(config.command_size, config.capacity, kMachineCosts));
  machine.SetTimeLimit(kBound, "a CRB exchange");

  // Allocated at exactly command_size bytes, so no spare room of the harness hides a read past the
  // command. For size 0 the pointer is still not null, which keeps that case apart from
  // kNullCommand.
  std::unique_ptr<uint8_t[]> command(new uint8_t[config.command_size]);
  std::copy(config.command.begin(), config.command.end(), command.get());
  std::vector<uint8_t> response(config.capacity + kGuard, kFill);
  // Carries the capacity in and the response size out; CheckCallerBuffer reads it after the call.
  UINT32 response_size = config.capacity;

  EFI_STATUS status =
      CrbSendReceive(config.shape == kNullCommand ? nullptr : command.get(), config.command_size,
                     config.shape == kNullResponse ? nullptr : response.data(),
                     config.shape == kNullSize ? nullptr : &response_size);

  // A closed list: a status the transport newly returns has to be added here, or it is reported as
  // a finding.
  ZUL_FUZZ_CHECK(OneOf(status, {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                EFI_DEVICE_ERROR, EFI_ABORTED, EFI_BUFFER_TOO_SMALL,
                                EFI_BAD_BUFFER_SIZE}),
                 "status 0x%llx", static_cast<unsigned long long>(status));
  // Comes before the other checks because they work on the traffic it gathers.
  const CrbTraffic traffic = CheckRegisterTraffic(config, machine.accesses());
  if (status == EFI_SUCCESS) {
    ZUL_FUZZ_CHECK(traffic.started, "success without START");
  }
  CheckWaitSteps(traffic);
  CheckCallerBuffer(config, traffic, status, response, response_size);
  CheckDecoderAgrees(config, traffic);
  ZUL_FUZZ_CHECK(machine.tsc() <= kBound, "virtual time over the bound");
}

}  // namespace

void MakeSeeds() {
  namespace tpm = zulfacts::tpm;
  // The seeds give this command a size of 26, and the loop below fits the bytes to each seed's
  // command_size.
  const Bytes pcr_read(std::begin(tpm::kTpm20PcrReadCommand), std::end(tpm::kTpm20PcrReadCommand));
  const uint16_t tag = tpm::kTpm20NoSessions;
  constexpr SeedInterface kCrb = SeedInterface::kCrb;
  constexpr SeedInterface kPtt = SeedInterface::kPtt;
  struct Seed {
    const char *name;
    Config config;
    SeedInterface interface;
    bool idle_bypass;
    std::vector<Bytes> responses;
    std::string_view failing_knob;
  };
  // The Config values are positional: shape, command size, capacity, S3 resume, GetBootMode
  // failures, command. TpmResponse adds a 10-byte header to the body, so in response-over-capacity
  // a body of 60 makes 70 bytes against a capacity of 64.
  const Seed seeds[] = {
      {"pcr-read-answered", {0, 26, 1024, false, 0, pcr_read}, kCrb, false,
       {TpmResponse(tag, 0, 40)}, {}},
      {"idle-bypass", {0, 26, 1024, false, 0, pcr_read}, kCrb, true,
       {TpmResponse(tag, tpm::kTpm20RcInitialize)}, {}},
      {"ptt-holding-locality", {0, 26, 1024, false, 0, pcr_read}, kPtt, false,
       {TpmResponse(tag, 0, 12)}, {}},
      {"ptt-on-s3-resume", {0, 26, 1024, true, 0, pcr_read}, kPtt, true, {TpmResponse(tag, 0)},
       {}},
      {"response-over-capacity", {0, 26, 64, false, 0, pcr_read}, kCrb, false,
       {TpmResponse(tag, 0, 60)}, {}},
      {"refused-tag", {0, 26, 1024, false, 0, pcr_read}, kCrb, false,
       {TpmResponse(tpm::kTpm12ResponseCommand, 0x1E)}, {}},
      {"command-over-buffer", {0, 1300, 1024, false, 0, pcr_read}, kCrb, false,
       {TpmResponse(tag, 0)}, {}},
      {"start-stuck", {0, 26, 1024, false, 0, pcr_read}, kCrb, false, {}, "crb.start-stuck"},
  };
  for (const Seed &seed : seeds) {
    DeviceAnswers model(seed.interface, seed.responses, seed.failing_knob, seed.idle_bypass);
    Config config = seed.config;
    // RunExchange copies command.size() bytes into an allocation of command_size, so the two must
    // agree. For command-over-buffer this pads the command with zeros to 1300 bytes, a tail
    // ReadConfig restores although only 64 bytes are stored.
    config.command.resize(config.command_size, 0);
    // Takes the same RunExchange that FuzzOne runs, so a seed is recorded from the register
    // traffic its replay will produce.
    WriteRecordedSeed(seed.name, model, seed.failing_knob, config, RunExchange, WriteConfig);
  }
}

// The fixed answers are consumed first, then the configuration, and the device answers take what
// remains.
void FuzzOne(FuzzedDataProvider &input) { RunFromInput(input, ReadConfig, RunExchange); }

}  // namespace zulfuzz
