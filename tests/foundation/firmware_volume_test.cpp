// The firmware volume walk: a volume written by hand, then volumes and files
// that lie in one field each. Every volume sits in a buffer of exactly its own
// length, so a read past it shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "foundation/FirmwareVolume.h"
#include "tests/foundation/VolumeBuilder.h"

namespace {

using namespace fvtest;

// Checks FvOpen, FvNextFile and FvFindSection against volumes held in byte vectors. FvOpen fills
// an FV_VOLUME, whose FirstFile seeds a cursor; FvNextFile moves that cursor and fills an FV_FILE;
// FvFindSection then searches that file's data. The damaged cases start from one small valid
// volume, overwrite a few bytes and, where needed, repair the checksum so that the intended check
// is the one that fails. Results point into the vector, which has to outlive them.
constexpr EFI_GUID kModule = {0x0D59AEB8, 0x285C, 0x47AD, {0x9F, 0xFB, 0x0D, 0xAD, 0x8B, 0xA7, 0x09, 0x24}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kOther in the last byte alone, so a GUID comparison that stops early would take one
// for the other.
constexpr EFI_GUID kThird = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A 4 KiB volume with one PEIM holding a UI section "A": written byte by byte
// from the published layouts (header checksum 0xD6CE, file header checksum 0xE3).
Bytes HandWrittenVolume() {
  // The bytes written, then erased flash (0xFF) up to the volume's 4 KiB.
  constexpr uint8_t kWritten[] = {
      // ZeroVector
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // FileSystemGuid 8C8CE578-8A3D-4F1C-9935-896185C32DD3
      0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3,
      // FvLength 0x1000, Signature "_FVH", Attributes 0x0004FEFF
      0x00, 0x10, 0, 0, 0, 0, 0, 0, '_', 'F', 'V', 'H', 0xFF, 0xFE, 0x04, 0x00,
      // HeaderLength 0x48, Checksum 0xD6CE, ExtHeaderOffset 0, Reserved, Revision 2
      0x48, 0x00, 0xCE, 0xD6, 0x00, 0x00, 0x00, 0x02,
      // Block map: 1 x 0x1000, then the terminator
      0x01, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // File 0D59AEB8-285C-47AD-9FFB-0DAD8BA70924, checksums 0xE3 / 0xAA, PEIM, size 0x20, 0xF8
      0xB8, 0xAE, 0x59, 0x0D, 0x5C, 0x28, 0xAD, 0x47, 0x9F, 0xFB, 0x0D, 0xAD, 0x8B, 0xA7, 0x09, 0x24,
      0xE3, 0xAA, 0x06, 0x00, 0x20, 0x00, 0x00, 0xF8,
      // UI section, 8 bytes: L"A"
      0x08, 0x00, 0x00, 0x15, 'A', 0x00, 0x00, 0x00};
  Bytes v(0x1000, 0xFF);
  std::copy(std::begin(kWritten), std::end(kWritten), v.begin());
  return v;
}

TEST(FirmwareVolume, ReadsAVolumeWrittenByHand) {
  Bytes v = HandWrittenVolume();
  FV_VOLUME volume;
  ASSERT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_SUCCESS);
  EXPECT_EQ(volume.Length, 0x1000u);
  EXPECT_EQ(volume.FirstFile, 0x48u);
  // Attributes 0x0004FEFF has bit 0x800 set: erased bits read as 1. The file's State byte is
  // inverted for the same reason, so 0xF8 stands for 0x07: header started, header valid, data
  // valid.
  EXPECT_TRUE(volume.ErasePolarity);

  UINTN cursor = volume.FirstFile;
  FV_FILE file;
  ASSERT_EQ(FvNextFile(&volume, &cursor, &file), EFI_SUCCESS);
  EXPECT_TRUE(GuidEquals(file.Name, kModule));
  EXPECT_EQ(file.Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(file.Header, v.data() + 0x48);
  EXPECT_EQ(file.Data, v.data() + 0x60);
  EXPECT_EQ(file.DataSize, 8u);
  EXPECT_EQ(cursor, 0x68u);
  const UINT8 *ui = nullptr;
  UINTN ui_size = 0;
  ASSERT_EQ(FvFindSection(&file, EFI_SECTION_USER_INTERFACE, &ui, &ui_size), EFI_SUCCESS);
  EXPECT_EQ(ui, v.data() + 0x64);
  EXPECT_EQ(ui_size, 4u);
  EXPECT_EQ(FvFindSection(&file, EFI_SECTION_PE32, &ui, &ui_size), EFI_NOT_FOUND);
  EXPECT_EQ(FvNextFile(&volume, &cursor, &file), EFI_NOT_FOUND);  // free space
}

// Collects file names in walk order. The final status matters as much as the names: EFI_NOT_FOUND
// shows that the walk reached the end and did not break off at a file it refused.
std::vector<EFI_GUID> Names(const Bytes &v) {
  FV_VOLUME volume;
  EXPECT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_SUCCESS);
  std::vector<EFI_GUID> names;
  UINTN cursor = volume.FirstFile;
  FV_FILE file;
  EFI_STATUS status;
  while ((status = FvNextFile(&volume, &cursor, &file)) == EFI_SUCCESS) names.push_back(file.Name);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  return names;
}

// Each file takes 24 + 4 + 13 = 41 bytes, so the next one starts 48 bytes on, at a multiple of 8.
// Skipped files must still be stepped over by their size, or the good ones behind them would be
// lost. The pad file shares kOther with the last file; if it were let through, kOther would come
// first.
TEST(FirmwareVolume, SkipsPadDeletedAndUnfinishedFiles) {
  const SectionDesc raw = {EFI_SECTION_RAW, Bytes(13, 0x42)};
  Bytes v = BuildVolume({{kOther, kPad, {raw}},
                         {kThird, kPeim, {raw}, 0, kStateDeleted},
                         {kThird, kPeim, {raw}, 0, kStateHeaderOnly},
                         {kModule, kPeim, {raw}},
                         {kOther, kDriver, {raw}, FFS_ATTRIB_CHECKSUM}});
  std::vector<EFI_GUID> names = Names(v);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(GuidEquals(names[0], kModule));
  EXPECT_TRUE(GuidEquals(names[1], kOther));
}

// The cursor ends at 0x1000 with no free space behind the file, so the next call has to report
// EFI_NOT_FOUND without reading a header there.
TEST(FirmwareVolume, AFileThatFillsTheVolumeEndsTheWalkThere) {
  // 0x1000 - 0x48 - 24 - 4 bytes of raw data: the file ends on the volume's last byte.
  Bytes v = BuildVolume({{kModule, kPeim, {{EFI_SECTION_RAW, Bytes(0x1000 - 0x48 - 28, 0)}}}}, 0,
                        0x1000);
  EXPECT_EQ(Names(v).size(), 1u);
}

struct HeaderLie {
  const char *what;
  size_t offset;
  std::vector<uint8_t> bytes;
  bool fix_checksum;  // rewrite the header checksum so that only the lie is left
  EFI_STATUS expected;
};

class VolumeHeaderLies : public ::testing::TestWithParam<HeaderLie> {};

TEST_P(VolumeHeaderLies, AreRefused) {
  const HeaderLie &lie = GetParam();
  Bytes v = HandWrittenVolume();
  std::copy(lie.bytes.begin(), lie.bytes.end(), v.begin() + lie.offset);
  if (lie.fix_checksum) {
    Put16(v, 0x32, 0);
    uint16_t sum = 0;
    // The header is valid when its little-endian 16-bit words add up to 0, so the field is zeroed
    // first and then set to the negated sum. The loop covers the original 0x48 bytes even where
    // the lie changes HeaderLength; for 0x40 the sum stays right, since the 8 bytes dropped are
    // the zero terminator.
    for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + v[i] + (v[i + 1] << 8));
    Put16(v, 0x32, static_cast<uint16_t>(0x10000 - sum));
  }
  FV_VOLUME volume;
  EXPECT_EQ(FvOpen(v.data(), v.size(), &volume), lie.expected) << lie.what;
}

