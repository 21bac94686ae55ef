// Builds firmware volumes, firmware files and PE32+ images in memory for the
// tests of the volume walk, the depex, the image check and the dispatcher.
// It writes what the published layouts say and nothing more; the tests then
// break single fields at the offsets below to make a volume lie.
#ifndef ZUL_TESTS_FOUNDATION_VOLUMEBUILDER_H_
#define ZUL_TESTS_FOUNDATION_VOLUMEBUILDER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace fvtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void Put64(Bytes &b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutGuid(Bytes &b, size_t at, const EFI_GUID &g) {
  Put32(b, at, g.Data1);
  Put16(b, at + 4, g.Data2);
  Put16(b, at + 6, g.Data3);
  std::memcpy(&b[at + 8], g.Data4, 8);
}
inline Bytes GuidBytes(const EFI_GUID &g) {
  Bytes b(16);
  PutGuid(b, 0, g);
  return b;
}
inline size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// ---------------------------------------------------------------------------
// PE32+: DOS header (e_lfanew 0x40), "PE\0\0", COFF header at 0x44, a 0xF0-byte
// optional header at 0x58 (16 data directories), section headers from 0x148,
// everything 32-byte aligned with file offset = address.
constexpr size_t kPeCoff = 0x44;
constexpr size_t kPeOptional = 0x58;
constexpr size_t kPeEntryField = kPeOptional + 16;
constexpr size_t kPeImageBaseField = kPeOptional + 24;
constexpr size_t kPeSizeOfImageField = kPeOptional + 56;
constexpr size_t kPeSectionTable = 0x148;
constexpr size_t kPeSectionHeader = 40;
constexpr uint32_t kCode = 0x60000020;    // code, execute, read
constexpr uint32_t kRodata = 0x40000040;  // initialised data, read
constexpr uint32_t kData = 0xC0000040;    // initialised data, read, write

struct PeSection {
  const char *name;
  Bytes bytes;
  uint32_t characteristics;
};

struct PeDesc {
  std::vector<PeSection> sections;
  size_t entry_section = 0;
  uint32_t entry_offset = 0;  // into that section
  uint64_t image_base = 0;
};

inline Bytes BuildPe(const PeDesc &desc) {
  size_t headers = Align(kPeSectionTable + kPeSectionHeader * desc.sections.size(), 32);
  std::vector<size_t> at;
  size_t end = headers;
  for (const PeSection &s : desc.sections) {
    at.push_back(end);
    end = Align(end + s.bytes.size(), 32);
  }
  Bytes b(end, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  Put16(b, kPeCoff + 0, 0x8664);
  Put16(b, kPeCoff + 2, static_cast<uint16_t>(desc.sections.size()));
  Put16(b, kPeCoff + 16, 0xF0);
  Put16(b, kPeCoff + 18, 0x2022);  // executable, large address aware, DLL
  Put16(b, kPeOptional + 0, 0x20B);
  Put32(b, kPeEntryField, static_cast<uint32_t>(at[desc.entry_section] + desc.entry_offset));
  Put64(b, kPeImageBaseField, desc.image_base);
  Put32(b, kPeOptional + 32, 32);  // section alignment
  Put32(b, kPeOptional + 36, 32);  // file alignment
  Put32(b, kPeSizeOfImageField, static_cast<uint32_t>(end));
  Put32(b, kPeOptional + 60, static_cast<uint32_t>(headers));
  Put16(b, kPeOptional + 68, 11);  // EFI boot service driver
  Put32(b, kPeOptional + 108, 16);
  for (size_t i = 0; i < desc.sections.size(); i++) {
    const PeSection &s = desc.sections[i];
    size_t h = kPeSectionTable + kPeSectionHeader * i;
    std::memcpy(&b[h], s.name, std::strlen(s.name));
    Put32(b, h + 8, static_cast<uint32_t>(s.bytes.size()));
    Put32(b, h + 12, static_cast<uint32_t>(at[i]));
    Put32(b, h + 16, static_cast<uint32_t>(Align(s.bytes.size(), 32)));
    Put32(b, h + 20, static_cast<uint32_t>(at[i]));
    Put32(b, h + 36, s.characteristics);
    std::memcpy(&b[at[i]], s.bytes.data(), s.bytes.size());
  }
  return b;
}

// Our Foundation dispatches x64 PE32+ images in place (it runs the bare-metal
// QEMU image, which is x64), and these entry points are x86-64 code: a test
// that accepts or calls one runs on an x64 host only. The 32-bit host build
// (preset i386-debug) skips it and says so; the IA32 module image is
// dispatched by a real IA32 PEI core in the OVMF runs.
#define ZUL_SKIP_UNLESS_X64_HOST()                                                       \
  do {                                                                                   \
    if (sizeof(void *) != 8) {                                                           \
      GTEST_SKIP() << "the Foundation's in-place loader takes x64 PE32+ images only";    \
    }                                                                                    \
  } while (0)

// x86-64 entry points for dispatch tests (Microsoft x64 calling convention).
inline Bytes ReturnsConstant(uint64_t status) {  // mov rax, imm64; ret
  Bytes code = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xC3};
  Put64(code, 2, status);
  return code;
}
inline Bytes ReturnsFileHandle() { return {0x48, 0x89, 0xC8, 0xC3}; }  // mov rax, rcx; ret
// InstallPpi(PeiServices, Descriptor) as a tail call; returns its status.
inline Bytes InstallsPpi(const void *descriptor) {
  Bytes code = {0x48, 0x89, 0xD1,                          // mov rcx, rdx
                0x48, 0x8B, 0x02,                          // mov rax, [rdx]
                0x48, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0,        // mov rdx, imm64
                0xFF, 0x60, 0x18};                         // jmp [rax + InstallPpi]
  Put64(code, 8, reinterpret_cast<uint64_t>(descriptor));
  return code;
}

