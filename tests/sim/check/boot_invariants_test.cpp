// The invariant checker made to fire: hand-built observations of boots, one
// that breaks each invariant and boots that break none; and the traffic dump
// reader on the module's own dump format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/check/BootInvariants.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not reach into an unnamed
// namespace from the enclosing one, so this overload stands outside it.
void PrintTo(const Violation &violation, std::ostream *out) {
  *out << violation.id << ": " << violation.message;
}

namespace {

namespace tpm = zulfacts::tpm;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// N is deduced from the array itself, so the copy has the command's exact length.
template <size_t N>
Bytes Image(const uint8_t (&bytes)[N]) {
  return Bytes(std::begin(bytes), std::end(bytes));
}

const Bytes kProbe20 = Image(tpm::kTpm20PcrReadCommand);
const Bytes kClear20 = Image(tpm::kTpm20StartupClearCommand);
const Bytes kState20 = Image(tpm::kTpm20StartupStateCommand);
const Bytes kProbe12 = Image(tpm::kTpm12PcrReadCommand);
const Bytes kClear12 = Image(tpm::kTpm12StartupClearCommand);
const Bytes kState12 = Image(tpm::kTpm12StartupStateCommand);

constexpr uint32_t kNormal = zulfacts::boot_mode::kFullConfiguration;
constexpr uint32_t kS3 = zulfacts::boot_mode::kS3Resume;

// An exchange the module received whole with this response code; the
// exchange worked unless said otherwise.
ObservedExchange Answered(const Bytes &command, uint32_t code, bool succeeded = true) {
  // The code and the success flag are independent: code 0 with succeeded false is a response that
  // arrived in an exchange that failed all the same.
  return {command, TpmResponse(tpm::kTpm20NoSessions, code), succeeded};
}
ObservedExchange Unanswered(const Bytes &command) { return {command, std::nullopt, false}; }

// A TPM 2.0 boot that went right: refused probe, Startup, PPI installed.
BootObservation GoodFreshBoot(uint32_t boot_mode = kNormal) {
  BootObservation seen;
  seen.boot_mode = boot_mode;
  // The refused probe is what makes a Startup due. Which Startup follows depends on the boot mode:
  // State on S3 resume, Clear otherwise.
  seen.exchanges = {Answered(kProbe20, tpm::kTpm20RcInitialize),
                    Answered(boot_mode == kS3 ? kState20 : kClear20, 0)};
  // The number of exchanges already made when the PPI was requested: 2 puts the request right
  // after the Startup. A case that adds or removes exchanges has to move it along.
  seen.skip_ppi_requests = {2};
  seen.skip_ppi_installed = true;
  seen.tpm_accepts_commands = true;
  // 6 ms used of a 10 ms bound, in picoseconds.
  seen.virtual_ps = 6'000'000'000;
  seen.bound_ps = 10'000'000'000;
  // The bus carried both, each after the module's dump of it.
  const Bytes refused = TpmResponse(tpm::kTpm20NoSessions, tpm::kTpm20RcInitialize);
  const Bytes accepted = TpmResponse(tpm::kTpm20NoSessions, 0);
  // The leading numbers of traffic and dumps count bus accesses on one scale. Dump 5 precedes the
  // command that starts at 10, and dump 40 the one at 50.
  seen.traffic = {BusExchange{10, kProbe20, true, refused, true},
                  BusExchange{50, seen.exchanges[1].command, true, accepted, true}};
  seen.dumps = std::vector<TrafficDump>{{5, kProbe20, refused},
                                        {40, seen.exchanges[1].command, accepted}};
  seen.burst_overruns = 0;
  return seen;
}

// Keeps order and duplicates, so that ElementsAre on the result also notices an invariant reported
// twice or out of turn.
std::vector<std::string_view> Ids(const std::vector<Violation> &violations) {
  std::vector<std::string_view> ids;
  for (const Violation &violation : violations) ids.push_back(violation.id);
  return ids;
}

TEST(BootInvariants, GoodBootsBreakNone) {
  EXPECT_THAT(CheckBootInvariants(GoodFreshBoot()), IsEmpty());
  EXPECT_THAT(CheckBootInvariants(GoodFreshBoot(kS3)), IsEmpty());
  // A started TPM 2.0: one probe, answered 0, PPI installed.
  BootObservation started;
  started.exchanges = {Answered(kProbe20, 0)};
  // The request follows exchange 1, the probe: a probe that succeeded is enough for the PPI,
  // without any Startup.
  started.skip_ppi_requests = {1};
  started.skip_ppi_installed = true;
  started.tpm_accepts_commands = true;
  EXPECT_THAT(CheckBootInvariants(started), IsEmpty());
  // Everything refused, all four commands, no PPI; the TPM knows nothing better.
  BootObservation refused;
  refused.exchanges = {Answered(kProbe20, 0x101), Answered(kClear20, 0x101),
                       Answered(kProbe12, 0x1C), Answered(kClear12, 0x26)};
  // Not a breach here, because no PPI was installed on the strength of a started TPM.
  refused.tpm_accepts_commands = false;
  EXPECT_THAT(CheckBootInvariants(refused), IsEmpty());
  // A probe answered 0 whose release failed counts as failed: Startup may follow.
  BootObservation release_failed;
  release_failed.exchanges = {Answered(kProbe20, 0, false), Answered(kClear20, 0x100)};
  EXPECT_THAT(CheckBootInvariants(release_failed), IsEmpty());
  // A dump with nothing on the bus (the transport never began), and a command
  // dropped before tpmGo with part of its dump written: both as dumped.
  BootObservation dropped = GoodFreshBoot();
  // This dump has no bus exchange of its own, and the checker has to pass over it to pair the dump
  // at 5 with the traffic at 10.
  dropped.dumps->insert(dropped.dumps->begin(), TrafficDump{2, kProbe12, std::nullopt});
  // Carries 11 of the command's 12 bytes. An unfinished command may be shorter than its dump as
  // long as it is the dump's beginning.
  dropped.traffic.insert(dropped.traffic.begin() + 1,
                         BusExchange{30, Bytes(kClear20.begin(), kClear20.end() - 1), false,
                                     std::nullopt, false});
  // The offset is 2 because a dump was just put in front. The dumps now stand at 2, 5, 25 and 40,
  // the traffic at 10, 30 and 50, both still in access order.
  dropped.dumps->insert(dropped.dumps->begin() + 2, TrafficDump{25, kClear20, std::nullopt});
  EXPECT_THAT(CheckBootInvariants(dropped), IsEmpty());
  // A response read past what the module dumped of it (the FIFO's dataAvail
  // said more): the dump is its start.
  BootObservation longer = GoodFreshBoot();
  longer.traffic[0].response->push_back(0xFF);
  EXPECT_THAT(CheckBootInvariants(longer), IsEmpty());
  // An observer with no dumps does not compare them.
  BootObservation no_dumps = GoodFreshBoot();
  // Resetting the optional means that dumps were not observed. An empty vector would mean that
  // none were written, which is a breach (NoDumpsAtAll).
  no_dumps.dumps.reset();
  // Makes the bus differ from the dump that was removed, so a comparison made anyway would show.
  no_dumps.traffic[0].command[0] ^= 0xFF;
  EXPECT_THAT(CheckBootInvariants(no_dumps), IsEmpty());
  // An observer that cannot ask the TPM (the fuzzer) leaves the TPM's state open.
  BootObservation unknown = GoodFreshBoot();
  // Empty is not the same as false: with the PPI installed, false breaks kPpiImpliesStarted.
  unknown.tpm_accepts_commands.reset();
  EXPECT_THAT(CheckBootInvariants(unknown), IsEmpty());
}

// One edit to a good boot and the single invariant it must break. spoil is a plain function
// pointer, so its lambdas cannot capture. name becomes part of a test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Breach {
  const char *name;
  void (*spoil)(BootObservation &);
  std::string_view id;
};

