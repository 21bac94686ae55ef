// The volume dispatcher, run for real: each volume is built into executable
// memory, its PE32+ images set for the address they land at, and their entry
// points are a few bytes of x86-64 code (return a status, return the file
// handle, install a PPI through the services table).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include "foundation/Depex.h"
#include "foundation/FirmwareVolume.h"
#include "foundation/VolumeDispatch.h"
#include "tests/foundation/VolumeBuilder.h"

namespace {

using namespace fvtest;

// The first three GUIDs name PEIM files. kLatePpi stands for a PPI that one PEIM installs, and
// also names the driver file in the outcomes test. Nothing here installs kNeverPpi, so a depex
// that pushes it stays unmet.
constexpr EFI_GUID kFirst = {0xA1A1A1A1, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kSecond = {0xA2A2A2A2, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kThird = {0xA3A3A3A3, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID kLatePpi = {0xB0B0B0B0, 0x0004, 0x0004, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kNeverPpi = {0xB1B1B1B1, 0x0005, 0x0005, {5, 5, 5, 5, 5, 5, 5, 5}};
// Size of both the mapping and each volume, since Load accepts no other length. 0x8000 is eight 4
// KiB pages, so mprotect covers whole pages.
constexpr size_t kLength = 0x8000;

// Executable memory holding one volume, read-only once built.
class ExecutableVolume {
 public:
  // The mapping starts writable and not executable. Its address is known before any volume exists,
  // which lets the images be built for the place they will run from. A constructor cannot use
  // ASSERT_NE, which returns a value, so the check is an EXPECT.
  ExecutableVolume() {
    base_ = mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
  }
  ~ExecutableVolume() { munmap(base_, kLength); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
  const UINT8 *bytes() const { return static_cast<const UINT8 *>(base_); }
  // Works once per object: after mprotect the pages are read and execute only, and a second memcpy
  // into them would fault. A failed ASSERT leaves Load alone, not the test that called it.
  void Load(const Bytes &volume) {
    ASSERT_EQ(volume.size(), kLength);
    std::memcpy(base_, volume.data(), kLength);
    ASSERT_EQ(mprotect(base_, kLength, PROT_READ | PROT_EXEC), 0);
  }

 private:
  void *base_;
};

// Holds the GUID by value, so a recorded event does not depend on the observer's pointer after the
// callback returns.
struct Event {
  PEI_FOUNDATION_EVENT_KIND kind;
  EFI_STATUS status;
  EFI_GUID guid;
};

// The context is the events_ vector that SetUp registers. An event without a GUID is stored with
// an all-zero one.
void Record(VOID *context, const PEI_FOUNDATION_EVENT *event) {
  EFI_GUID guid = {};
  if (event->Guid != nullptr) guid = *event->Guid;
  static_cast<std::vector<Event> *>(context)->push_back({event->Kind, event->Status, guid});
}

class VolumeDispatchTest : public ::testing::Test {
 protected:
  // Initialization comes before the observer is registered. gtest makes a new fixture for each
  // test, so events, result and volume memory start fresh.
  void SetUp() override {
    foundation_ = std::make_unique<PEI_FOUNDATION>();
    PeiFoundationInitialize(foundation_.get(), BOOT_WITH_FULL_CONFIGURATION);
    PeiFoundationSetObserver(foundation_.get(), Record, &events_);
  }

  // Builds the volume for the address it is about to be copied to, so this order of steps matters:
  // address, build, load, dispatch. Call it once per test, because Load cannot write twice. The
  // optional layout receives the file offsets inside the volume.
  EFI_STATUS Dispatch(const std::vector<FileDesc> &files, Layout *layout = nullptr) {
    memory_.Load(BuildVolume(files, memory_.address(), kLength, layout));
    return PeiFoundationDispatchVolume(foundation_.get(), memory_.bytes(), kLength, &result_);
  }

  // Counts entry points about to be called; each comparison adds 0 or 1. PeiEventDispatchReturned
  // is a separate kind and is not counted.
  size_t DispatchEvents() const {
    size_t n = 0;
    for (const Event &e : events_) n += e.kind == PeiEventDispatch;
    return n;
  }

  // A missing record fails the test but still yields a zeroed static one, so the caller's further
  // checks run without a null dereference and the reference stays valid.
  const PEI_DISPATCH_RECORD &RecordOf(const EFI_GUID &name) {
    const PEI_DISPATCH_RECORD *record = PeiDispatchRecordOf(&result_, &name);
    EXPECT_NE(record, nullptr);
    static const PEI_DISPATCH_RECORD kNone = {};
    return record != nullptr ? *record : kNone;
  }

  std::unique_ptr<PEI_FOUNDATION> foundation_;
  ExecutableVolume memory_;
  PEI_VOLUME_DISPATCH result_ = {};
  std::vector<Event> events_;
  int late_ppi_ = 0;
  // A list of one: the terminate flag marks this entry as the last. The PPI is just the address of
  // late_ppi_, whose value nobody reads.
  EFI_PEI_PPI_DESCRIPTOR late_descriptor_ = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID *>(&kLatePpi), &late_ppi_};
};

// Sections go in the order depex, image, user interface name. Without a depex the image is
// therefore sections[0], which the test of the moved image relies on.
FileDesc Peim(const EFI_GUID &name, Bytes code, std::vector<Bytes> depex = {}) {
  FileDesc file{name, kPeim, {}};
  for (Bytes &d : depex) file.sections.push_back(Depex(std::move(d)));
  file.sections.push_back(InPlacePe(CodeImage(std::move(code))));
  // The name is UTF-16: "P" and its terminator, two bytes each.
  file.sections.push_back({EFI_SECTION_USER_INTERFACE, {'P', 0, 0, 0}});
  return file;
}

TEST_F(VolumeDispatchTest, APeimWhoseDepexIsMetRunsInPlaceWithItsFileHeaderAsHandle) {
  ZUL_SKIP_UNLESS_X64_HOST();
  Layout layout;
  ASSERT_EQ(Dispatch({Peim(kFirst, ReturnsFileHandle(), {PushEnd(PeiFoundationVariablePpiGuid)})},
                     &layout),
            EFI_SUCCESS);
  ASSERT_EQ(result_.Count, 1u);
  const PEI_DISPATCH_RECORD &first = RecordOf(kFirst);
  EXPECT_TRUE(first.Dispatched);
  EXPECT_EQ(first.FileHandle, memory_.bytes() + layout.files[0]);
  EXPECT_EQ(first.Status, memory_.address() + layout.files[0]);  // what the entry point got
  EXPECT_EQ(DispatchEvents(), 1u);
}

TEST_F(VolumeDispatchTest, APeimWaitsForThePpiALaterFileInstalls) {
  ZUL_SKIP_UNLESS_X64_HOST();
  ASSERT_EQ(Dispatch({Peim(kFirst, ReturnsConstant(0x1234), {PushEnd(kLatePpi)}),
                      Peim(kSecond, InstallsPpi(&late_descriptor_))}),
            EFI_SUCCESS);
  EXPECT_TRUE(RecordOf(kFirst).Dispatched);
  EXPECT_EQ(RecordOf(kFirst).Status, 0x1234u);
  EXPECT_TRUE(RecordOf(kSecond).Dispatched);
  EXPECT_EQ(RecordOf(kSecond).Status, EFI_SUCCESS);
  EXPECT_EQ(result_.Passes, 3u);  // kSecond, then kFirst, then nothing left to do
  // The second file ran first and installed the PPI; only then did the first run.
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[0].kind, PeiEventDispatch);
  EXPECT_EQ(events_[1].kind, PeiEventInstallPpi);
  EXPECT_TRUE(GuidEquals(events_[1].guid, kLatePpi));
  EXPECT_EQ(events_[2].kind, PeiEventDispatchReturned);
  EXPECT_EQ(events_[3].kind, PeiEventDispatch);
  EXPECT_EQ(events_[4].status, 0x1234u);
}

TEST_F(VolumeDispatchTest, EachPeimGetsTheOutcomeItsFileDeserves) {
  // The depex is met, so only the missing image can decide this file's status. The other two PEIMs
  // have images but fail on their depex: kFirst pushes a PPI that never comes, and kSecond applies
  // AND to an empty stack.
  FileDesc no_image{kThird, kPeim, {Depex({EFI_DEP_TRUE, EFI_DEP_END})}};
  ASSERT_EQ(Dispatch({Peim(kFirst, ReturnsConstant(1), {PushEnd(kNeverPpi)}),
                      Peim(kSecond, ReturnsConstant(2), {{EFI_DEP_AND, EFI_DEP_END}}), no_image,
                      {kLatePpi, kDriver, {InPlacePe(CodeImage(ReturnsConstant(3)))}}}),
            EFI_SUCCESS);
  ASSERT_EQ(result_.Count, 3u);  // the driver file is not a PEIM
  EXPECT_EQ(RecordOf(kFirst).Status, EFI_NOT_STARTED);
  EXPECT_EQ(RecordOf(kSecond).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordOf(kThird).Status, EFI_NOT_FOUND);
  // Walks the whole array, past Count, so unused records must be clear too.
  for (const PEI_DISPATCH_RECORD &r : result_.Records) EXPECT_FALSE(r.Dispatched);
  EXPECT_EQ(DispatchEvents(), 0u);
}

TEST_F(VolumeDispatchTest, APeimWithoutDepexRuns) {
  ZUL_SKIP_UNLESS_X64_HOST();
  ASSERT_EQ(Dispatch({Peim(kFirst, ReturnsConstant(7))}), EFI_SUCCESS);
  EXPECT_TRUE(RecordOf(kFirst).Dispatched);
  EXPECT_EQ(RecordOf(kFirst).Status, 7u);
}

TEST_F(VolumeDispatchTest, AnImageLinkedForAnotherAddressIsNotCalled) {
  FileDesc moved = Peim(kFirst, ReturnsConstant(7));
  moved.sections[0].pe_in_place = false;  // image base stays 0
  ASSERT_EQ(Dispatch({moved}), EFI_SUCCESS);
  EXPECT_FALSE(RecordOf(kFirst).Dispatched);
  EXPECT_EQ(RecordOf(kFirst).Status, EFI_UNSUPPORTED);
  EXPECT_EQ(DispatchEvents(), 0u);
}

TEST_F(VolumeDispatchTest, AVolumeThatLiesAnywhereDispatchesNothing) {
  // A sound PEIM first, then a file whose header checksum is off.
  Layout layout;
  Bytes volume = BuildVolume({Peim(kFirst, ReturnsConstant(7)), Peim(kSecond, ReturnsConstant(8))},
                             memory_.address(), kLength, &layout);
  // A file header opens with its 16-byte name GUID, so offset 16 is the header checksum. Flipping
  // one bit breaks the sum. This must happen before Load, which makes the memory read-only, hence
  // no use of Dispatch here.
  volume[layout.files[1] + 16] ^= 1;
  memory_.Load(volume);
  EXPECT_EQ(PeiFoundationDispatchVolume(foundation_.get(), memory_.bytes(), kLength, &result_),
            EFI_VOLUME_CORRUPTED);
  // The sound first file leaves no record either: the bad second file rejects the volume before
  // anything runs.
  EXPECT_EQ(result_.Count, 0u);
  EXPECT_EQ(DispatchEvents(), 0u);
}

TEST_F(VolumeDispatchTest, MorePeimsThanRecordsDispatchNothing) {
  std::vector<FileDesc> files;
  // The bound is inclusive, which makes one PEIM more than the records can hold.
  for (UINT32 i = 0; i <= PEI_FOUNDATION_MAX_VOLUME_PEIMS; i++) {
    EFI_GUID name = kFirst;
    // The index gives each file a name of its own.
    name.Data1 = i;
    files.push_back({name, kPeim, {{EFI_SECTION_RAW, Bytes(4, 0)}}});
  }
  EXPECT_EQ(Dispatch(files), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(result_.Count, 0u);
}

TEST_F(VolumeDispatchTest, NotAVolume) {
  Bytes junk(kLength, 0xFF);
  memory_.Load(junk);
  EXPECT_EQ(PeiFoundationDispatchVolume(foundation_.get(), memory_.bytes(), kLength, &result_),
            EFI_VOLUME_CORRUPTED);
  // The same junk now gives a different error, so the null foundation is reported ahead of the
  // corrupt volume.
  EXPECT_EQ(PeiFoundationDispatchVolume(nullptr, memory_.bytes(), kLength, &result_),
            EFI_INVALID_PARAMETER);
}

}  // namespace