// A length of 0x2000 exceeds the 0x1000 bytes given; one block of 0x800 covers half the volume; an
// extended header at 0xFF0 needs 20 bytes and would end at 0x1004. The checksum case must not be
// repaired, as the wrong sum is the lie itself. Another file system GUID is no damage, hence
// EFI_UNSUPPORTED.
INSTANTIATE_TEST_SUITE_P(
    FirmwareVolume, VolumeHeaderLies,
    ::testing::Values(
        HeaderLie{"signature", 0x28, {'_', 'F', 'V', 'X'}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"checksum one off", 0x32, {0xCF, 0xD6}, false, EFI_VOLUME_CORRUPTED},
        HeaderLie{"length beyond the bytes given", 0x20, {0x00, 0x20}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"header length odd", 0x30, {0x49, 0x00}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"header length below one block entry", 0x30, {0x40, 0x00}, true,
                  EFI_VOLUME_CORRUPTED},
        HeaderLie{"header length beyond the volume", 0x30, {0x02, 0x10}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"revision 1", 0x37, {0x01}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"block map short of the length", 0x3C, {0x00, 0x08}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"block map without terminator", 0x40, {0x01, 0, 0, 0, 0x00, 0x10}, true,
                  EFI_VOLUME_CORRUPTED},
        HeaderLie{"extended header inside the header", 0x34, {0x20, 0x00}, true,
                  EFI_VOLUME_CORRUPTED},
        HeaderLie{"extended header past the end", 0x34, {0xF0, 0x0F}, true, EFI_VOLUME_CORRUPTED},
        HeaderLie{"unknown file system", 0x10, {0x79}, true, EFI_UNSUPPORTED}));