void PrintTo(const Breach &breach, std::ostream *out) { *out << breach.name; }

// Each edit has to leave the other invariants whole, which is why some adjust several fields.
// Edits to exchanges can leave traffic and dumps alone, since kDumpsMatchBus compares those two
// with each other and not with exchanges.
const Breach kBreaches[] = {
    {"PpiButTpmNotStarted", [](BootObservation &s) { s.tpm_accepts_commands = false; },
     invariant::kPpiImpliesStarted},
    {"PpiAfterRefusedStartup",
     [](BootObservation &s) { s.exchanges[1] = Answered(kClear20, tpm::kTpm20RcInitialize); },
     invariant::kPpiFollowsSuccess},
    {"PpiAfterUnansweredStartup", [](BootObservation &s) { s.exchanges[1] = Unanswered(kClear20); },
     invariant::kPpiFollowsSuccess},
    {"PpiBeforeAnyCommand", [](BootObservation &s) { s.skip_ppi_requests = {0}; },
     invariant::kPpiFollowsSuccess},
    {"ClearOnS3",
     [](BootObservation &s) {
       // The mode alone makes the breach: the good boot's second exchange is already an accepted
       // Clear.
       s.boot_mode = kS3;
       s.exchanges[1] = Answered(kClear20, 0);
     },
     invariant::kNoClearOnS3},
    {"Tpm12ClearOnS3",
     [](BootObservation &s) {
       s.boot_mode = kS3;
       s.exchanges = {Answered(kProbe20, 0x0A), Answered(kState20, 0x0A),
                      Answered(kProbe12, 0x26), Answered(kClear12, 0)};
       // The only success is exchange 4. Left at 2, the request would follow the refused State
       // command and break kPpiFollowsSuccess as well.
       s.skip_ppi_requests = {4};
     },
     invariant::kNoClearOnS3},
    {"StartupAfterGoodProbe",
     [](BootObservation &s) { s.exchanges[0] = Answered(kProbe20, 0); },
     invariant::kNoStartupAfterGoodProbe},
    {"Tpm12StartupAfterGoodTpm12Probe",
     [](BootObservation &s) {
       s.exchanges = {Answered(kProbe20, 0x0A), Answered(kClear20, 0x0A), Answered(kProbe12, 0),
                      Answered(kClear12, 0)};
       // Moved from 2, where the request would follow a refused Startup and break a second
       // invariant.
       s.skip_ppi_requests = {4};
     },
     invariant::kNoStartupAfterGoodProbe},
    {"UnknownCommand",
     [](BootObservation &s) {
       Bytes other = kProbe20;
       // The 10-byte header stays intact, so only a comparison of the whole command can tell this
       // one from the real probe.
       other[16] ^= 0x01;  // a byte of the PCR selection
       s.exchanges[0] = Answered(other, tpm::kTpm20RcInitialize);
     },
     invariant::kCommandSequence},
    {"ProbeTwice",
     [](BootObservation &s) {
       s.exchanges.insert(s.exchanges.begin(), Answered(kProbe20, tpm::kTpm20RcInitialize));
       // The inserted probe moves the successful Startup from second to third place, and the
       // request moves with it.
       s.skip_ppi_requests = {3};
     },
     invariant::kCommandSequence},
    {"Tpm12BeforeTpm20",
     [](BootObservation &s) {
       s.exchanges.insert(s.exchanges.begin(), Answered(kProbe12, 0x26));
       s.skip_ppi_requests = {3};
     },
     invariant::kCommandSequence},
    {"StateOnNormalBoot", [](BootObservation &s) { s.exchanges[1] = Answered(kState20, 0); },
     invariant::kCommandSequence},
    {"StrayAccess",
     [](BootObservation &s) {
       // The first address past the TPM window, which ends at 0xFED40FFF.
       s.strays = {BusAccess{0, AccessKind::kMmioRead, 4, 0xFED41000, 0xFFFFFFFF, true}};
     },
     invariant::kNoStrayAccess},
    {"PastTheBound", [](BootObservation &s) { s.virtual_ps = s.bound_ps + 1; },
     invariant::kWithinTimeBound},
    {"StoppedAtTheBound", [](BootObservation &s) { s.stopped_at_bound = true; },
     invariant::kWithinTimeBound},
    {"DumpOfAnotherCommand", [](BootObservation &s) { (*s.dumps)[1].command = kState20; },
     invariant::kDumpsMatchBus},
    {"DumpShorterThanTheCommand",
     [](BootObservation &s) { (*s.dumps)[0].command.pop_back(); },
     invariant::kDumpsMatchBus},
    {"DroppedCommandOtherThanItsDump",
     [](BootObservation &s) {
       // The dump starts 80 01 and the bus carried 80 02, so even this unfinished command is not
       // the beginning of its dump.
       s.traffic.insert(s.traffic.begin() + 1,
                        BusExchange{30, {0x80, 0x02}, false, std::nullopt, false});
       s.dumps->insert(s.dumps->begin() + 1, TrafficDump{25, kClear20, std::nullopt});
     },
     invariant::kDumpsMatchBus},
    {"NoDumpsAtAll", [](BootObservation &s) { s.dumps->clear(); },
     invariant::kDumpsMatchBus},
    {"DumpAfterTheFirstByte", [](BootObservation &s) { (*s.dumps)[1].accesses_before = 51; },
     invariant::kDumpsMatchBus},
    {"TwoCommandsOneDump", [](BootObservation &s) { s.dumps->pop_back(); },
     invariant::kDumpsMatchBus},
    {"DumpedResponseOtherThanRead",
     [](BootObservation &s) { (*s.dumps)[1].response = TpmResponse(tpm::kTpm20NoSessions, 0x100); },
     invariant::kDumpsMatchBus},
    {"OneFifoBytePastBurstCount", [](BootObservation &s) { s.burst_overruns = 1; },
     invariant::kWithinBurstCount},
    {"DumpedResponseNeverRead",
     [](BootObservation &s) { s.traffic[0].response.reset(); },
     invariant::kDumpsMatchBus},
};

