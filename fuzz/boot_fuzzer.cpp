// The whole boot: the entry point, then the master boot mode PPI (which runs
// the module's notify function), over a chaotic register window and chaotic
// PEI services: variables of any size and content, failing services, any
// boot mode.
//
// Input: what reads answer once the input runs out (FixedAnswersFor), boot
// mode (0: full configuration, 1-2: S3 resume, 3: any 32-bit
// value), "Setup" and "CpuSetup" (each: kind 0 absent, 1 the size read,
// 2 any size, 3 under another GUID; size; fill byte; the tested byte), for each
// service a fault (calls to fail, status), then the window's answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"
#include "machine/chaos/ChaosMachine.h"
#include "fuzz/DeviceAnswers.h"
#include "fuzz/FuzzSupport.h"
#include "sim/FactsAsEfi.h"
#include "sim/check/BootInvariants.h"
#include "sim/check/TimeBound.h"
#include "sim/devices/CrbDecoder.h"
#include "sim/devices/TisFifoDecoder.h"

namespace zulfuzz {
namespace {

namespace variables = zulfacts::variables;
constexpr EFI_BOOT_MODE kS3Resume = zulfacts::boot_mode::kS3Resume;
constexpr uint32_t kMaxSetupSize = 2100;
constexpr uint32_t kMaxCpuSetupSize = 700;
constexpr uint32_t kResponseCapacity = zulfacts::limits::kResponseBufferSize;
constexpr uint32_t kLongestCommand = zulfacts::tpm::kLongestCommand;
constexpr uint64_t kCommandAddressRegister = zulfacts::TpmAddress(zulfacts::crb::kCmdLowAddress);
constexpr uint64_t kResponseAddressRegister = zulfacts::TpmAddress(zulfacts::crb::kRspLowAddress);
constexpr uint64_t kAccessRegister = zulfacts::TpmAddress(zulfacts::fifo::kAccess);
constexpr uint64_t kInterfaceIdRegister = zulfacts::TpmAddress(zulfacts::interface_id::kOffset);

enum VariableKind : uint8_t { kAbsent = 0, kReadSize = 1, kAnySize = 2, kOtherGuid = 3 };

struct VariableConfig {
  uint8_t kind = kAbsent;
  uint32_t size = 0;
  uint8_t fill = 0;
  uint8_t tested = 0;
};

struct Config {
  uint8_t boot_mode_choice = 0;
  EFI_BOOT_MODE boot_mode = 0;
  VariableConfig setup;
  VariableConfig cpu_setup;
  uint8_t fault_draw[PeiServiceCount] = {};
  uint8_t fault_status[PeiServiceCount] = {};
};

VariableConfig ReadVariable(FuzzedDataProvider &input, uint32_t read_size, uint32_t max_size) {
  VariableConfig variable;
  variable.kind = input.ConsumeIntegralInRange<uint8_t>(0, 3);
  variable.size = variable.kind == kAnySize ? input.ConsumeIntegralInRange<uint32_t>(0, max_size)
                                            : read_size;
  variable.fill = input.ConsumeIntegral<uint8_t>();
  variable.tested = input.ConsumeIntegral<uint8_t>();
  return variable;
}

void WriteVariable(SeedWriter &writer, const VariableConfig &variable, uint32_t max_size) {
  writer.Integral(variable.kind, 0, 3);
  if (variable.kind == kAnySize) {
    writer.Integral(variable.size, 0, max_size);
  }
  writer.U8(variable.fill);
  writer.U8(variable.tested);
}

Config ReadConfig(FuzzedDataProvider &input) {
  Config config;
  config.boot_mode_choice = input.ConsumeIntegralInRange<uint8_t>(0, 3);
  config.boot_mode = config.boot_mode_choice == 0   ? 0x00
                     : config.boot_mode_choice < 3 ? kS3Resume
                                                   : input.ConsumeIntegral<uint32_t>();
  config.setup = ReadVariable(input, variables::kSetupSize, kMaxSetupSize);
  config.cpu_setup = ReadVariable(input, variables::kCpuSetupSize, kMaxCpuSetupSize);
  for (unsigned service = 0; service < PeiServiceCount; service++) {
    config.fault_draw[service] = input.ConsumeIntegral<uint8_t>();
    config.fault_status[service] = input.ConsumeIntegral<uint8_t>();
  }
  return config;
}

void WriteConfig(SeedWriter &writer, const Config &config) {
  writer.Integral(config.boot_mode_choice, 0, 3);
  if (config.boot_mode_choice == 3) {
    writer.U32(config.boot_mode);
  }
  WriteVariable(writer, config.setup, kMaxSetupSize);
  WriteVariable(writer, config.cpu_setup, kMaxCpuSetupSize);
  for (unsigned service = 0; service < PeiServiceCount; service++) {
    writer.U8(config.fault_draw[service]);
    writer.U8(config.fault_status[service]);
  }
}

// One in four draws fails the service's next 0-3 calls.
uint32_t FaultCount(uint8_t draw) { return draw >= 192 ? (draw & 3) : 0; }

constexpr EFI_GUID kForeignGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

void StoreVariable(PEI_FOUNDATION &foundation, const CHAR16 *name, const EFI_GUID &guid,
                   const VariableConfig &variable, size_t tested_offset) {
  if (variable.kind == kAbsent) {
    return;
  }
  Bytes data(variable.size, variable.fill);
  if (tested_offset < data.size()) {
    data[tested_offset] = variable.tested;
  }
  const EFI_GUID &stored_guid = variable.kind == kOtherGuid ? kForeignGuid : guid;
  EFI_STATUS status =
      PeiFoundationSetVariable(&foundation, name, &stored_guid, data.data(), data.size());
  ZUL_FUZZ_CHECK(status == EFI_SUCCESS, "variable not stored");
}

// What the boot showed of the Foundation, in order with the tap messages.
struct Event {
  PEI_FOUNDATION_EVENT_KIND kind;
  EFI_STATUS status;
  bool injected;
  bool skip_ppi;
  size_t accesses_before;
};

void Observe(VOID *context, CONST PEI_FOUNDATION_EVENT *event) {
  auto *events = static_cast<std::vector<Event> *>(context);
  bool skip = event->Guid != nullptr && GuidEquals(*event->Guid, zulsim::kSkipTpmStartupGuid);
  events->push_back({event->Kind, event->Status, event->Injected != 0, skip,
                     ChaosMachine::Get().accesses().size()});
}

// The exchanges of both interfaces as the bus carried them, in order. The
// module chooses its interface per command from what the window answers, so
// each access goes to one decoder: the FIFO's from each 32-bit read of
// TPM_INTERFACE_ID_0 right after an 8-bit read of TPM_ACCESS_0 (the front
// end's presence check and interface read), the CRB's from a 16-bit read of
// TPM_INTERFACE_ID_0 (the CRB transport's first access) on.
class BusExchanges {
 public:
  void OnAccess(const Access &access, const zulsim::BusAccess &bus_access) {
    if (access.kind == AccessKind::kMmioRead && access.address == kInterfaceIdRegister) {
      if (access.width == 2) {
        on_crb_ = true;
      } else if (access.width == 4 && after_access_read_) {
        on_crb_ = false;
      }
    }
    after_access_read_ = access.kind == AccessKind::kMmioRead && access.width == 1 &&
                         access.address == kAccessRegister;
    if (on_crb_) {
      crb_.OnAccess(bus_access);
      fifo_.Skip();
    } else {
      fifo_.OnAccess(bus_access);
      crb_.Skip();
    }
  }