TEST(FirmwareVolume, FilesStartAfterTheExtendedHeader) {
  Bytes v = HandWrittenVolume();
  // An extended header at 0x60 of 0x1C bytes: the first file starts at 0x80.
  Put16(v, 0x34, 0x60);
  Put16(v, 0x32, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + v[i] + (v[i + 1] << 8));
  Put16(v, 0x32, static_cast<uint16_t>(0x10000 - sum));
  // The size field follows the 16-byte name GUID. The extended header ends at 0x60 + 0x1C = 0x7C,
  // which rounds up to 0x80, the next multiple of 8.
  Put32(v, 0x60 + 16, 0x1C);
  FV_VOLUME volume;
  ASSERT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_SUCCESS);
  EXPECT_EQ(volume.FirstFile, 0x80u);

  Put32(v, 0x60 + 16, 0x1000);  // runs past the volume
  EXPECT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_VOLUME_CORRUPTED);
}

TEST(FirmwareVolume, TooFewBytesForAHeader) {
  Bytes v = HandWrittenVolume();
  FV_VOLUME volume;
  EXPECT_EQ(FvOpen(v.data(), 0x47, &volume), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FvOpen(v.data(), 0xFFF, &volume), EFI_VOLUME_CORRUPTED);  // FvLength says 0x1000
}

struct FileLie {
  const char *what;
  size_t offset;  // from the file header
  std::vector<uint8_t> bytes;
  bool fix_header_checksum;
};

class FileLies : public ::testing::TestWithParam<FileLie> {};

TEST_P(FileLies, StopTheWalk) {
  const FileLie &lie = GetParam();
  Bytes v = HandWrittenVolume();
  std::copy(lie.bytes.begin(), lie.bytes.end(), v.begin() + 0x48 + lie.offset);
  if (lie.fix_header_checksum) {
    uint8_t sum = 0;
    v[0x48 + 16] = 0;
    for (size_t i = 0; i < 24; i++) {
      // Byte 17, the file checksum, and byte 23, State, stay out of the header sum, so the cases
      // that change them need no repair.
      if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + v[0x48 + i]);
    }
    v[0x48 + 16] = static_cast<uint8_t>(0x100 - sum);
  }
  FV_VOLUME volume;
  ASSERT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_SUCCESS);
  UINTN cursor = volume.FirstFile;
  FV_FILE file;
  EXPECT_EQ(FvNextFile(&volume, &cursor, &file), EFI_VOLUME_CORRUPTED) << lie.what;
}

// Size 0x17 is one less than the 24-byte header; size 0xFB9 from 0x48 ends at 0x1001, one byte
// past the volume. State is inverted: 0xFE means 0x01, header started but not valid; 0xD8 means
// 0x27, with the invalid bit 0x20; 0x78 means 0x87, with the reserved top bit. Setting the
// checksum attribute makes the stored 0xAA wrong, because this data needs 0xA2.
INSTANTIATE_TEST_SUITE_P(
    FirmwareVolume, FileLies,
    ::testing::Values(
        FileLie{"header checksum one off", 16, {0xE4}, false},
        FileLie{"file checksum not 0xAA without the checksum attribute", 17, {0xAB}, false},
        FileLie{"data checksum wrong with the checksum attribute", 19, {FFS_ATTRIB_CHECKSUM}, true},
        FileLie{"size below its header", 20, {0x17, 0x00, 0x00}, true},
        FileLie{"size past the volume", 20, {0xB9, 0x0F, 0x00}, true},
        FileLie{"large file in a second-generation volume", 19, {FFS_ATTRIB_LARGE_FILE}, true},
        FileLie{"header under construction", 23, {0xFE}, false},
        FileLie{"header marked invalid", 23, {0xD8}, false},
        FileLie{"reserved state bit", 23, {0x78}, false}));