class BootInvariantBreach : public ::testing::TestWithParam<Breach> {};

TEST_P(BootInvariantBreach, FiresExactlyThatInvariant) {
  // Built anew for every parameter, so no edit carries over into the next case.
  BootObservation seen = GoodFreshBoot();
  GetParam().spoil(seen);
  std::vector<Violation> violations = CheckBootInvariants(seen);
  // A list of exactly one id: silence, another invariant or an additional one all fail.
  EXPECT_THAT(Ids(violations), ElementsAre(GetParam().id));
  for (const Violation &violation : violations) EXPECT_FALSE(violation.message.empty());
}

// The last argument names each test after its breach instead of its index in the table.
INSTANTIATE_TEST_SUITE_P(EachInvariant, BootInvariantBreach, ::testing::ValuesIn(kBreaches),
                         [](const auto &info) { return std::string(info.param.name); });

// Guards the table above: an invariant added to Invariants() without a breach in kBreaches fails
// here.
TEST(BootInvariants, EveryInvariantHasABreachThatFiresIt) {
  for (const InvariantInfo &info : Invariants()) {
    const bool covered = std::any_of(std::begin(kBreaches), std::end(kBreaches),
                                     [&](const Breach &breach) { return breach.id == info.id; });
    EXPECT_TRUE(covered) << info.id;
  }
}

