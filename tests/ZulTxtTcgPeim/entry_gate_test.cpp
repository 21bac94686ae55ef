// The entry point's activation gate, booted on the simulated platform with a
// fixed-value TPM window.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "sim/devices/FixedTpmWindow.h"
#include "sim/Platform.h"

namespace {

using zulsim::FixedTpmWindow;
using zulsim::Platform;

// One boot of the gate as its inputs. The defaults describe a gate that opens, so a test names
// just the field it changes and any difference in the outcome comes from that field.
struct Gate {
  std::optional<size_t> setup_size = zulsim::kSetupSize;  // nullopt: variable missing
  uint8_t activation = 1;
  std::optional<size_t> cpu_setup_size = zulsim::kCpuSetupSize;
  uint8_t wait_bypass = 0;
  // Successive reads of the access register take these values in turn and the last one repeats:
  // {0x01} stays 0x01 through all 751 reads of the never-valid case.
  std::vector<uint8_t> access = {0x80};
};

// Copied out of the platform and the window, which are both gone once Boot returns.
struct Outcome {
  EFI_STATUS status = 0;
  bool registered = false;
  uint64_t access_reads = 0;
  uint64_t window_writes = 0;
  uint64_t stalls = 0;  // one CPUID leaf 0x15 per StallMicroseconds
  std::vector<std::string> messages;
  uint64_t virtual_us = 0;
  size_t strays = 0;
};

// Sets up the window and the variables first and calls the hook last, just before the dispatch, so
// a hook can arm faults or observers on a platform that is otherwise ready. A null hook boots the
// gate as it is.
Outcome Boot(const Gate &gate, void (*before)(Platform &) = nullptr) {
  Platform platform;
  FixedTpmWindow window(gate.access);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  // An empty optional leaves the variable unset, which differs from a variable that is present but
  // short.
  if (gate.setup_size) {
    platform.SetSetupVariable(gate.activation, *gate.setup_size);
  }
  if (gate.cpu_setup_size) {
    platform.SetCpuSetupVariable(gate.wait_bypass, *gate.cpu_setup_size);
  }
  if (before != nullptr) {
    before(platform);
  }
  Outcome outcome;
  outcome.status = platform.DispatchModule();
  outcome.registered = platform.NotifyRegistered(zulsim::kMasterBootModeGuid);
  outcome.access_reads = window.access_reads();
  outcome.window_writes = window.writes();
  outcome.stalls = platform.cpu().leaf15_count();
  for (const auto &message : platform.messages()) {
    outcome.messages.push_back(message.text);
  }
  // The clock counts picoseconds, 1,000,000 to the microsecond; the division drops any fraction.
  outcome.virtual_us = platform.clock().now_ps() / 1'000'000;
  outcome.strays = platform.bus().strays().size();
  return outcome;
}

struct GateCase {
  const char *name;
  Gate gate;
  bool registered;
  uint64_t access_reads;
  uint64_t stalls;
  std::vector<std::string> messages;
};

// GoogleTest finds this by argument lookup and names the case in a failure instead of dumping its
// bytes.
void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

class EntryGate : public ::testing::TestWithParam<GateCase> {};

// The message list is compared whole, so a case that expects {} also proves that the gate stayed
// silent. The status is success whether or not the gate registers.
TEST_P(EntryGate, DecidesAsTheRulesSay) {
  const GateCase &c = GetParam();
  Outcome outcome = Boot(c.gate);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_EQ(outcome.registered, c.registered);
  EXPECT_EQ(outcome.access_reads, c.access_reads);
  EXPECT_EQ(outcome.stalls, c.stalls);
  EXPECT_EQ(outcome.messages, c.messages);
  EXPECT_EQ(outcome.window_writes, 0u);  // the gate only ever reads
  EXPECT_EQ(outcome.strays, 0u);
}

const std::string kNoTpm = "[346] No TPM Device Detected\r\n ";

// g++ 12 at -O2/-O3 takes the vectors of these designated-initialized
// temporaries for ones that may be read uninitialized (they are not).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
INSTANTIATE_TEST_SUITE_P(
    Table, EntryGate,
    ::testing::Values(
        GateCase{"SetupMissing", {.setup_size = std::nullopt}, false, 0, 0, {}},
        GateCase{"CpuSetupMissing", {.cpu_setup_size = std::nullopt}, false, 0, 0, {}},
        GateCase{"SetupLargerThanItsBuffer", {.setup_size = 1950}, false, 0, 0, {}},
        GateCase{"CpuSetupLargerThanItsBuffer", {.cpu_setup_size = 623}, false, 0, 0, {}},
        GateCase{"ActivationByteZeroReadsNoRegister", {.activation = 0}, false, 0, 0, {}},
        GateCase{"NoTpmReadsAllOnes", {.access = {0xFF}}, false, 1, 0, {kNoTpm}},
        GateCase{"NoTpmReadsZero", {.access = {0x00}}, false, 1, 0, {kNoTpm}},
        GateCase{"ValidAtOnceRegisters", {.access = {0x80}}, true, 2, 0, {}},
        GateCase{"EstablishmentSetStaysSilent", {.access = {0x81}}, false, 2, 0, {}},
        GateCase{"NeverValid",
                 {.access = {0x01}},
                 false,
                 1 + 750,
                 750,
                 {"TPM Valid Status is not set!! TPM.ACCESS=1\r\n"}},
        GateCase{"ValidAfterThreePasses", {.access = {0x01, 0x01, 0x01, 0x80}}, true, 4, 2, {}},
        GateCase{"VanishesDuringTheWait", {.access = {0x01, 0x01, 0xFF}}, false, 3, 1, {}},
        GateCase{"BypassSkipsTheWait", {.wait_bypass = 1, .access = {0x01}}, true, 1, 0, {}},
        GateCase{"BypassIgnoresEstablishment", {.wait_bypass = 0x5A, .access = {0x81}}, true, 1,
                 0, {}},
        // Variables shorter than the byte tested decide nothing from stale bytes.
        GateCase{"SetupTooShortForTheActivationByte", {.setup_size = 8}, false, 0, 0, {}},
        GateCase{"CpuSetupTooShortKeepsTheWait",
                 {.cpu_setup_size = 151, .access = {0x01, 0x81}},
                 false,
                 2,
                 0,
                 {}}),
    [](const ::testing::TestParamInfo<GateCase> &param) { return std::string(param.param.name); });
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The rest of the caller's buffer filled with a non-zero pattern by the
// variable service: a variable too short for the byte tested must still
// decide nothing from it.
void FillVariableBuffers(Platform &platform) {
  // The pattern must be non-zero: taken for the activation or the bypass byte, it would count as
  // set and change the decision.
  PeiFoundationFillVariableBuffers(platform.foundation(), TRUE, 0x5A);
}

// Checks the fixture itself. If the pattern did not reach the byte past the variable, the two
// tests below could pass without testing anything.
TEST(EntryGateShortVariables, TheFillPatternReachesTheBytePastTheVariable) {
  Platform platform;
  platform.SetCpuSetupVariable(0, 151);
  FillVariableBuffers(platform);
  // Zeroed first, so an 0x5A found here can only have come from the variable service.
  UINT8 buffer[CPU_SETUP_VARIABLE_SIZE] = {};
  // Goes in as the buffer's capacity and comes back as the variable's size.
  UINTN size = sizeof(buffer);
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *ppi = &platform.foundation()->VariablePpi;
  ASSERT_EQ(ppi->GetVariable(ppi, u"CpuSetup", &zulsim::kCpuSetupGuid, nullptr, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(size, 151u);
  // The last of the variable's 151 bytes, at index 150, keeps its own value; the fill starts right
  // after it.
  EXPECT_EQ(buffer[150], 0);
  EXPECT_EQ(buffer[151], 0x5A);  // the wait-bypass byte, which the variable does not hold
}

TEST(EntryGateShortVariables, SetupTooShortStaysInactiveWhateverTheBufferHolds) {
  Outcome outcome = Boot({.setup_size = 8}, FillVariableBuffers);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_FALSE(outcome.registered);
  EXPECT_EQ(outcome.access_reads, 0u);
}

TEST(EntryGateShortVariables, CpuSetupTooShortKeepsTheWaitWhateverTheBufferHolds) {
  // Valid with tpmEstablishment set: the wait ends FALSE, nothing registered.
  // Had the bypass byte been taken from the pattern, the gate would register.
  Outcome outcome = Boot({.cpu_setup_size = 151, .access = {0x01, 0x81}}, FillVariableBuffers);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_FALSE(outcome.registered);
  // The presence check reads 0x01, then the wait reads 0x81 and ends at once.
  EXPECT_EQ(outcome.access_reads, 2u);
}

// Both variables, the activation byte as given, and a TPM whose access
// register is valid at once.
struct GateRig {
  explicit GateRig(uint8_t activation) {
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
    platform.SetSetupVariable(activation);
    platform.SetCpuSetupVariable(0);
  }
  Platform platform;
  FixedTpmWindow window{{0x80}};
};

// What the gate asked the variable service, in order.
struct VariableRead {
  std::u16string name;
  UINTN size_passed;
  EFI_STATUS status;
  // Lets whole lists of reads be compared, which checks their order and number as well as their
  // contents.
  bool operator==(const VariableRead &) const = default;
};

// A narrow stream cannot print a UTF-16 name, so its length stands for it: 5 for "Setup", 8 for
// "CpuSetup".
std::ostream &operator<<(std::ostream &os, const VariableRead &read) {
  return os << read.name.size() << "-character name, " << read.size_passed << " bytes, status "
            << std::hex << read.status;
}

struct GateTrace {
  std::vector<VariableRead> reads;
  size_t locates = 0;
};

// The context is the GateTrace given to PeiFoundationSetObserver, which must outlive the dispatch.
// Events of other kinds are ignored.
void RecordVariableReads(VOID *context, const PEI_FOUNDATION_EVENT *event) {
  GateTrace *trace = static_cast<GateTrace *>(context);
  if (event->Kind == PeiEventGetVariable) {
    // Copies the name, so the record does not depend on the event's pointer afterwards.
    trace->reads.push_back({std::u16string(event->Name), event->Size, event->Status});
  } else if (event->Kind == PeiEventLocatePpi) {
    trace->locates++;
  }
}

TEST(EntryGateOrder, BothVariablesAreReadBeforeTheActivationByteIsTested) {
  GateRig rig(0);  // activation byte zero: the module stays inactive
  GateTrace trace;
  PeiFoundationSetObserver(rig.platform.foundation(), RecordVariableReads, &trace);
  EXPECT_EQ(rig.platform.DispatchModule(), EFI_SUCCESS);
  // The sizes are the capacities the gate passes in. A gate that tested the activation byte first
  // would stop after "Setup" and leave one record.
  const std::vector<VariableRead> expected = {{u"Setup", 1949, EFI_SUCCESS},
                                              {u"CpuSetup", 622, EFI_SUCCESS}};
  EXPECT_EQ(trace.reads, expected);
  EXPECT_EQ(rig.window.access_reads(), 0u);
  EXPECT_FALSE(rig.platform.NotifyRegistered(zulsim::kMasterBootModeGuid));
}

// LocatePpi reports success but hands back no interface: the module stays
// inactive and calls nothing through it.
TEST(EntryGateServices, LocatedVariablePpiThatIsNullEndsSilently) {
  GateRig rig(1);
  // The descriptor stays in place, so the lookup still succeeds and just the interface pointer is
  // null.
  rig.platform.foundation()->VariablePpiDescriptor.Ppi = nullptr;
  GateTrace trace;
  PeiFoundationSetObserver(rig.platform.foundation(), RecordVariableReads, &trace);
  EXPECT_EQ(rig.platform.DispatchModule(), EFI_SUCCESS);
  // Shows that the gate got as far as the lookup, so the silence below is not due to an earlier
  // exit.
  EXPECT_EQ(trace.locates, 1u);
  EXPECT_TRUE(trace.reads.empty());
  EXPECT_EQ(rig.window.access_reads(), 0u);
  EXPECT_FALSE(rig.platform.NotifyRegistered(zulsim::kMasterBootModeGuid));
  EXPECT_TRUE(rig.platform.messages().empty());
}

TEST(EntryGateWait, NeverValidTakes750MillisecondsOfVirtualTime) {
  Outcome outcome = Boot({.access = {0x01}});
  // 750 stalls of one millisecond make 750,000 us; the bound below leaves 2,000 us for whatever
  // else advances the clock.
  EXPECT_GE(outcome.virtual_us, 750'000u);
  EXPECT_LT(outcome.virtual_us, 752'000u);
}

TEST(EntryGateServices, LocatePpiFailureEndsSilently) {
  // The default gate would register, so the single injected failure alone accounts for the result.
  Outcome outcome = Boot({}, [](Platform &platform) {
    PeiFoundationInjectFault(platform.foundation(), PeiServiceLocatePpi, 1, EFI_NOT_FOUND);
  });
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_FALSE(outcome.registered);
  EXPECT_EQ(outcome.access_reads, 0u);
}

TEST(EntryGateServices, SecondVariableReadFailureEndsBeforeAnyByteIsTested) {
  Outcome outcome = Boot({}, [](Platform &platform) {
    // Let "Setup" through, fail "CpuSetup".
    PeiFoundationSetObserver(
        platform.foundation(),
        [](VOID *context, const PEI_FOUNDATION_EVENT *event) {
          // The event carries the finished call's status, so a fault armed here hits the next
          // GetVariable call, "CpuSetup". That call reports an error and does not arm another.
          if (event->Kind == PeiEventGetVariable && event->Status == EFI_SUCCESS) {
            PeiFoundationInjectFault(static_cast<PEI_FOUNDATION *>(context),
                                     PeiServiceGetVariable, 1, EFI_DEVICE_ERROR);
          }
        },
        platform.foundation());
  });
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_FALSE(outcome.registered);
  EXPECT_EQ(outcome.access_reads, 0u);
}

TEST(EntryGateServices, NotifyPpiStatusIsTheResult) {
  Outcome outcome = Boot({}, [](Platform &platform) {
    PeiFoundationInjectFault(platform.foundation(), PeiServiceNotifyPpi, 1, EFI_OUT_OF_RESOURCES);
  });
  // The one failure in these tests that the entry point passes on; a failed lookup or variable
  // read ends in success.
  EXPECT_EQ(outcome.status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(outcome.registered);
}

TEST(EntryGateServices, RegistersTheMasterBootModeDescriptorAsGiven) {
  GateRig rig(1);
  ASSERT_EQ(rig.platform.DispatchModule(), EFI_SUCCESS);
  PEI_FOUNDATION *foundation = rig.platform.foundation();
  ASSERT_EQ(foundation->NotifyCount, 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor = foundation->Notifies[0].Descriptor;
  // 0x80000000 ends the descriptor list and 0x20 asks for a callback notification.
  EXPECT_EQ(descriptor->Flags, 0x80000020u);
  EXPECT_TRUE(GuidEquals(*descriptor->Guid, zulsim::kMasterBootModeGuid));
  // Compares the function's address; the callback itself does not run in this test.
  EXPECT_EQ(descriptor->Notify, &OnMasterBootModeInstalled);
}

}  // namespace