TEST(FirmwareVolume, DataChecksumIsCheckedWhenTheAttributeAsksForIt) {
  // The hand-written file's data (08 00 00 15 41 00 00 00) sums to 0x5E: checksum 0xA2.
  Bytes v = HandWrittenVolume();
  v[0x48 + 19] = FFS_ATTRIB_CHECKSUM;
  // The attribute raises the header sum, so the header checksum drops by the same amount to keep
  // the total at 0.
  v[0x48 + 16] = static_cast<uint8_t>(0xE3 - FFS_ATTRIB_CHECKSUM);
  v[0x48 + 17] = 0xA2;
  FV_VOLUME volume;
  ASSERT_EQ(FvOpen(v.data(), v.size(), &volume), EFI_SUCCESS);
  UINTN cursor = volume.FirstFile;
  FV_FILE file;
  EXPECT_EQ(FvNextFile(&volume, &cursor, &file), EFI_SUCCESS);
}

// The volume's first file; the volume and the file must both be sound.
FV_FILE FirstFileOf(const Bytes &v) {
  FV_VOLUME volume = {};
  FV_FILE file = {};
  if (FvOpen(v.data(), v.size(), &volume) != EFI_SUCCESS) {
    ADD_FAILURE() << "volume refused";
    return file;
  }
  UINTN cursor = volume.FirstFile;
  EXPECT_EQ(FvNextFile(&volume, &cursor, &file), EFI_SUCCESS);
  return file;
}

// Sections start at multiples of 4. The PE32 section begins at 12 and takes 8 + 7 = 15 bytes, up
// to 27, so the UI section begins at 28 and its data at 32.
TEST(FirmwareVolume, FindsALaterSectionPastAlignmentPadding) {
  Layout layout;
  Bytes v = BuildVolume({{kModule, kPeim,
                          {{EFI_SECTION_RAW, Bytes(5, 1)},  // 9 bytes, padded to 12
                           {EFI_SECTION_PE32, Bytes(7, 2), false, true},
                           {EFI_SECTION_USER_INTERFACE, Bytes(2, 3)}}}},
                        0, 0x4000, &layout);
  FV_FILE file = FirstFileOf(v);
  const UINT8 *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(FvFindSection(&file, EFI_SECTION_PE32, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, v.data() + layout.sections[0] + 12 + 8);  // past the 8-byte extended header
  EXPECT_EQ(size, 7u);
  ASSERT_EQ(FvFindSection(&file, EFI_SECTION_USER_INTERFACE, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, v.data() + layout.sections[0] + 12 + 16 + 4);  // 15 bytes padded to 16
  EXPECT_EQ(size, 2u);
}

// Type 0x19 is not the one asked for, so the search needs the size to move on, and size 0 would
// never advance. 0xFFFFFF says that a 32-bit size follows: the old bytes 'A', 0, 0, 0 give 0x41,
// more than the 8 bytes present.
TEST(FirmwareVolume, SectionsThatLieAreRefused) {
  const struct {
    const char *what;
    std::vector<uint8_t> header;
  } lies[] = {
      {"size 0", {0x00, 0x00, 0x00, 0x19}},
      {"size below its header", {0x03, 0x00, 0x00, 0x19}},
      {"size past the file", {0x09, 0x00, 0x00, 0x19}},
      {"extended size past the file", {0xFF, 0xFF, 0xFF, 0x19}},
  };
  for (const auto &lie : lies) {
    Bytes v = HandWrittenVolume();  // the file's data is one 8-byte section
    // The file lacks the checksum attribute, so its data can change without a new checksum and the
    // walk still accepts the file.
    std::copy(lie.header.begin(), lie.header.end(), v.begin() + 0x60);
    FV_FILE file = FirstFileOf(v);
    const UINT8 *data = nullptr;
    UINTN size = 0;
    EXPECT_EQ(FvFindSection(&file, EFI_SECTION_PE32, &data, &size), EFI_VOLUME_CORRUPTED)
        << lie.what;
  }
}

}  // namespace