TEST(BootInvariants, SeveralAtOnceComeInTheirListedOrder) {
  BootObservation seen = GoodFreshBoot(kS3);
  // Set first although its invariant is listed last, so the result cannot simply follow the order
  // of these edits.
  seen.stopped_at_bound = true;
  // Accepted with code 0, so that kPpiFollowsSuccess stays quiet and only the wrong kind of
  // Startup is reported.
  seen.exchanges[1] = Answered(kClear20, 0);
  seen.tpm_accepts_commands = false;
  EXPECT_THAT(Ids(CheckBootInvariants(seen)),
              ElementsAre(invariant::kPpiImpliesStarted, invariant::kNoClearOnS3,
                          invariant::kWithinTimeBound));
}

TEST(BootInvariants, AccessesAllowedAreTheWindowThePttRegisterAndTheCmosPorts) {
  auto mmio = [](uint64_t address, unsigned width) {
    return BusAccess{0, AccessKind::kMmioRead, width, address, 0, false};
  };
  auto port = [](uint16_t number) { return BusAccess{0, AccessKind::kPortWrite, 1, number, 0, false}; };
  EXPECT_TRUE(AccessAllowed(mmio(0xFED40000, 1)));
  // The last four bytes of the window, 0xFED40FFC to 0xFED40FFF: the whole width has to fit, not
  // just the start address.
  EXPECT_TRUE(AccessAllowed(mmio(0xFED40FFC, 4)));
  EXPECT_FALSE(AccessAllowed(mmio(0xFED40FFE, 4)));  // runs past the window
  EXPECT_FALSE(AccessAllowed(mmio(0xFED41000, 1)));
  EXPECT_TRUE(AccessAllowed(mmio(0xFED30800, 4)));
  EXPECT_FALSE(AccessAllowed(mmio(0xFED30804, 4)));
  EXPECT_TRUE(AccessAllowed(port(0x70)));
  EXPECT_TRUE(AccessAllowed(port(0x73)));
  EXPECT_FALSE(AccessAllowed(port(0x74)));
  EXPECT_FALSE(AccessAllowed(port(0x80)));
  // A start and a length: 0x100 bytes from 0x10000000 make 0x100000FF the last address allowed,
  // and only for calls that pass this range.
  const AddressRange buffer[] = {{0x10000000, 0x100}};
  EXPECT_TRUE(AccessAllowed(mmio(0x100000FF, 1), buffer));
  EXPECT_FALSE(AccessAllowed(mmio(0x10000100, 1), buffer));
}