  std::vector<zulsim::BusExchange> Exchanges() const {
    std::vector<zulsim::BusExchange> exchanges;
    std::merge(fifo_.exchanges().begin(), fifo_.exchanges().end(), crb_.exchanges().begin(),
               crb_.exchanges().end(), std::back_inserter(exchanges),
               [](const zulsim::BusExchange &a, const zulsim::BusExchange &b) {
                 return a.first_access < b.first_access;
               });
    return exchanges;
  }

 private:
  zulsim::TisFifoDecoder fifo_;
  zulsim::CrbDecoder crb_;
  bool on_crb_ = false;
  bool after_access_read_ = false;
};

uint32_t HeaderField(const Bytes &bytes, size_t offset) {
  return zulfacts::BigEndian32(&bytes[offset]);
}

// The Startup commands of each sequence must follow the module's own
// message that its probe failed (before the Startup's first byte).
bool SaysProbeFailed(const std::vector<TapMessage> &tap, uint64_t before,
                     const std::vector<uint8_t> &startup) {
  namespace tpm = zulfacts::tpm;
  const bool tpm20 = std::equal(startup.begin(), startup.begin() + 2,
                                std::begin(tpm::kTpm20StartupClearCommand));
  const std::string_view said = tpm20 ? "[122]: The TPM20" : "[199]: The TPM12";
  return std::any_of(tap.begin(), tap.end(), [&](const TapMessage &message) {
    return message.accesses_before <= before && message.text.rfind(said, 0) == 0;
  });
}

// The entry point's result is the status of its NotifyPpi call, or success;
// the notify function returns success. Whether the notification was
// registered.
bool CheckEntryResult(const std::vector<Event> &events, EFI_STATUS entry) {
  EFI_STATUS expected_entry = EFI_SUCCESS;
  bool registered = false;
  for (const Event &event : events) {
    if (event.kind == PeiEventNotifyPpi) {
      expected_entry = event.status;
      registered = registered || event.status == EFI_SUCCESS;
    }
    if (event.kind == PeiEventNotifyReturned) {
      ZUL_FUZZ_CHECK(event.status == EFI_SUCCESS, "notify function returned 0x%llx",
                     static_cast<unsigned long long>(event.status));
    }
  }
  ZUL_FUZZ_CHECK(entry == expected_entry, "entry point returned 0x%llx",
                 static_cast<unsigned long long>(entry));
  return registered;
}

// Without a readable, active "Setup" and a readable "CpuSetup" the module
// touches no register and registers nothing.
void CheckInactiveConfiguration(const Config &config, std::span<const Access> accesses,
                                bool registered) {
  auto readable = [](const VariableConfig &variable, uint32_t size) {
    return (variable.kind == kReadSize || variable.kind == kAnySize) && variable.size <= size;
  };
  bool may_act = readable(config.setup, variables::kSetupSize) &&
                 config.setup.size > variables::kSetupActivationOffset &&
                 config.setup.tested != 0 && readable(config.cpu_setup, variables::kCpuSetupSize);
  if (!may_act) {
    ZUL_FUZZ_CHECK(accesses.empty() && !registered,
                   "inactive configuration, yet %zu accesses, registered %d", accesses.size(),
                   registered);
  }
}

// Accesses: no port (none of the module's messages is a module-entry
// record), the entry point only in the window; besides what any boot may
// touch, single bytes written to the CRB command buffer and read from the
// response buffer, wherever the TPM last reported them. The strays go to
// the observation; the exchanges as the bus carried them are returned.
std::vector<zulsim::BusExchange> CheckAccesses(std::span<const Access> accesses,
                                               size_t entry_accesses,
                                               zulsim::BootObservation &seen) {
  uint64_t command_address = 0;
  uint64_t response_address = 0;
  BusExchanges bus;
  for (size_t index = 0; index < accesses.size(); index++) {
    const Access &access = accesses[index];
    ZUL_FUZZ_CHECK(access.kind == AccessKind::kMmioRead || access.kind == AccessKind::kMmioWrite,
                   "port access%s", RecentAccesses(index, 4).c_str());
    const bool read = access.kind == AccessKind::kMmioRead;
    if (read && access.width == 4 && access.address == kCommandAddressRegister) {
      command_address = access.value;
    } else if (read && access.width == 4 && access.address == kResponseAddressRegister) {
      response_address = access.value;
    }
    const zulsim::AddressRange buffer = read ? zulsim::AddressRange{response_address, kResponseCapacity}
                                             : zulsim::AddressRange{command_address, kLongestCommand};
    const zulsim::BusAccess bus_access = AsBusAccess(access);
    bus.OnAccess(access, bus_access);
    if (!zulsim::AccessAllowed(bus_access, access.width == 1 ? std::span(&buffer, 1)
                                                             : std::span<const zulsim::AddressRange>())) {
      seen.strays.push_back(bus_access);
    }
    const bool in_window = access.address >= zulfacts::kTpmWindowBase &&
                           access.address < zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize;
    ZUL_FUZZ_CHECK(index >= entry_accesses || in_window, "entry point outside the window%s",
                   RecentAccesses(index, 6).c_str());
  }
  return bus.Exchanges();
}

// Each Startup only after the module said its probe failed.
void CheckStartupsFollowFailedProbes(const std::vector<zulsim::BusExchange> &traffic,
                                     const std::vector<TapMessage> &tap) {
  for (const zulsim::BusExchange &exchange : traffic) {
    if (!exchange.started || exchange.command.size() < zulfacts::tpm::kHeaderSize) {
      continue;
    }
    const uint32_t code = zulsim::TpmCode(exchange.command);
    if (code == zulfacts::tpm::kTpm20CcStartup || code == zulfacts::tpm::kTpm12OrdStartup) {
      ZUL_FUZZ_CHECK(SaysProbeFailed(tap, exchange.first_access, exchange.command),
                     "Startup without a failed probe (first byte at access %llu)",
                     static_cast<unsigned long long>(exchange.first_access));
    }
  }
}

// The module's dumps, compared with the bus's exchanges by the invariants:
// read without error, responses dumped exactly as long as their header says,
// within the buffer.
std::vector<zulsim::TrafficDump> CheckDumps(const std::vector<TapMessage> &tap) {
  zulsim::TrafficDumpReader dumps;
  for (const TapMessage &message : tap) {
    dumps.Feed(message.text, message.accesses_before);
  }
  ZUL_FUZZ_CHECK(dumps.error().empty(), "%s", dumps.error().c_str());
  for (const zulsim::TrafficDump &dump : dumps.exchanges()) {
    if (dump.response) {
      const Bytes &response = *dump.response;
      ZUL_FUZZ_CHECK(response.size() >= 10 && response.size() <= kResponseCapacity &&
                         HeaderField(response, 2) == response.size(),
                     "response dump of %zu bytes", response.size());
    }
  }
  return std::move(dumps.exchanges());
}

// The Skip TPM Startup PPI: each request counted against the exchanges
// before it; installed at most once, as the PPI database says.
void CheckSkipPpi(const std::vector<Event> &events, PEI_FOUNDATION &foundation,
                  zulsim::BootObservation &seen) {
  size_t installed = 0;
  for (const Event &event : events) {
    if (event.kind != PeiEventInstallPpi || !event.skip_ppi) {
      continue;
    }
    seen.skip_ppi_requests.push_back(static_cast<size_t>(
        std::count_if(seen.traffic.begin(), seen.traffic.end(),
                      [&](const zulsim::BusExchange &exchange) {
                        return exchange.started && exchange.first_access < event.accesses_before;
                      })));
    if (event.status == EFI_SUCCESS && !event.injected) {
      installed++;
    }
  }
  ZUL_FUZZ_CHECK(installed <= 1, "Skip TPM Startup PPI installed %zu times", installed);
  seen.skip_ppi_installed =
      PeiFoundationFindPpi(&foundation, &zulsim::kSkipTpmStartupGuid) != nullptr;
  ZUL_FUZZ_CHECK(seen.skip_ppi_installed == (installed == 1),
                 "PPI database disagrees with the installs");
}

void RunBoot(const Config &config, AnswerSource &answers) {
  ChaosMachine &machine = ChaosMachine::Get();
  machine.Begin(&answers);
  PEI_FOUNDATION &foundation = FreshFoundation(config.boot_mode);
  StoreVariable(foundation, variables::kSetupName, zulsim::kSetupGuid, config.setup,
                variables::kSetupActivationOffset);
  StoreVariable(foundation, variables::kCpuSetupName, zulsim::kCpuSetupGuid, config.cpu_setup,
                variables::kCpuSetupWaitBypassOffset);
  for (unsigned service = 0; service < PeiServiceCount; service++) {
    PeiFoundationInjectFault(&foundation, static_cast<PEI_FOUNDATION_SERVICE>(service),
                             FaultCount(config.fault_draw[service]),
                             ServiceFailure(config.fault_status[service]));
  }
  std::vector<Event> events;
  PeiFoundationSetObserver(&foundation, Observe, &events);
  const uint64_t bound_ps = zulsim::BootBoundPs(kMachineCosts);
  machine.SetTimeLimit(TicksFromPs(bound_ps), "a boot");

  EFI_STATUS entry = PeiFoundationDispatch(&foundation, TxtTcgPeimEntryPoint, nullptr);
  size_t entry_accesses = machine.accesses().size();
  PeiFoundationInstallMasterBootMode(&foundation, config.boot_mode);

  const bool registered = CheckEntryResult(events, entry);
  CheckInactiveConfiguration(config, machine.accesses(), registered);

  zulsim::BootObservation seen;
  seen.boot_mode = config.boot_mode;
  seen.virtual_ps = PsFromTicks(machine.tsc());
  seen.bound_ps = bound_ps;
  seen.traffic = CheckAccesses(machine.accesses(), entry_accesses, seen);
  CheckStartupsFollowFailedProbes(seen.traffic, machine.tap());
  // Whether an exchange worked as the module saw it takes the module's own
  // waits over answers that change at every read: not judged here.
  seen.exchanges = zulsim::StartedExchanges(seen.traffic);
  for (zulsim::ObservedExchange &exchange : seen.exchanges) {
    exchange.succeeded.reset();
  }
  seen.dumps = CheckDumps(machine.tap());
  CheckSkipPpi(events, foundation, seen);

  // The invariants every simulated boot is held to, as far as this machine
  // can tell (it cannot ask the TPM whether it is started).
  for (const zulsim::Violation &violation : zulsim::CheckBootInvariants(seen)) {
    ZUL_FUZZ_CHECK(false, "%.*s: %s", static_cast<int>(violation.id.size()), violation.id.data(),
                   violation.message.c_str());
  }
}

// A model whose TPM_ACCESS_0 reads 0 at the chosen 8-bit reads of it
// (counted from 1).
class ZeroAccessReads : public AnswerSource {
 public:
  ZeroAccessReads(AnswerSource &model, std::vector<size_t> zeroed)
      : model_(model), zeroed_(std::move(zeroed)) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override {
    uint32_t value = model_.MmioRead(address, width);
    if (address == kAccessRegister && width == 1 &&
        std::find(zeroed_.begin(), zeroed_.end(), ++reads_) != zeroed_.end()) {
      return 0;
    }
    return value;
  }
  uint8_t PortIn(uint16_t port) override { return model_.PortIn(port); }
  void MmioWritten(uint64_t address, unsigned width, uint32_t value) override {
    model_.MmioWritten(address, width, value);
  }

