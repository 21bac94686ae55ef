// The recorder's timeline of a boot: busy-wait spans that are exactly the
// boot's CPU time, spans per exchange and transport phase, waits named after
// what they poll, a timed-out wait marked, and faults switched by triggers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "tests/support/FaultRequests.h"

namespace {

using zulsim::BootReport;
using zulsim::ScenarioConfig;
using zulsim::SpanRecord;

uint64_t SumOf(const BootReport &report, const std::string &category) {
  uint64_t sum = 0;
  for (const SpanRecord &span : report.spans) {
    if (span.category == category) sum += span.end_ps - span.start_ps;
  }
  return sum;
}
std::vector<std::string> Named(const BootReport &report, const std::string &category) {
  std::vector<std::string> names;
  for (const SpanRecord &span : report.spans) {
    if (span.category == category) names.push_back(span.name);
  }
  return names;
}
ScenarioConfig Scripted(zulsim::TpmInterface interface) {
  ScenarioConfig config;
  config.interface = interface;
  config.engine = zulsim::EngineKind::kScripted;
  return config;
}

// Every picosecond of the boot is bus time or CPU time in a stall.
TEST(BootRecorderSpans, BusyWaitSpansAddUpToTheBusyWaitTimeExactly) {
  for (zulsim::TpmInterface interface :
       {zulsim::TpmInterface::kCrb, zulsim::TpmInterface::kFifo, zulsim::TpmInterface::kPtt}) {
    for (const char *fault : {"", "fifo.burst-stuck-read@command=2", "crb.cmd-ready-stuck@after=3ms"}) {
      ScenarioConfig config = Scripted(interface);
      if (*fault != 0 && !((interface == zulsim::TpmInterface::kFifo) == (fault[0] == 'f'))) continue;
      if (*fault != 0) config.faults = faulttest::Requests({fault});
      config.wait_spans = true;
      const BootReport report = zulsim::RunBoot(config);
      EXPECT_GT(report.stall_ps, 0u);
      EXPECT_EQ(SumOf(report, "wait"), report.stall_ps) << fault;
      EXPECT_EQ(report.stall_ps + report.bus_ps, report.virtual_ps);
    }
  }
}

// A CRB boot of a fresh TPM 2.0: two exchanges (PCR_Read, Startup), each
// through the six phases, their waits named after what they poll.
TEST(BootRecorderSpans, ExchangesAndPhasesOfACrbBoot) {
  const BootReport report = zulsim::RunBoot(Scripted(zulsim::TpmInterface::kCrb));
  EXPECT_EQ(Named(report, "exchange"),
            (std::vector<std::string>{"TPM2_PCR_Read", "TPM2_Startup(SU_CLEAR)"}));
  const std::vector<std::string> phases = {"locality", "command ready", "send",
                                           "wait",     "receive",       "release"};
  std::vector<std::string> twice = phases;
  twice.insert(twice.end(), phases.begin(), phases.end());
  EXPECT_EQ(Named(report, "phase"), twice);
  const std::vector<std::string> polls = Named(report, "poll");
  EXPECT_EQ(polls.front(), "poll locAssigned (TPM_LOC_STATE_0)");
  EXPECT_NE(std::find(polls.begin(), polls.end(), "poll START clear (TPM_CRB_CTRL_START_0)"),
            polls.end());
  // Each phase lies inside its exchange.
  for (const SpanRecord &exchange : report.spans) {
    if (exchange.category != "exchange") continue;
    for (const SpanRecord &phase : report.spans) {
      if (phase.category == "phase" && phase.start_ps >= exchange.start_ps &&
          phase.start_ps < exchange.end_ps) {
        EXPECT_LE(phase.end_ps, exchange.end_ps) << phase.name;
      }
    }
  }
}

// cmdReady is never acted on from the second command on: the ready wait
// runs to the module's 15,000 steps, and the recorder marks it timed out and
// the exchange failed.
TEST(BootRecorderSpans, TimedOutWaitIsMarked) {
  ScenarioConfig config = Scripted(zulsim::TpmInterface::kCrb);
  config.faults = faulttest::Requests({"crb.cmd-ready-stuck@command=2"});
  config.bus_latency_ns = 0;
  const BootReport report = zulsim::RunBoot(config);
  size_t timed_out = 0;
  for (const SpanRecord &span : report.spans) {
    if (span.category == "poll" && span.name.ends_with(" - timed out")) {
      ++timed_out;
      EXPECT_EQ(span.name, "poll tpmIdle (TPM_CRB_CTRL_STS_0) - timed out");
    }
  }
  EXPECT_GE(timed_out, 1u);
  const std::vector<std::string> exchanges = Named(report, "exchange");
  ASSERT_GE(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0], "TPM2_PCR_Read");
  EXPECT_EQ(exchanges[1], "TPM2_Startup(SU_CLEAR) - failed");
  bool marked = false;
  for (const auto &event : report.events) {
    marked |= event.category == "timeout";
  }
  EXPECT_TRUE(marked);
}

// A knob from the second command on: the first exchange succeeds, the
// second fails; a knob for a while switches off again.
TEST(BootRecorderFaults, TriggersSwitchKnobsOnAndOff) {
  ScenarioConfig config = Scripted(zulsim::TpmInterface::kFifo);
  config.faults = faulttest::Requests({"fifo.burst-stuck-read@command=2", "fifo.sts-valid-never@after=1ms,for=100us"});
  const BootReport report = zulsim::RunBoot(config);
  ASSERT_GE(report.commands.size(), 2u);
  EXPECT_FALSE(report.commands[0].transport_failed);
  EXPECT_TRUE(report.commands[1].transport_failed);
  std::vector<std::string> switches;
  for (const auto &event : report.events) {
    if (event.category == "fault") switches.push_back(event.text);
  }
  EXPECT_EQ(switches, (std::vector<std::string>{"fault on: fifo.sts-valid-never",
                                                "fault off: fifo.sts-valid-never",
                                                "fault on: fifo.burst-stuck-read"}));
}

}  // namespace