// The module's dump: a title, then per byte " %02X" with a line end before
// every sixteenth, then a line end.
TEST(TrafficDumpReader, ReadsCommandsAndResponsesBack) {
  // Feed() takes one debug message at a time, and a dumped byte is a message of its own. The
  // reader therefore has to remember which buffer the last title opened. A second command title
  // begins a new exchange.
  TrafficDumpReader reader;
  for (const char *message :
       {"TPM Command Buffer:", "\r\n", " 80", " 01", " 00", " 00", " 00", " 0C", " 00", " 00",
        " 01", " 44", " 00", " 00", "\r\n", "TPM Response Buffer:", "\r\n", " 80", " 01", " 00",
        " 00", " 00", " 0A", " 00", " 00", " 00", " 00", "\r\n", "TPM Command Buffer:", "\r\n",
        " 80", "TPM PTP(CRB) communication Failed - Device Error\r\n"}) {
    reader.Feed(message);
  }
  EXPECT_EQ(reader.error(), "");
  ASSERT_EQ(reader.exchanges().size(), 2u);
  EXPECT_EQ(reader.exchanges()[0].command, kClear20);
  // The bytes read back are tag 80 01, size 00 00 00 0A, which is the 10 bytes dumped, and code 0.
  EXPECT_EQ(reader.exchanges()[0].response, TpmResponse(0x8001, 0));
  // The failure message cuts this dump short after one byte. The byte is kept, the message is not
  // an error, and the response stays absent rather than empty.
  EXPECT_EQ(reader.exchanges()[1].command, Bytes{0x80});
  EXPECT_FALSE(reader.exchanges()[1].response.has_value());
}

TEST(TrafficDumpReader, SaysWhatMakesNoSense) {
  TrafficDumpReader response_first;
  response_first.Feed("TPM Response Buffer:");
  EXPECT_EQ(response_first.error(), "a response dump without its command");
  // A fresh reader, so the error checked below cannot be left over from the first one.
  TrafficDumpReader stray_byte;
  stray_byte.Feed(" 80");
  EXPECT_EQ(stray_byte.error(), "a dumped byte outside a dump");
}

}  // namespace
}  // namespace zulsim
