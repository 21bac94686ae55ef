// The PEI Foundation stand-in: PPI database, notifications, boot mode,
// variable store, fault plans and its own errors.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/PeiFoundation.h"

namespace {

// Drives the foundation the way a module would, through the services table, and checks the
// statuses and side effects. The fixture initializes a fresh PEI_FOUNDATION for each test, fetches
// its services pointer and aims g_calls at its own record, which RecordNotify fills when a
// notification fires. Variables are written with the PeiFoundation helper functions and read back
// through the variable PPI. Fault plans make a chosen service fail a set number of times before it
// works normally again.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// One byte away from kGuidA, at the very end, so the tests that expect a miss also prove that the
// whole GUID is compared.
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// What the callbacks saw: ppis grows by one entry per call, in call order, while services holds
// the pointer from the latest call.
struct Calls {
  std::vector<const void *> ppis;
  EFI_PEI_SERVICES **services = nullptr;
};
// A notify callback has no context argument of its own, so it reaches the running test's record
// through this global. It is set from SetUp to TearDown and null otherwise; a notification outside
// that span would dereference null.
Calls *g_calls = nullptr;

EFI_STATUS EFIAPI RecordNotify(EFI_PEI_SERVICES **services, EFI_PEI_NOTIFY_DESCRIPTOR *,
                               VOID *ppi) {
  g_calls->ppis.push_back(ppi);
  g_calls->services = services;
  return EFI_SUCCESS;
}

// Holds the foundation and one ready PPI and notify descriptor for kGuidA. The database hands back
// the very descriptor pointers it was given, so a descriptor must stay alive as long as the
// foundation may use it; members of the fixture do.
class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation_ = std::make_unique<PEI_FOUNDATION>();
    PeiFoundationInitialize(foundation_.get(), BOOT_WITH_FULL_CONFIGURATION);
    services_ = PeiFoundationServices(foundation_.get());
    g_calls = &calls_;
  }
  void TearDown() override { g_calls = nullptr; }

  // Services are called through the table but take services_, the pointer to the table pointer, as
  // their first argument.
  const EFI_PEI_SERVICES *table() { return *services_; }

  std::unique_ptr<PEI_FOUNDATION> foundation_;
  const EFI_PEI_SERVICES **services_ = nullptr;
  Calls calls_;
  // The value is of no interest; the tests recognize the interface by this variable's address.
  int ppi_a_ = 0xA;
  // The terminate flag makes this single descriptor a complete list. Without it, a list walk would
  // go on into the memory behind it.
  EFI_PEI_PPI_DESCRIPTOR ppi_a_descriptor_ = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kGuidA), &ppi_a_};
  EFI_PEI_NOTIFY_DESCRIPTOR notify_a_ = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kGuidA), RecordNotify};
};

TEST_F(FoundationTest, ServicesTableHasThePiSignatureAndTheVariablePpi) {
  EXPECT_EQ(table()->Hdr.Signature, 0x5652455320494550ULL);
  VOID *ppi = nullptr;
  ASSERT_EQ(table()->LocatePpi(services_, &PeiFoundationVariablePpiGuid, 0, nullptr, &ppi),
            EFI_SUCCESS);
  // The interface is the foundation's own member, present straight after initialization without
  // any install by the test.
  EXPECT_EQ(ppi, &foundation_->VariablePpi);
}

// Registration alone must not call back. The callback runs inside InstallPpi, so its record can be
// checked as soon as that call returns, and it receives the same services pointer that the caller
// passed.
TEST_F(FoundationTest, NotificationFiresWhenItsPpiIsInstalledLater) {
  ASSERT_EQ(table()->NotifyPpi(services_, &notify_a_), EFI_SUCCESS);
  EXPECT_TRUE(calls_.ppis.empty());
  ASSERT_EQ(table()->InstallPpi(services_, &ppi_a_descriptor_), EFI_SUCCESS);
  ASSERT_EQ(calls_.ppis.size(), 1u);
  EXPECT_EQ(calls_.ppis[0], &ppi_a_);
  EXPECT_EQ(calls_.services, const_cast<EFI_PEI_SERVICES **>(services_));
}

