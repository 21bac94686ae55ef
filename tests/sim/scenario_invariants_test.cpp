// The invariants judged on whole simulated boots: a failure the module cannot
// see breaks one, and a module whose wait never ends is stopped at the
// boot's ceiling with a report that says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/Crb.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommandInternal.h"
#include "facts/PlatformFacts.h"
#include "sim/Platform.h"
#include "sim/Scenario.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zulsim::BootReport;
using zulsim::EngineKind;
using zulsim::ScenarioConfig;
using zulsim::TpmInterface;

std::vector<std::string_view> Ids(const BootReport &report) {
  std::vector<std::string_view> ids;
  for (const zulsim::Violation &violation : report.violations) ids.push_back(violation.id);
  return ids;
}

TEST(EngineFaults, ATpmResetOnceTheModuleIsDoneBreaksPpiImpliesStarted) {
  for (EngineKind engine : {EngineKind::kLibtpms, EngineKind::kScripted}) {
    for (TpmInterface interface : {TpmInterface::kFifo, TpmInterface::kCrb}) {
      ScenarioConfig config;
      config.engine = engine;
      config.interface = interface;
      config.faults = faulttest::Requests({"tpm.reset-after-boot"});
      BootReport report = zulsim::RunBoot(config);
      SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
      EXPECT_TRUE(report.skip_tpm_startup_ppi);  // the module did its job ...
      EXPECT_FALSE(report.tpm_started);          // ... and the TPM lost it afterwards
      EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kPpiImpliesStarted));
    }
  }
}

// A double of the module that writes a POST code to port 0x80, as much
// firmware does, and reads the register just past the TPM window.
EFI_STATUS EFIAPI TouchesWhatIsNotItsOwn(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  PortWrite8(0x80, 0x42);
  (void)RegRead32(zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize);
  return EFI_SUCCESS;
}

TEST(StrayAccesses, AreCaughtOnTheBusAndBreakNoStrayAccess) {
  ScenarioConfig config;
  config.entry_point = TouchesWhatIsNotItsOwn;
  BootReport report = zulsim::RunBoot(config);
  ASSERT_EQ(report.strays.size(), 2u);
  EXPECT_EQ(report.strays[0].address, 0x80u);
  EXPECT_EQ(report.strays[1].address, 0xFED41000u);
  EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kNoStrayAccess));
}

// A double of the module whose wait for the TPM never ends: it polls TPM_STS
// for a value no TPM reads, an hour of virtual time per poll.
EFI_STATUS EFIAPI WaitsForever(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  for (;;) {
    if (RegRead8(zulfacts::TpmAddress(zulfacts::fifo::kSts)) == 0x42) {
      return EFI_SUCCESS;
    }
    zulsim::Platform::Current().clock().Advance(3600ull * 1'000'000'000'000ull);
  }
}

TEST(BootCeiling, AModuleWhoseWaitNeverEndsIsStoppedThereWithAReport) {
  ScenarioConfig config;
  config.entry_point = WaitsForever;
  BootReport report = zulsim::RunBoot(config);
  EXPECT_TRUE(report.stopped_at_ceiling);
  EXPECT_GT(report.virtual_ps, report.ceiling_ps);
  EXPECT_LT(report.virtual_ps, report.ceiling_ps + 3601ull * 1'000'000'000'000ull);
  EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kWithinTimeBound));
  EXPECT_THAT(report.violations[0].message, ::testing::HasSubstr("stopped at its ceiling"));
  EXPECT_FALSE(report.notify_ran);
  // The next boot of the process starts clean.
  EXPECT_THAT(zulsim::RunBoot(ScenarioConfig{}).violations, IsEmpty());
}

// Doubles of the module that send the TPM 2.0 probe and Startup(CLEAR)
// through the module's own transports, each dumping its traffic its own way.
enum class Dumps { kFaithful, kOtherCommand, kNothing, kOtherResponse, kAfterSending };
struct DoubleCase {
  const char *name;
  TpmInterface interface;
  Dumps dumps;
  bool breaks;  // dumps-match-bus, and nothing else
};
Dumps g_dumps = Dumps::kFaithful;
TpmInterface g_interface = TpmInterface::kFifo;

void DumpCommand(const UINT8 *command) {
  UINT8 other[12];
  const UINT8 *dumped = command;
  if (g_dumps == Dumps::kOtherCommand && command[9] == 0x44) {
    // A module that sends Startup(CLEAR) but says it sent STATE.
    CopyBytes(other, zulfacts::tpm::kTpm20StartupStateCommand, sizeof(other));
    dumped = other;
  }
  DebugLog(DBG_INFO, "TPM Command Buffer:");
  DumpTpmBuffer(ReadHeaderField32(dumped, 2), dumped);
}

