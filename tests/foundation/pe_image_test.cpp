// The in-place PE32+ check: a sound image gives the entry point its header
// names; each lie or each property that keeps an image from running in place
// is refused with its status.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/PeImage.h"
#include "tests/foundation/VolumeBuilder.h"

namespace {

using namespace fvtest;

// Two sections of 16 bytes: the headers end at 0x148 + 2 * 40 = 0x198, so
// .text sits at 0x1A0 and .rdata at 0x1C0 (32-byte alignment); the image is
// 0x1E0 bytes and its entry point is .text + 4.
Bytes SoundImage(uint64_t base) {
  // The entry offset of 4 keeps the entry point apart from the start of .text, so a check that
  // returned the section address would show.
  PeDesc desc = CodeImage(Bytes(16, 0xC3));
  desc.entry_offset = 4;
  desc.image_base = base;
  return BuildPe(desc);
}

// The address changes if the vector reallocates, so a base taken from it holds only while the
// buffer stays where it is.
uint64_t BaseOf(const Bytes &image) { return reinterpret_cast<uint64_t>(image.data()); }

TEST(PeImage, ASoundImageAtItsBaseNamesItsEntryPoint) {
  ZUL_SKIP_UNLESS_X64_HOST();
  Bytes image = SoundImage(0);
  Put64(image, kPeImageBaseField, BaseOf(image));
  PE_IMAGE_INFO info;
  ASSERT_EQ(PeImageCheckInPlace(image.data(), image.size(), &info), EFI_SUCCESS);
  EXPECT_EQ(info.EntryPointRva, 0x1A4u);
  EXPECT_EQ(info.SizeOfImage, 0x1E0u);
  EXPECT_EQ(info.Subsystem, 11);
  EXPECT_EQ(info.NumberOfSections, 2);
  EFI_PEIM_ENTRY_POINT2 entry = nullptr;
  ASSERT_EQ(PeImageInPlaceEntryPoint(image.data(), image.size(), &entry), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(entry), image.data() + 0x1A4);
}

// apply may change bytes or the length of an image that is otherwise sound and already carries its
// right base.
struct Lie {
  const char *what;
  std::function<void(Bytes &)> apply;
  EFI_STATUS expected;
};

class PeImageLies : public ::testing::TestWithParam<Lie> {};

// Both functions must agree on the status, and a refused image must leave entry null. Shrinking a
// vector does not move its buffer, so the cut image still has the right base and fails for its
// length.
TEST_P(PeImageLies, AreRefused) {
  const Lie &lie = GetParam();
  Bytes image = SoundImage(0);
  Put64(image, kPeImageBaseField, BaseOf(image));
  lie.apply(image);
  PE_IMAGE_INFO info;
  EXPECT_EQ(PeImageCheckInPlace(image.data(), image.size(), &info), lie.expected) << lie.what;
  EFI_PEIM_ENTRY_POINT2 entry = nullptr;
  EXPECT_EQ(PeImageInPlaceEntryPoint(image.data(), image.size(), &entry), lie.expected);
  EXPECT_EQ(entry, nullptr);
}

constexpr size_t kText = kPeSectionTable;                      // .text's section header
constexpr size_t kRdata = kPeSectionTable + kPeSectionHeader;  // .rdata's

INSTANTIATE_TEST_SUITE_P(
    PeImage, PeImageLies,
    ::testing::Values(
        Lie{"no MZ", [](Bytes &b) { b[1] = 'X'; }, EFI_LOAD_ERROR},
        Lie{"e_lfanew past the end", [](Bytes &b) { Put32(b, 0x3C, 0x1E0); }, EFI_LOAD_ERROR},
        Lie{"no PE signature", [](Bytes &b) { b[0x41] = 'F'; }, EFI_LOAD_ERROR},
        Lie{"cut inside the headers", [](Bytes &b) { b.resize(0x100); }, EFI_LOAD_ERROR},
        Lie{"optional header below its fixed part", [](Bytes &b) { Put16(b, kPeCoff + 16, 110); },
            EFI_LOAD_ERROR},
        Lie{"optional header past the end", [](Bytes &b) { Put16(b, kPeCoff + 16, 0xFFFF); },
            EFI_LOAD_ERROR},
        Lie{"no sections", [](Bytes &b) { Put16(b, kPeCoff + 2, 0); }, EFI_LOAD_ERROR},
        Lie{"more section headers than bytes", [](Bytes &b) { Put16(b, kPeCoff + 2, 0x100); },
            EFI_LOAD_ERROR},
        Lie{"headers larger than the image", [](Bytes &b) { Put32(b, kPeOptional + 60, 0x200); },
            EFI_LOAD_ERROR},
        Lie{"headers smaller than the section table",
            [](Bytes &b) { Put32(b, kPeOptional + 60, 0x160); }, EFI_LOAD_ERROR},
        Lie{"section inside the headers", [](Bytes &b) { Put32(b, kText + 12, 0x100); },
            EFI_LOAD_ERROR},
        Lie{"section past the image", [](Bytes &b) { Put32(b, kRdata + 8, 0x100); },
            EFI_LOAD_ERROR},
        Lie{"section bytes past the file", [](Bytes &b) { Put32(b, kRdata + 16, 0x100); },
            EFI_LOAD_ERROR},
        Lie{"entry point in read-only data", [](Bytes &b) { Put32(b, kPeEntryField, 0x1C4); },
            EFI_LOAD_ERROR},
        Lie{"entry point past the code", [](Bytes &b) { Put32(b, kPeEntryField, 0x1B0); },
            EFI_LOAD_ERROR},
        Lie{"32-bit machine",
            [](Bytes &b) { Put16(b, kPeCoff, 0x014C); },
            EFI_UNSUPPORTED},
        Lie{"PE32, not PE32+",
            [](Bytes &b) { Put16(b, kPeOptional, 0x10B); },
            EFI_UNSUPPORTED},
        Lie{"image larger than its bytes",
            [](Bytes &b) { Put32(b, kPeSizeOfImageField, 0x200); },
            EFI_UNSUPPORTED},
        Lie{"file offset other than the address",
            [](Bytes &b) { Put32(b, kRdata + 20, 0x1A0); },
            EFI_UNSUPPORTED},
        Lie{"memory larger than the section's bytes",
            [](Bytes &b) { Put32(b, kRdata + 16, 0x08); },
            EFI_UNSUPPORTED},
        Lie{"writable section",
            [](Bytes &b) { Put32(b, kRdata + 36, kData); },
            EFI_UNSUPPORTED},
        Lie{"linked for another address",
            [](Bytes &b) { Put64(b, kPeImageBaseField, BaseOf(b) + 0x1000); }, EFI_UNSUPPORTED}));

}  // namespace