inline PeDesc CodeImage(Bytes code) {
  PeDesc desc;
  desc.sections.push_back({".text", std::move(code), kCode});
  desc.sections.push_back({".rdata", Bytes(16, 0x5A), kRodata});
  return desc;
}

// ---------------------------------------------------------------------------
// Firmware files and volumes.
constexpr uint8_t kPeim = 0x06;
constexpr uint8_t kDriver = 0x07;
constexpr uint8_t kPad = 0xF0;
constexpr uint8_t kStateValid = 0xF8;    // header and data valid, erase polarity 1
constexpr uint8_t kStateDeleted = 0xE8;  // ... and deleted
constexpr uint8_t kStateHeaderOnly = 0xFC;  // header valid, data never completed
constexpr size_t kFileHeader = 24;
constexpr size_t kVolumeHeader = 0x48;

struct SectionDesc {
  uint8_t type;
  Bytes data;
  bool pe_in_place = false;  // a PE32 whose image base is set to where it lands
  bool extended_header = false;  // size 0xFFFFFF and a 32-bit size after the header
};

struct FileDesc {
  EFI_GUID name;
  uint8_t type = kPeim;
  std::vector<SectionDesc> sections;
  uint8_t attributes = 0;
  uint8_t state = kStateValid;
};

inline SectionDesc Depex(Bytes expression) { return {0x1B, std::move(expression)}; }
inline SectionDesc InPlacePe(const PeDesc &desc) { return {0x10, BuildPe(desc), true}; }
inline Bytes PushEnd(const EFI_GUID &g) {
  Bytes e = {0x02};
  Bytes gb = GuidBytes(g);
  e.insert(e.end(), gb.begin(), gb.end());
  e.push_back(0x08);
  return e;
}

struct Layout {
  std::vector<size_t> files;     // offset of each file header
  std::vector<size_t> sections;  // offset of each file's first section header
};

// A second-generation file system volume, erase polarity 1, one block map
// entry of 4 KiB blocks. Base is the address the volume will be read at:
// in-place PE32 sections get their image base set for it.
inline Bytes BuildVolume(const std::vector<FileDesc> &files, uint64_t base = 0,
                         size_t length = 0x4000, Layout *layout = nullptr) {
  Bytes v(length, 0xFF);
  std::memset(v.data(), 0, 16);
  PutGuid(v, 0x10, {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}});
  Put64(v, 0x20, length);
  Put32(v, 0x28, 0x4856465F);
  Put32(v, 0x2C, 0x0004FEFF);
  Put16(v, 0x30, kVolumeHeader);
  Put16(v, 0x32, 0);
  Put16(v, 0x34, 0);
  v[0x36] = 0;
  v[0x37] = 2;
  Put32(v, 0x38, static_cast<uint32_t>(length / 0x1000));
  Put32(v, 0x3C, 0x1000);
  Put64(v, 0x40, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < kVolumeHeader; i += 2) sum = static_cast<uint16_t>(sum + v[i] + (v[i + 1] << 8));
  Put16(v, 0x32, static_cast<uint16_t>(0x10000 - sum));

  size_t at = kVolumeHeader;
  for (const FileDesc &f : files) {
    size_t start = at;
    size_t s = start + kFileHeader;
    if (layout) {
      layout->files.push_back(start);
      layout->sections.push_back(s);
    }
    for (const SectionDesc &sec : f.sections) {
      s = start + Align(s - start, 4);
      size_t header = sec.extended_header ? 8 : 4;
      size_t size = header + sec.data.size();
      if (sec.extended_header) {
        Put32(v, s, 0xFFFFFF);
        Put32(v, s + 4, static_cast<uint32_t>(size));
      } else {
        Put32(v, s, static_cast<uint32_t>(size));
      }
      v[s + 3] = sec.type;
      std::memcpy(&v[s + header], sec.data.data(), sec.data.size());
      if (sec.pe_in_place) Put64(v, s + header + kPeImageBaseField, base + s + header);
      s += size;
    }
    size_t size = s - start;
    PutGuid(v, start, f.name);
    v[start + 18] = f.type;
    v[start + 19] = f.attributes;
    v[start + 20] = static_cast<uint8_t>(size);
    v[start + 21] = static_cast<uint8_t>(size >> 8);
    v[start + 22] = static_cast<uint8_t>(size >> 16);
    v[start + 16] = 0;
    v[start + 17] = 0;
    v[start + 23] = 0;
    uint8_t hsum = 0;
    for (size_t i = 0; i < kFileHeader; i++) hsum = static_cast<uint8_t>(hsum + v[start + i]);
    v[start + 16] = static_cast<uint8_t>(0x100 - hsum);
    if (f.attributes & 0x40) {
      uint8_t dsum = 0;
      for (size_t i = start + kFileHeader; i < s; i++) dsum = static_cast<uint8_t>(dsum + v[i]);
      v[start + 17] = static_cast<uint8_t>(0x100 - dsum);
    } else {
      v[start + 17] = 0xAA;
    }
    v[start + 23] = f.state;
    at = start + Align(size, 8);
  }
  return v;
}

}  // namespace fvtest

#endif  // ZUL_TESTS_FOUNDATION_VOLUMEBUILDER_H_
