// The trigger syntax of --fault and the schedule that follows it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sim/faults/FaultTrigger.h"

namespace {

using zulsim::FaultTrigger;
using From = FaultTrigger::From;

TEST(FaultTriggerSyntax, ReadsEachForm) {
  struct Case {
    const char *text;
    From from;
    uint64_t at;
    std::optional<uint64_t> for_ps;
  };
  // The unit of the second number follows the trigger: a count for access and command, picoseconds
  // for after. 500us is 500 x 1,000,000 = 500'000'000 ps, and for=2ms is 2'000'000'000 ps. With
  // for alone the knob starts at once, at kStart with 0.
  for (const Case &c : {Case{"fifo.vanish", From::kStart, 0, std::nullopt},
                        Case{"fifo.vanish@access=40", From::kAccess, 40, std::nullopt},
                        Case{"fifo.vanish@command=2", From::kCommand, 2, std::nullopt},
                        Case{"crb.start-stuck@after=500us,for=2ms", From::kTime, 500'000'000,
                             2'000'000'000},
                        Case{"crb.start-stuck@after=1s", From::kTime, 1'000'000'000'000, std::nullopt},
                        Case{"crb.start-stuck@for=250ns", From::kStart, 0, 250'000}}) {
    std::string error;
    std::optional<zulsim::FaultRequest> request = zulsim::ParseFaultRequest(c.text, &error);
    ASSERT_TRUE(request) << c.text << ": " << error;
    EXPECT_EQ(request->trigger, (FaultTrigger{c.from, c.at, c.for_ps})) << c.text;
    // The text must come back exactly, so 500'000'000 ps has to be written as 500us and not as
    // 500000ns.
    EXPECT_EQ(zulsim::FaultRequestText(*request), c.text);
  }
}

TEST(FaultTriggerSyntax, RefusesBadSyntaxInOneLine) {
  // Counts start at 1, so command=0 is refused. A time needs a known unit, which rules out 5 and
  // 5min, and a duration of zero is no duration. The start condition comes before for, and for may
  // be given once.
  for (const char *text : {"@command=2", "fifo.vanish@", "fifo.vanish@command", "fifo.vanish@command=0",
                           "fifo.vanish@command=x", "fifo.vanish@after=5", "fifo.vanish@after=5min",
                           "fifo.vanish@for=0ms", "fifo.vanish@when=2", "fifo.vanish@for=1ms,command=2",
                           "fifo.vanish@command=2,for=1ms,for=2ms", "fifo.vanish@access=-1"}) {
    std::string error;
    EXPECT_FALSE(zulsim::ParseFaultRequest(text, &error)) << text;
    EXPECT_NE(error.find("bad fault '"), std::string::npos) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << text;
  }
}

// Every drawn trigger reads back as itself.
TEST(FaultTriggerSyntax, DrawnTriggersReadBack) {
  // The fixed seed starts the generator in the same state on each run, so a failing trigger can be
  // drawn again.
  std::mt19937_64 random(3);
  for (int i = 0; i < 200; ++i) {
    const zulsim::FaultRequest request{"fifo.vanish", zulsim::DrawTrigger(random)};
    std::string error;
    // The text has to hold the trigger without loss: a drawn time that needed rounding to fit a
    // unit would read back as a different number.
    std::optional<zulsim::FaultRequest> again = zulsim::ParseFaultRequest(zulsim::FaultRequestText(request), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->trigger, request.trigger);
  }
}

}  // namespace