void SendAndDump(const UINT8 *command) {
  if (g_dumps != Dumps::kNothing && g_dumps != Dumps::kAfterSending) {
    DumpCommand(command);
  }
  UINT8 response[1024];
  UINT32 size = ReadHeaderField32(command, 2);
  UINT32 received = sizeof(response);
  EFI_STATUS status;
  if (g_interface == TpmInterface::kFifo) {
    TisRequestLocality();
    TisBufferEntry sent = {AddressOf(command), size};
    TisBufferEntry answer = {AddressOf(response), sizeof(response)};
    status = TisSendReceive(&sent, &answer);
    if (status == EFI_SUCCESS) {
      status = TisReleaseLocality();
    }
    received = static_cast<UINT32>(answer.Size);
  } else {
    status = CrbSendReceive(command, size, response, &received);
  }
  if (g_dumps == Dumps::kAfterSending) {
    DumpCommand(command);
  }
  if (status != EFI_SUCCESS || received < 10 || g_dumps == Dumps::kNothing) {
    return;
  }
  if (g_dumps == Dumps::kOtherResponse) {
    response[9] ^= 0x01;  // a response code other than the TPM's
  }
  DebugLog(DBG_INFO, "TPM Response Buffer:");
  DumpTpmBuffer(ReadHeaderField32(response, 2), response);
}

EFI_STATUS EFIAPI SendsProbeAndStartup(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  SendAndDump(zulfacts::tpm::kTpm20PcrReadCommand);
  SendAndDump(zulfacts::tpm::kTpm20StartupClearCommand);
  return EFI_SUCCESS;
}

class ModuleDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(ModuleDouble, BreaksDumpsMatchBusExactlyWhenItsDumpsAreNotItsTraffic) {
  g_dumps = GetParam().dumps;
  g_interface = GetParam().interface;
  ScenarioConfig config;
  config.interface = GetParam().interface;
  config.entry_point = SendsProbeAndStartup;
  BootReport report = zulsim::RunBoot(config);
  // Whatever it dumps, the report holds what the bus carried.
  ASSERT_EQ(report.commands.size(), 2u);
  std::vector<zulsim::ModuleExchange> sent;
  for (const zulsim::ModuleExchange &exchange : report.exchanges) {
    if (exchange.started) sent.push_back(exchange);
  }
  ASSERT_EQ(sent.size(), 2u);
  const zulsim::ModuleExchange &probe = sent[0];
  const zulsim::ModuleExchange &startup = sent[1];
  EXPECT_EQ(probe.sent, std::vector<uint8_t>(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                             std::end(zulfacts::tpm::kTpm20PcrReadCommand)));
  EXPECT_EQ(startup.sent,
            std::vector<uint8_t>(std::begin(zulfacts::tpm::kTpm20StartupClearCommand),
                                 std::end(zulfacts::tpm::kTpm20StartupClearCommand)));
  EXPECT_TRUE(startup.succeeded);
  EXPECT_EQ(report.startup_form, "CLEAR");
  if (GetParam().breaks) {
    EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kDumpsMatchBus));
  } else {
    EXPECT_THAT(Ids(report), IsEmpty());
  }
  g_dumps = Dumps::kFaithful;
}

const DoubleCase kDoubles[] = {
    {"FifoFaithful", TpmInterface::kFifo, Dumps::kFaithful, false},
    {"CrbFaithful", TpmInterface::kCrb, Dumps::kFaithful, false},
    {"FifoDumpsStateSendsClear", TpmInterface::kFifo, Dumps::kOtherCommand, true},
    {"CrbDumpsStateSendsClear", TpmInterface::kCrb, Dumps::kOtherCommand, true},
    {"FifoDumpsNothing", TpmInterface::kFifo, Dumps::kNothing, true},
    {"CrbDumpsNothing", TpmInterface::kCrb, Dumps::kNothing, true},
    {"FifoDumpsAnotherResponse", TpmInterface::kFifo, Dumps::kOtherResponse, true},
    {"CrbDumpsAnotherResponse", TpmInterface::kCrb, Dumps::kOtherResponse, true},
    {"FifoDumpsOnlyAfterSending", TpmInterface::kFifo, Dumps::kAfterSending, true},
};

INSTANTIATE_TEST_SUITE_P(Dumps, ModuleDouble, ::testing::ValuesIn(kDoubles),
                         [](const auto &info) { return std::string(info.param.name); });