// The reverse order of the test above: here the callback runs inside NotifyPpi, so a module need
// not know whether the PPI came first.
TEST_F(FoundationTest, NotificationFiresAtOnceWhenItsPpiIsAlreadyInstalled) {
  ASSERT_EQ(table()->InstallPpi(services_, &ppi_a_descriptor_), EFI_SUCCESS);
  ASSERT_EQ(table()->NotifyPpi(services_, &notify_a_), EFI_SUCCESS);
  EXPECT_EQ(calls_.ppis.size(), 1u);
}

TEST_F(FoundationTest, NotificationIgnoresOtherGuids) {
  EFI_PEI_PPI_DESCRIPTOR other = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kGuidB), nullptr};
  table()->NotifyPpi(services_, &notify_a_);
  table()->InstallPpi(services_, &other);
  EXPECT_TRUE(calls_.ppis.empty());
}

// Instances count from 0 in install order: &second is instance 1, and instance 2 does not exist.
// Installing the same GUID twice adds an instance and does not replace the first. The descriptor
// output may be null when the caller does not want it.
TEST_F(FoundationTest, LocateFindsInstancesInOrderAndReportsNotFound) {
  int second = 2;
  EFI_PEI_PPI_DESCRIPTOR again = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kGuidA), &second};
  table()->InstallPpi(services_, &ppi_a_descriptor_);
  table()->InstallPpi(services_, &again);
  VOID *ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  ASSERT_EQ(table()->LocatePpi(services_, &kGuidA, 1, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ(descriptor, &again);
  EXPECT_EQ(table()->LocatePpi(services_, &kGuidA, 2, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(table()->LocatePpi(services_, &kGuidB, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

// Unlike the optional descriptor output, a null PPI output is refused.
TEST_F(FoundationTest, OwnErrorsGiveThePiStatusNotACrash) {
  VOID *ppi = nullptr;
  EXPECT_EQ(table()->InstallPpi(services_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table()->NotifyPpi(services_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table()->LocatePpi(services_, nullptr, 0, nullptr, &ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table()->LocatePpi(services_, &kGuidA, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table()->GetBootMode(services_, nullptr), EFI_INVALID_PARAMETER);
  // A descriptor without the PPI flag, and a notify descriptor without a notify type.
  EFI_PEI_PPI_DESCRIPTOR not_a_ppi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      const_cast<EFI_GUID *>(&kGuidA), nullptr};
  EXPECT_EQ(table()->InstallPpi(services_, &not_a_ppi), EFI_INVALID_PARAMETER);
  EFI_PEI_NOTIFY_DESCRIPTOR not_a_notify = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID *>(&kGuidA), RecordNotify};
  EXPECT_EQ(table()->NotifyPpi(services_, &not_a_notify), EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, FullDatabaseIsOutOfResourcesAndKeepsWhatItHas) {
  // The vector gets its full size at once, so the addresses handed to InstallPpi stay valid. The
  // entries are copies with one GUID, which the database accepts as separate instances.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> many(PEI_FOUNDATION_MAX_PPIS, ppi_a_descriptor_);
  UINTN installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (auto &descriptor : many) {
    status = table()->InstallPpi(services_, &descriptor);
    if (EFI_ERROR(status)) {
      break;
    }
    ++installed;
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(installed, PEI_FOUNDATION_MAX_PPIS - 1);  // the variable PPI holds one slot
  VOID *ppi = nullptr;
  // The failed install must not have pushed out an earlier entry; the first one installed is still
  // found.
  EXPECT_EQ(table()->LocatePpi(services_, &PeiFoundationVariablePpiGuid, 0, nullptr, &ppi),
            EFI_SUCCESS);
}

// One call has two effects: it sets the boot mode and installs the master boot mode PPI, which
// fires the notification registered before it. SetBootMode then replaces the mode with a value
// that GetBootMode returns unchanged.
TEST_F(FoundationTest, BootModeAndMasterBootModeInstall) {
  EFI_PEI_NOTIFY_DESCRIPTOR on_master = notify_a_;
  on_master.Guid = const_cast<EFI_GUID *>(&PeiFoundationMasterBootModePpiGuid);
  table()->NotifyPpi(services_, &on_master);
  ASSERT_EQ(PeiFoundationInstallMasterBootMode(foundation_.get(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ(table()->GetBootMode(services_, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
  EXPECT_EQ(calls_.ppis.size(), 1u);
  ASSERT_EQ(table()->SetBootMode(services_, 0x20), EFI_SUCCESS);
  table()->GetBootMode(services_, &mode);
  EXPECT_EQ(mode, 0x20u);
}

class VariableTest : public FoundationTest {
 protected:
  // Calls the PPI as a module does, with the interface itself as first argument. size is the
  // buffer's capacity on entry and the variable's length on return; the null argument declines the
  // attributes.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID &guid, UINTN *size, void *data) {
    return foundation_->VariablePpi.GetVariable(&foundation_->VariablePpi, name, &guid, nullptr,
                                                size, data);
  }
};

// size goes in as 8 and comes back as 5. out[5] must stay 0, since nothing beyond the variable's
// length may be written.
TEST_F(VariableTest, ReadsAVariableThatFits) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(PeiFoundationSetVariable(foundation_.get(), u"Setup", &kGuidA, bytes, 5), EFI_SUCCESS);
  uint8_t out[8] = {};
  UINTN size = sizeof(out);
  ASSERT_EQ(Get(u"Setup", kGuidA, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(out[5], 0);
}

// The buffer is one byte short, 1949 for 1950. A partial copy would leave 0x5A in out[0].
TEST_F(VariableTest, TooSmallABufferGetsTheNeededSizeAndNoBytes) {
  std::vector<uint8_t> bytes(1950, 0x5A);
  PeiFoundationSetVariable(foundation_.get(), u"Setup", &kGuidA, bytes.data(), bytes.size());
  std::vector<uint8_t> out(1949, 0);
  UINTN size = out.size();
  EXPECT_EQ(Get(u"Setup", kGuidA, &size, out.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1950u);
  EXPECT_EQ(out[0], 0);
}

// Both wrong names share a beginning with "Setup", one longer and one shorter, so the comparison
// has to include where each name ends.
TEST_F(VariableTest, NameAndGuidBothIdentifyAVariable) {
  const uint8_t one = 1;
  PeiFoundationSetVariable(foundation_.get(), u"Setup", &kGuidA, &one, 1);
  uint8_t out = 0;
  UINTN size = 1;
  EXPECT_EQ(Get(u"Setup", kGuidB, &size, &out), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"SetupX", kGuidA, &size, &out), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Setu", kGuidA, &size, &out), EFI_NOT_FOUND);
}

// Ten rounds of half the store would need five stores if replaced data were kept. "B" is then
// stored behind "A", so deleting "A" closes a gap below it; reading its last byte shows that the
// move took the data along. With "B" still stored, a value as large as the whole store cannot fit.
TEST_F(VariableTest, ReplacingAndDeletingReuseTheStore) {
  std::vector<uint8_t> big(PEI_FOUNDATION_VARIABLE_STORE / 2, 1);
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(PeiFoundationSetVariable(foundation_.get(), u"A", &kGuidA, big.data(), big.size()),
              EFI_SUCCESS);
  }
  std::vector<uint8_t> small(10, 7);
  ASSERT_EQ(PeiFoundationSetVariable(foundation_.get(), u"B", &kGuidA, small.data(), small.size()),
            EFI_SUCCESS);
  ASSERT_EQ(PeiFoundationDeleteVariable(foundation_.get(), u"A", &kGuidA), EFI_SUCCESS);
  uint8_t out[10] = {};
  UINTN size = sizeof(out);
  ASSERT_EQ(Get(u"B", kGuidA, &size, out), EFI_SUCCESS);  // moved down intact
  EXPECT_EQ(out[9], 7);
  std::vector<uint8_t> too_big(PEI_FOUNDATION_VARIABLE_STORE, 1);
  EXPECT_EQ(PeiFoundationSetVariable(foundation_.get(), u"C", &kGuidA, too_big.data(),
                                     too_big.size()),
            EFI_OUT_OF_RESOURCES);
}

// A count of 2 fails two calls, and the third reads the variable that was there throughout.
TEST_F(VariableTest, FaultPlanFailsTheNextCallsOnly) {
  const uint8_t one = 1;
  PeiFoundationSetVariable(foundation_.get(), u"Setup", &kGuidA, &one, 1);
  PeiFoundationInjectFault(foundation_.get(), PeiServiceGetVariable, 2, EFI_DEVICE_ERROR);
  uint8_t out = 0;
  UINTN size = 1;
  EXPECT_EQ(Get(u"Setup", kGuidA, &size, &out), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Setup", kGuidA, &size, &out), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Setup", kGuidA, &size, &out), EFI_SUCCESS);
}

// Each service has its own plan, so the four do not use up one another's counts. The first
// LocatePpi reports EFI_NOT_FOUND for a PPI that does exist and spends its plan; the later
// EFI_NOT_FOUND for kGuidA therefore comes from the database itself.
TEST_F(FoundationTest, FaultPlansCoverEveryModuleService) {
  PeiFoundationInjectFault(foundation_.get(), PeiServiceInstallPpi, 1, EFI_OUT_OF_RESOURCES);
  PeiFoundationInjectFault(foundation_.get(), PeiServiceLocatePpi, 1, EFI_NOT_FOUND);
  PeiFoundationInjectFault(foundation_.get(), PeiServiceNotifyPpi, 1, EFI_OUT_OF_RESOURCES);
  PeiFoundationInjectFault(foundation_.get(), PeiServiceGetBootMode, 1, EFI_DEVICE_ERROR);
  VOID *ppi = nullptr;
  EFI_BOOT_MODE mode = 0;
  EXPECT_EQ(table()->InstallPpi(services_, &ppi_a_descriptor_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table()->LocatePpi(services_, &PeiFoundationVariablePpiGuid, 0, nullptr, &ppi),
            EFI_NOT_FOUND);
  EXPECT_EQ(table()->NotifyPpi(services_, &notify_a_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table()->GetBootMode(services_, &mode), EFI_DEVICE_ERROR);
  // A failed install published nothing and ran no notification.
  EXPECT_EQ(table()->LocatePpi(services_, &kGuidA, 0, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(table()->InstallPpi(services_, &ppi_a_descriptor_), EFI_SUCCESS);
}

TEST_F(FoundationTest, ModuleFaultPlanSurvivesThePlatformsOwnInstall) {
  // The module's InstallPpi runs inside the master boot mode notification;
  // the plan must reach it there.
  struct Probe {
    static EFI_STATUS EFIAPI Notify(EFI_PEI_SERVICES **services, EFI_PEI_NOTIFY_DESCRIPTOR *,
                                    VOID *) {
      // Static, because the database may keep the descriptor's address after this callback has
      // returned.
      static const EFI_PEI_PPI_DESCRIPTOR mine = {
          EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
          const_cast<EFI_GUID *>(&kGuidB), nullptr};
      EFI_STATUS status = (*services)->InstallPpi(const_cast<const EFI_PEI_SERVICES **>(services),
                                                  &mine);
      // Stores the status in the pointer list as a pointer-sized number; the test casts it back
      // below.
      g_calls->ppis.push_back(reinterpret_cast<const void *>(status));
      return EFI_SUCCESS;
    }
  };
  EFI_PEI_NOTIFY_DESCRIPTOR on_master = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&PeiFoundationMasterBootModePpiGuid), Probe::Notify};
  table()->NotifyPpi(services_, &on_master);
  PeiFoundationInjectFault(foundation_.get(), PeiServiceInstallPpi, 1, EFI_OUT_OF_RESOURCES);
  // The count is 1. If the platform's own install spent it, this call would fail or the module's
  // install would succeed, and either breaks an expectation here.
  ASSERT_EQ(PeiFoundationInstallMasterBootMode(foundation_.get(), 0), EFI_SUCCESS);
  ASSERT_EQ(calls_.ppis.size(), 1u);
  EXPECT_EQ(reinterpret_cast<EFI_STATUS>(calls_.ppis[0]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PeiFoundationFindPpi(foundation_.get(), &kGuidB), nullptr);
}

}  // namespace