 private:
  AnswerSource &model_;
  std::vector<size_t> zeroed_;
  size_t reads_ = 0;
};

// Kept finding (of this harness): a TPM that is absent when the module begins
// Startup for TPM 2.0 and the TPM 1.2 probe, and back for TPM 1.2 Startup:
// commands the module could not begin are never dumped.
void WriteAbsentTpmSeed(const Config &config) {
  namespace tpm = zulfacts::tpm;
  const std::vector<Bytes> responses = {TpmResponse(tpm::kTpm20NoSessions, tpm::kTpm20RcInitialize),
                                        TpmResponse(tpm::kTpm12ResponseCommand, 0x1E)};
  // A dry run finds the front end's presence checks: the 8-bit read of
  // TPM_ACCESS_0 just before a read of TPM_INTERFACE_ID_0.
  std::vector<size_t> checks;
  {
    DeviceAnswers model(SeedInterface::kFifo, responses);
    RunBoot(config, model);
    size_t access_reads = 0;
    const std::span<const Access> accesses = ChaosMachine::Get().accesses();
    for (size_t index = 0; index + 1 < accesses.size(); index++) {
      const Access &access = accesses[index];
      if (access.kind == AccessKind::kMmioRead && access.width == 1 &&
          access.address == kAccessRegister) {
        access_reads++;
        if (accesses[index + 1].address == kInterfaceIdRegister) {
          checks.push_back(access_reads);
        }
      }
    }
  }
  ZUL_FUZZ_CHECK(checks.size() >= 2, "%zu presence checks", checks.size());
  // Absent at the second check, and so at the next read, the third check.
  DeviceAnswers model(SeedInterface::kFifo, responses);
  ZeroAccessReads absent(model, {checks[1], checks[1] + 1});
  RecordingAnswers answers(absent);
  RunBoot(config, answers);
  SeedWriter writer;
  writer.Fixed(FixedAnswers{});
  WriteConfig(writer, config);
  answers.AppendTo(writer);
  WriteSeed("regress-tpm-absent-for-two-commands", writer.Finish());
}

}  // namespace

void MakeSeeds() {
  namespace tpm = zulfacts::tpm;
  Config normal;
  normal.boot_mode_choice = 0;
  normal.setup = {kReadSize, variables::kSetupSize, 0, 1};
  normal.cpu_setup = {kReadSize, variables::kCpuSetupSize, 0, 0};
  Config s3 = normal;
  s3.boot_mode_choice = 1;
  s3.boot_mode = kS3Resume;
  Config bypass = normal;
  bypass.cpu_setup.tested = 1;
  Config install_fails = normal;
  install_fails.fault_draw[PeiServiceInstallPpi] = 0xC1;  // the first install fails
  Config inactive = normal;
  inactive.setup.tested = 0;

  const uint16_t tag20 = tpm::kTpm20NoSessions;
  const uint16_t tag12 = tpm::kTpm12ResponseCommand;
  Bytes ok2 = TpmResponse(tag20, 0);
  Bytes pcr2 = TpmResponse(tag20, 0, 40);
  Bytes initialize2 = TpmResponse(tag20, tpm::kTpm20RcInitialize);
  Bytes badtag12 = TpmResponse(tag12, 0x1E);
  Bytes postinit12 = TpmResponse(tag12, tpm::kTpm12InvalidPostInit);
  Bytes ok12 = TpmResponse(tag12, 0, 20);

  constexpr SeedInterface kFifo = SeedInterface::kFifo;
  constexpr SeedInterface kCrb = SeedInterface::kCrb;
  constexpr SeedInterface kPtt = SeedInterface::kPtt;
  struct Seed {
    const char *name;
    Config config;
    SeedInterface interface;
    std::vector<Bytes> responses;
    std::string_view failing_knob;  // the TPM fails at the command after the responses
  };
  const Seed seeds[] = {
      {"fifo-tpm2-not-started", normal, kFifo, {initialize2, ok2}, {}},
      {"fifo-tpm2-started-s3", s3, kFifo, {pcr2}, {}},
      {"fifo-tpm12-not-started", normal, kFifo, {badtag12, badtag12, postinit12, ok2}, {}},
      {"crb-tpm2-not-started-s3", s3, kCrb, {initialize2, ok2}, {}},
      {"crb-tpm2-started-bypass", bypass, kCrb, {pcr2}, {}},
      {"ptt-tpm2-not-started", normal, kPtt, {initialize2, ok2}, {}},
      {"fifo-install-fails", install_fails, kFifo, {initialize2, ok2, postinit12, ok12}, {}},
      {"inactive", inactive, kFifo, {ok2}, {}},
      {"fifo-tpm-vanishes-after-probe", normal, kFifo, {initialize2}, "fifo.vanish"},
      {"crb-start-stuck-at-startup", s3, kCrb, {initialize2}, "crb.start-stuck"},
  };
  for (const Seed &seed : seeds) {
    DeviceAnswers model(seed.interface, seed.responses, seed.failing_knob);
    WriteRecordedSeed(seed.name, model, seed.failing_knob, seed.config, RunBoot, WriteConfig);
  }
  WriteAbsentTpmSeed(normal);
}

void FuzzOne(FuzzedDataProvider &input) { RunFromInput(input, ReadConfig, RunBoot); }

}  // namespace zulfuzz