// burstCount: the module's FIFO loops move no byte past the count the TPM
// last reported, over the boots that shape the bursts (a count of 1 or 8, a
// response that never ends or is cut short, Expect clearing early; a probe
// answered at length by a started TPM; both families, S3, every timing
// profile).
TEST(BurstCount, TheModuleMovesNoFifoBytePastIt) {
  using zulsim::TimingChoice;
  using zulsim::TpmFamily;
  for (TpmFamily family : {TpmFamily::kTpm20, TpmFamily::kTpm12}) {
    for (TimingChoice timing : {TimingChoice::kTypical, TimingChoice::kFirmware, TimingChoice::kSlow}) {
      for (const char *fault : {"", "fifo.burst-fixed-1", "fifo.burst-fixed-8", "fifo.data-avail-stuck",
                                "fifo.response-short", "fifo.expect-clear-early"}) {
        for (zulsim::TpmStartState state : {zulsim::TpmStartState::kFresh,
                                            zulsim::TpmStartState::kStarted,
                                            zulsim::TpmStartState::kS3Saved}) {
          ScenarioConfig config;
          config.state = state;
          const EFI_BOOT_MODE mode = state == zulsim::TpmStartState::kS3Saved
                                         ? EFI_BOOT_MODE{BOOT_ON_S3_RESUME}
                                         : EFI_BOOT_MODE{BOOT_WITH_FULL_CONFIGURATION};
          config.family = family;
          config.interface = TpmInterface::kFifo;
          config.timing = timing;
          config.boot_mode = mode;
          config.bus_latency_ns = 0;
          if (*fault != 0) config.faults = faulttest::Requests({fault});
          BootReport report = zulsim::RunBoot(config);
          SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
          ASSERT_TRUE(report.burst_overruns.has_value());
          EXPECT_FALSE(report.exchanges.empty());  // the module wrote to the FIFO
          EXPECT_EQ(*report.burst_overruns, 0u);
          EXPECT_THAT(Ids(report), ::testing::Not(::testing::Contains(
                                       zulsim::invariant::kWithinBurstCount)));
        }
      }
    }
  }
  ScenarioConfig crb;
  EXPECT_EQ(zulsim::RunBoot(crb).burst_overruns, std::nullopt);
}

// A double of the module with the fault the FIFO read loop once had: per
// burstCount read it moves one byte more than the count allows, on the way
// out (kWrites) or back (kReads). It dumps its command faithfully.
enum class Overrun { kReads, kWrites };
Overrun g_overrun = Overrun::kReads;

EFI_STATUS EFIAPI MovesOneByteMorePerBurst(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  const UINT8 *command = zulfacts::tpm::kTpm20PcrReadCommand;
  const UINT32 size = sizeof(zulfacts::tpm::kTpm20PcrReadCommand);
  DebugLog(DBG_INFO, "TPM Command Buffer:");
  DumpTpmBuffer(size, command);
  TisRequestLocality();
  if (TisMakeCommandReady() != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  const UINT32 extra_out = g_overrun == Overrun::kWrites ? 1 : 0;
  for (UINT32 index = 0; index < size;) {
    UINT32 burst = TisReadBurstCount() + extra_out;
    for (; burst > 0 && index < size; burst--) {
      RegWrite8(zulfacts::TpmAddress(zulfacts::fifo::kDataFifo), command[index++]);
    }
  }
  RegWrite8(zulfacts::TpmAddress(zulfacts::fifo::kSts), zulfacts::fifo::kStsGo);
  if (TisWaitDataAvail() != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  // One burst back, and one byte more if so planted.
  UINT32 burst = TisReadBurstCount() + (g_overrun == Overrun::kReads ? 1 : 0);
  for (; burst > 0; burst--) (void)RegRead8(zulfacts::TpmAddress(zulfacts::fifo::kDataFifo));
  RegWrite8(zulfacts::TpmAddress(zulfacts::fifo::kSts), zulfacts::fifo::kStsCommandReady);
  return TisReleaseLocality();
}

TEST(BurstCount, AModuleThatMovesOneByteMorePerBurstIsCounted) {
  struct Case {
    Overrun overrun;
    const char *fault;
    uint64_t overruns;
  };
  // Reading: one burst of the response, one byte past it. Writing the 26
  // bytes of TPM2_PCR_Read on counts of 8: bursts of 9, 9 and 8, a byte past
  // the first two.
  for (const Case &c : {Case{Overrun::kReads, "", 1}, Case{Overrun::kWrites, "fifo.burst-fixed-8", 2}}) {
    g_overrun = c.overrun;
    ScenarioConfig config;
    config.interface = TpmInterface::kFifo;
    config.entry_point = MovesOneByteMorePerBurst;
    if (*c.fault != 0) config.faults = faulttest::Requests({c.fault});
    BootReport report = zulsim::RunBoot(config);
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(report.commands.size(), 1u);  // the TPM got the probe whole
    EXPECT_EQ(report.burst_overruns, c.overruns);
    EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kWithinBurstCount));
  }
}

}  // namespace
