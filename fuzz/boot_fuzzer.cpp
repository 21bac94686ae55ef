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
#include <cctype>
#include <cstring>
#include <string>

#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "fuzz/ChaosMachine.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SeedModels.h"
#include "fuzz/WaitBounds.h"

namespace zulfuzz {
namespace {

constexpr EFI_BOOT_MODE kS3Resume = 0x11;
constexpr uint32_t kMaxSetupSize = 2100;
constexpr uint32_t kMaxCpuSetupSize = 700;
constexpr uint32_t kResponseCapacity = 1024;
constexpr uint32_t kLongestCommand = 26;
constexpr uint32_t kCommandsPerBoot = 4;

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
  config.setup = ReadVariable(input, SETUP_VARIABLE_SIZE, kMaxSetupSize);
  config.cpu_setup = ReadVariable(input, CPU_SETUP_VARIABLE_SIZE, kMaxCpuSetupSize);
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

// What the boot showed, in order: Foundation events and the exchanges the
// module dumped to the debug tap.
struct Event {
  PEI_FOUNDATION_EVENT_KIND kind;
  EFI_STATUS status;
  bool injected;
  bool skip_ppi;
  uint64_t sequence;
};

struct Exchange {
  Bytes command;
  uint64_t command_sequence = 0;
  bool answered = false;
  Bytes response;
  uint64_t response_sequence = 0;
};

void Observe(VOID *context, CONST PEI_FOUNDATION_EVENT *event) {
  auto *events = static_cast<std::vector<Event> *>(context);
  bool skip = event->Guid != nullptr && GuidEquals(*event->Guid, SkipTpmStartupPpiGuid);
  events->push_back({event->Kind, event->Status, event->Injected != 0, skip,
                     ChaosMachine::Get().NextSequence()});
}

bool IsDumpByte(const std::string &text) {
  return text.size() == 3 && text[0] == ' ' && std::isxdigit(static_cast<uint8_t>(text[1])) &&
         std::isxdigit(static_cast<uint8_t>(text[2]));
}

std::vector<Exchange> ParseDumps(const std::vector<TapMessage> &tap) {
  std::vector<Exchange> exchanges;
  enum { kNone, kCommand, kResponse } state = kNone;
  for (const TapMessage &message : tap) {
    if (message.text == "TPM Command Buffer:") {
      exchanges.emplace_back();
      exchanges.back().command_sequence = message.sequence;
      state = kCommand;
    } else if (message.text == "TPM Response Buffer:") {
      ZUL_FUZZ_CHECK(!exchanges.empty() && !exchanges.back().answered,
                     "a response dump without its command");
      exchanges.back().answered = true;
      exchanges.back().response_sequence = message.sequence;
      state = kResponse;
    } else if (IsDumpByte(message.text)) {
      ZUL_FUZZ_CHECK(state != kNone, "a dumped byte outside a dump");
      uint8_t byte = static_cast<uint8_t>(std::stoul(message.text.substr(1), nullptr, 16));
      (state == kCommand ? exchanges.back().command : exchanges.back().response).push_back(byte);
    } else if (message.text != "\r\n" && message.text != "\n") {
      state = kNone;
    }
  }
  return exchanges;
}

uint32_t HeaderField(const Bytes &bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
         (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// The six command images as letters: P probe, C Startup(CLEAR), S Startup(STATE);
// 2 for TPM 2.0, 1 for TPM 1.2.
std::string CommandName(const Bytes &command) {
  struct Image {
    const UINT8 *bytes;
    size_t size;
    const char *name;
  };
  const Image images[] = {
      {Tpm20PcrReadCommand, sizeof(Tpm20PcrReadCommand), "P2"},
      {Tpm20StartupClearCommand, sizeof(Tpm20StartupClearCommand), "C2"},
      {Tpm20StartupStateCommand, sizeof(Tpm20StartupStateCommand), "S2"},
      {Tpm12PcrReadCommand, sizeof(Tpm12PcrReadCommand), "P1"},
      {Tpm12StartupClearCommand, sizeof(Tpm12StartupClearCommand), "C1"},
      {Tpm12StartupStateCommand, sizeof(Tpm12StartupStateCommand), "S1"},
  };
  for (const Image &image : images) {
    if (command.size() == image.size && std::equal(command.begin(), command.end(), image.bytes)) {
      return image.name;
    }
  }
  return "?";
}

void RunBoot(const Config &config, AnswerSource &answers) {
  ChaosMachine &machine = ChaosMachine::Get();
  machine.Begin(&answers);
  PEI_FOUNDATION &foundation = FreshFoundation(config.boot_mode);
  StoreVariable(foundation, u"Setup", SetupVariableGuid, config.setup, SETUP_ACTIVATION_OFFSET);
  StoreVariable(foundation, u"CpuSetup", CpuSetupVariableGuid, config.cpu_setup,
                CPU_SETUP_WAIT_BYPASS_OFFSET);
  for (unsigned service = 0; service < PeiServiceCount; service++) {
    PeiFoundationInjectFault(&foundation, static_cast<PEI_FOUNDATION_SERVICE>(service),
                             FaultCount(config.fault_draw[service]),
                             ServiceFailure(config.fault_status[service]));
  }
  std::vector<Event> events;
  PeiFoundationSetObserver(&foundation, Observe, &events);
  constexpr uint64_t kBound =
      kGateTicks +
      kCommandsPerBoot * std::max(FifoExchangeTicks(kLongestCommand, kResponseCapacity),
                                  CrbExchangeTicks());
  machine.SetTimeLimit(kBound, "a boot");

  EFI_STATUS entry = PeiFoundationDispatch(&foundation, TxtTcgPeimEntryPoint, nullptr);
  size_t entry_accesses = machine.accesses().size();
  PeiFoundationInstallMasterBootMode(&foundation, config.boot_mode);

  // The entry point's result is the status of its NotifyPpi call, or success.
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

  // Without a readable, active "Setup" and a readable "CpuSetup" the module
  // touches no register and registers nothing.
  auto readable = [](const VariableConfig &variable, uint32_t size) {
    return (variable.kind == kReadSize || variable.kind == kAnySize) && variable.size <= size;
  };
  bool may_act = readable(config.setup, SETUP_VARIABLE_SIZE) &&
                 config.setup.size > SETUP_ACTIVATION_OFFSET && config.setup.tested != 0 &&
                 readable(config.cpu_setup, CPU_SETUP_VARIABLE_SIZE);
  if (!may_act) {
    ZUL_FUZZ_CHECK(machine.accesses().empty() && !registered,
                   "inactive configuration, yet %zu accesses, registered %d",
                   machine.accesses().size(), registered);
  }

  // Accesses: the TPM window, the PTT status register, and single bytes in
  // the CRB command and response buffers the TPM reported. No port: none of
  // the module's messages is a module-entry record.
  const std::vector<Access> &accesses = machine.accesses();
  uint64_t command_address = 0;
  uint64_t response_address = 0;
  for (size_t index = 0; index < accesses.size(); index++) {
    const Access &access = accesses[index];
    ZUL_FUZZ_CHECK(access.kind == AccessKind::kMmioRead || access.kind == AccessKind::kMmioWrite,
                   "port access%s", RecentAccesses(index, 4).c_str());
    bool read = access.kind == AccessKind::kMmioRead;
    if (read && access.width == 4 && access.address == TPM_CRB_CTRL_CMD_LADDR_0) {
      command_address = access.value;
    } else if (read && access.width == 4 && access.address == TPM_CRB_CTRL_RSP_ADDR_0) {
      response_address = access.value;
    }
    bool in_window = access.address >= kTpmWindowBase && access.address < kTpmWindowEnd;
    bool ptt = read && access.width == 4 && access.address == kPttStatusRegister;
    bool command_byte = !read && access.width == 1 && access.address >= command_address &&
                        access.address < command_address + kLongestCommand;
    bool response_byte = read && access.width == 1 && access.address >= response_address &&
                         access.address < response_address + kResponseCapacity;
    ZUL_FUZZ_CHECK(in_window || ptt || command_byte || response_byte, "stray access%s",
                   RecentAccesses(index, 6).c_str());
    ZUL_FUZZ_CHECK(index >= entry_accesses || in_window, "entry point outside the window%s",
                   RecentAccesses(index, 6).c_str());
  }

  // The exchanges: intact command images, in the order of the startup
  // sequences and each at most once (a command is dumped only when
  // TPM_ACCESS_0 answers, so some may be missing), only the Startup form the
  // boot mode calls for, each Startup only after its probe failed (the
  // module says so), and responses whose dump is exactly the size their
  // header gives, within the buffer.
  std::vector<Exchange> exchanges = ParseDumps(machine.tap());
  const char form = config.boot_mode == kS3Resume ? 'S' : 'C';
  const std::string order[] = {"P2", std::string(1, form) + "2", "P1", std::string(1, form) + "1"};
  const char *const probe_failed[] = {"", "[122]: The TPM20", "", "[199]: The TPM12"};
  std::string sequence;
  size_t next = 0;
  for (const Exchange &exchange : exchanges) {
    std::string name = CommandName(exchange.command);
    sequence += (sequence.empty() ? "" : " ") + name;
    while (next < 4 && order[next] != name) {
      next++;
    }
    ZUL_FUZZ_CHECK(next < 4, "commands \"%s\" with boot mode 0x%x", sequence.c_str(),
                   config.boot_mode);
    if (*probe_failed[next] != 0) {
      bool said = false;
      for (const TapMessage &message : machine.tap()) {
        said = said || (message.sequence < exchange.command_sequence &&
                        message.text.rfind(probe_failed[next], 0) == 0);
      }
      ZUL_FUZZ_CHECK(said, "Startup without a failed probe: \"%s\"", sequence.c_str());
    }
    next++;
    if (exchange.answered) {
      ZUL_FUZZ_CHECK(exchange.response.size() >= 10 &&
                         exchange.response.size() <= kResponseCapacity &&
                         HeaderField(exchange.response, 2) == exchange.response.size(),
                     "response dump of %zu bytes", exchange.response.size());
    }
  }

  // The Skip TPM Startup PPI: asked for only right after a command the TPM
  // answered with response code 0; installed at most once.
  size_t installed = 0;
  for (const Event &event : events) {
    if (event.kind != PeiEventInstallPpi || !event.skip_ppi) {
      continue;
    }
    const Exchange *last = nullptr;
    for (const Exchange &exchange : exchanges) {
      if (exchange.command_sequence < event.sequence) {
        last = &exchange;
      }
    }
    ZUL_FUZZ_CHECK(last != nullptr && last->answered && HeaderField(last->response, 6) == 0,
                   "Skip TPM Startup PPI installed after \"%s\"", sequence.c_str());
    if (event.status == EFI_SUCCESS && !event.injected) {
      installed++;
    }
  }
  ZUL_FUZZ_CHECK(installed <= 1, "Skip TPM Startup PPI installed %zu times", installed);
  ZUL_FUZZ_CHECK((PeiFoundationFindPpi(&foundation, &SkipTpmStartupPpiGuid) != nullptr) ==
                     (installed == 1),
                 "PPI database disagrees with the installs");
  ZUL_FUZZ_CHECK(machine.tsc() <= kBound, "virtual time over the bound");
}

// A model whose TPM_ACCESS_0 reads 0 at the chosen 8-bit reads of it
// (counted from 1).
class ZeroAccessReads : public AnswerSource {
 public:
  ZeroAccessReads(AnswerSource &model, std::vector<size_t> zeroed)
      : model_(model), zeroed_(std::move(zeroed)) {}
  uint32_t MmioRead(uint64_t address, unsigned width) override {
    uint32_t value = model_.MmioRead(address, width);
    if (address == TPM_ACCESS_0 && width == 1 &&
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
  const std::vector<Bytes> responses = {TpmResponse(kTpm2NoSessions, 0x100),
                                        TpmResponse(kTpm12ResponseTag, 0x1E)};
  // A dry run finds the front end's presence checks: the 8-bit read of
  // TPM_ACCESS_0 just before a read of TPM_INTERFACE_ID_0.
  std::vector<size_t> checks;
  {
    CannedTpm tpm(responses);
    FifoTpmModel model(tpm);
    RunBoot(config, model);
    size_t access_reads = 0;
    const std::vector<Access> &accesses = ChaosMachine::Get().accesses();
    for (size_t index = 0; index + 1 < accesses.size(); index++) {
      const Access &access = accesses[index];
      if (access.kind == AccessKind::kMmioRead && access.width == 1 &&
          access.address == TPM_ACCESS_0) {
        access_reads++;
        if (accesses[index + 1].address == TPM_INTERFACE_ID_0) {
          checks.push_back(access_reads);
        }
      }
    }
  }
  ZUL_FUZZ_CHECK(checks.size() >= 2, "%zu presence checks", checks.size());
  // Absent at the second check, and so at the next read, the third check.
  CannedTpm tpm(responses);
  FifoTpmModel model(tpm);
  ZeroAccessReads absent(model, {checks[1], checks[1] + 1});
  RecordingAnswers answers(absent);
  RunBoot(config, answers);
  SeedWriter writer;
  writer.Fixed(FixedAnswers{});
  WriteConfig(writer, config);
  answers.AppendTo(writer);
  WriteSeed("regress-tpm-absent-for-two-commands", writer.Finish());
}

void MakeSeeds() {
  Config normal;
  normal.boot_mode_choice = 0;
  normal.setup = {kReadSize, SETUP_VARIABLE_SIZE, 0, 1};
  normal.cpu_setup = {kReadSize, CPU_SETUP_VARIABLE_SIZE, 0, 0};
  Config s3 = normal;
  s3.boot_mode_choice = 1;
  s3.boot_mode = kS3Resume;
  Config bypass = normal;
  bypass.cpu_setup.tested = 1;
  Config install_fails = normal;
  install_fails.fault_draw[PeiServiceInstallPpi] = 0xC1;  // the first install fails
  Config inactive = normal;
  inactive.setup.tested = 0;

  Bytes ok2 = TpmResponse(kTpm2NoSessions, 0);
  Bytes pcr2 = TpmResponse(kTpm2NoSessions, 0, 40);
  Bytes initialize2 = TpmResponse(kTpm2NoSessions, 0x100);
  Bytes badtag12 = TpmResponse(kTpm12ResponseTag, 0x1E);
  Bytes postinit12 = TpmResponse(kTpm12ResponseTag, 0x26);
  Bytes ok12 = TpmResponse(kTpm12ResponseTag, 0, 20);

  enum Interface { kFifo, kCrb, kPtt };
  struct Seed {
    const char *name;
    Config config;
    Interface interface;
    std::vector<Bytes> responses;
  };
  const Seed seeds[] = {
      {"fifo-tpm2-not-started", normal, kFifo, {initialize2, ok2}},
      {"fifo-tpm2-started-s3", s3, kFifo, {pcr2}},
      {"fifo-tpm12-not-started", normal, kFifo, {badtag12, badtag12, postinit12, ok2}},
      {"crb-tpm2-not-started-s3", s3, kCrb, {initialize2, ok2}},
      {"crb-tpm2-started-bypass", bypass, kCrb, {pcr2}},
      {"ptt-tpm2-not-started", normal, kPtt, {initialize2, ok2}},
      {"fifo-install-fails", install_fails, kFifo, {initialize2, ok2, postinit12, ok12}},
      {"inactive", inactive, kFifo, {ok2}},
      {"fifo-tpm-vanishes-after-probe", normal, kFifo, {initialize2, {}}},
      {"crb-start-stuck-at-startup", s3, kCrb, {initialize2, {}}},
  };
  for (const Seed &seed : seeds) {
    CannedTpm tpm(seed.responses);
    FifoTpmModel fifo(tpm);
    CrbTpmModel crb(tpm, seed.interface == kPtt, false);
    RecordingAnswers answers(seed.interface == kFifo ? static_cast<AnswerSource &>(fifo) : crb);
    RunBoot(seed.config, answers);
    SeedWriter writer;
    writer.Fixed(!tpm.vanished() ? FixedAnswers{} : seed.interface == kFifo ? kVanishedFifo : kStuckCrb);
    WriteConfig(writer, seed.config);
    answers.AppendTo(writer);
    WriteSeed(seed.name, writer.Finish());
  }
  WriteAbsentTpmSeed(normal);
}

}  // namespace
}  // namespace zulfuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  zulfuzz::MakeSeedsIfAsked(argc, argv, zulfuzz::MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  zulfuzz::FixedAnswers exhausted = zulfuzz::ReadFixedAnswers(input);
  zulfuzz::Config config = zulfuzz::ReadConfig(input);
  zulfuzz::FuzzInputAnswers answers(input, exhausted);
  zulfuzz::RunBoot(config, answers);
  return 0;
}
