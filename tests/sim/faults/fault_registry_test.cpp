// The one registry of fault knobs: every owner's knobs once, refused with one
// line where they cannot show, and drawn by the soak only where they apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"
#include "sim/faults/FaultRegistry.h"
#include "tests/support/FaultRequests.h"

namespace zulsim {
namespace {

// Holds the fault registry to its promises from four sides: how knobs are listed, when a request
// is refused, which knobs may be drawn, and what a knob does to a live model. The first three only
// query the registry, and the last flips a switch on a real FIFO model. With() builds the
// scenarios for both the refusal table and the draw test, and those two meet: whatever Drawable()
// returns for a scenario, Refusal() must accept for the same one.
TEST(FaultRegistry, EveryKnobOnceWithHelpAndAPrefixOfItsOwner) {
  // Keyed by owner. A bar separates the prefixes of an owner that has more than one, and the check
  // below is a substring search. A new owner needs an entry here.
  const std::map<std::string_view, std::string_view> prefixes = {
      {"FIFO", "fifo."},          {"CRB", "crb."},      {"PTT status register", "ptt-status."},
      {"CMOS/RTC", "cmos.|rtc."}, {"PEI Foundation", "pei."}, {"TPM engine", "tpm."}};
  // Declared outside the group loop, so a name used by two different owners fails as well as one
  // repeated within a group.
  std::set<std::string_view> names;
  for (const FaultKnobGroup &group : FaultRegistry::Get().groups()) {
    // Has to be an ASSERT: prefixes.at() below would throw for an owner missing from the map.
    ASSERT_TRUE(prefixes.count(group.owner)) << group.owner;
    EXPECT_FALSE(group.knobs.empty()) << group.owner;
    for (const FaultKnob &knob : group.knobs) {
      EXPECT_TRUE(names.insert(knob.name).second) << knob.name;
      EXPECT_FALSE(knob.help.empty()) << knob.name;
      EXPECT_EQ(knob.help.find('\n'), std::string_view::npos) << knob.name;
      // Keeps the text through the first dot: "rtc.update-in-progress" gives "rtc.", found at
      // position 6 of "cmos.|rtc.".
      const std::string prefix(knob.name.substr(0, knob.name.find('.') + 1));
      EXPECT_NE(prefixes.at(group.owner).find(prefix), std::string_view::npos) << knob.name;
      // Compares addresses, so both loops must iterate by reference; a copied knob would never
      // match.
      EXPECT_EQ(FaultRegistry::Get().Find(knob.name), &knob);
      EXPECT_NE(FaultRegistry::Get().Help().find(std::string(knob.name) + ": "), std::string::npos);
    }
  }
  EXPECT_EQ(FaultRegistry::Get().Find("fifo.no-such-fault"), nullptr);
}

struct RefusalCase {
  const char *knob;
  ScenarioConfig config;
  const char *refusal;  // empty: accepted
};

// A family of std::nullopt is the "--tpm none" boot. Fields not set here keep the ScenarioConfig
// defaults.
ScenarioConfig With(TpmChoice family, TpmInterface interface, EngineKind engine) {
  ScenarioConfig config;
  config.family = family;
  config.interface = interface;
  config.engine = engine;
  return config;
}

constexpr TpmFamily k20 = TpmFamily::kTpm20;
constexpr TpmInterface kFifo = TpmInterface::kFifo;
constexpr TpmInterface kCrb = TpmInterface::kCrb;
constexpr TpmInterface kPtt = TpmInterface::kPtt;
constexpr EngineKind kLibtpms = EngineKind::kLibtpms;
constexpr EngineKind kScripted = EngineKind::kScripted;

// Refusals are compared word for word, so a change to a message must be made here too. The row
// without a TPM uses CRB, an interface the knob accepts, so that only the missing TPM can be the
// reason.
const RefusalCase kRefusals[] = {
    {"fifo.burst-stuck-read", With(k20, kFifo, kLibtpms), ""},
    {"fifo.burst-stuck-read", With(k20, kCrb, kLibtpms),
     "'fifo.burst-stuck-read' does not apply to --interface crb (only to fifo)"},
    {"crb.start-stuck", With(k20, kPtt, kScripted), ""},
    {"crb.start-stuck", With(k20, kFifo, kLibtpms),
     "'crb.start-stuck' does not apply to --interface fifo (only to crb, ptt)"},
    {"crb.start-stuck", With(std::nullopt, kCrb, kLibtpms),
     "'crb.start-stuck' does not apply to --tpm none"},
    {"tpm.nv-write-failure", With(k20, kCrb, kLibtpms), ""},
    {"tpm.nv-write-failure", With(k20, kCrb, kScripted),
     "'tpm.nv-write-failure' does not apply to --engine scripted (only to libtpms)"},
    {"tpm.reset-after-boot", With(k20, kFifo, kScripted), ""},
    {"ptt-status.bits-partial", With(k20, kPtt, kLibtpms), ""},
    {"ptt-status.bits-partial", With(k20, kCrb, kLibtpms),
     "'ptt-status.bits-partial' does not apply to --interface crb (only to ptt)"},
    {"ptt-status.reads-ptt", With(k20, kPtt, kLibtpms),
     "'ptt-status.reads-ptt' does not apply to --interface ptt (only to fifo, crb)"},
    {"ptt-status.all-ones", With(std::nullopt, kFifo, kLibtpms), ""},
    {"pei.get-boot-mode", With(std::nullopt, kCrb, kScripted), ""},
    {"rtc.update-in-progress", With(k20, kCrb, kLibtpms),
     "'rtc.update-in-progress' cannot show in a boot: the module touches CMOS only to record "
     "module-entry messages, and none of its own messages is one"},
    {"no.such-fault", With(k20, kCrb, kLibtpms),
     "unknown fault 'no.such-fault' (zulsim boot --help lists them)"},
};

TEST(FaultRegistry, RefusesWhatCannotShowInTheBootWithOneLine) {
  for (const RefusalCase &c : kRefusals) {
    // No refusal becomes the empty string, which is how the table spells acceptance.
    std::optional<std::string> refusal = FaultRegistry::Get().Refusal(faulttest::Request(c.knob), c.config);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.knob;
  }
}

TEST(FaultRegistry, TheSoakDrawsOnlyKnobsThatApplyAndThatTheModuleIsMeantToSurvive) {
  for (TpmInterface interface : {kFifo, kCrb, kPtt}) {
    for (EngineKind engine : {kLibtpms, kScripted}) {
      const ScenarioConfig config = With(k20, interface, engine);
      const std::vector<const FaultKnob *> drawable = FaultRegistry::Get().Drawable(config);
      // Without this, an empty list would skip the loop below and pass unnoticed.
      EXPECT_FALSE(drawable.empty());
      for (const FaultKnob *knob : drawable) {
        EXPECT_FALSE(FaultRegistry::Get().Refusal(FaultRequest{std::string(knob->name), {}}, config)) << knob->name;
        EXPECT_FALSE(knob->breaks_invariants) << knob->name;
      }
    }
  }
  // One fixed scenario with named knobs, since the loop above cannot tell when a knob that belongs
  // in the list is left out.
  const std::vector<const FaultKnob *> drawable =
      FaultRegistry::Get().Drawable(With(k20, kCrb, kLibtpms));
  auto drawn = [&](std::string_view name) {
    return std::any_of(drawable.begin(), drawable.end(),
                       [&](const FaultKnob *knob) { return knob->name == name; });
  };
  EXPECT_TRUE(drawn("crb.start-stuck"));
  EXPECT_TRUE(drawn("tpm.nv-write-failure"));
  EXPECT_FALSE(drawn("fifo.vanish"));
  EXPECT_FALSE(drawn("tpm.reset-after-boot"));
  EXPECT_FALSE(drawn("cmos.upper-bank-missing"));
}

// A knob is a switch: on and off again, while a boot could be running.
TEST(FaultRegistry, KnobsSwitchOffAgain) {
  // The model is built on the clock and the engine, so both are declared first and outlive it.
  VirtualClock clock;
  ScriptedEngine engine;
  TisFifoModel fifo(clock, engine);
  FaultTargets targets;
  targets.fifo = &fifo;
  const FaultKnob *knob = FaultRegistry::Get().Find("fifo.burst-fixed-8");
  ASSERT_NE(knob, nullptr);
  knob->set(targets, true);
  EXPECT_EQ(fifo.faults().fixed_burst, 8);
  knob->set(targets, false);
  // Compares the whole struct with a default one, so switching off must leave no other field
  // changed either.
  EXPECT_EQ(fifo.faults(), TisFifoFaults{});
}

}  // namespace
}  // namespace zulsim
