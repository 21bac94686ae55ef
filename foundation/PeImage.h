// PE32+ images as the Microsoft Portable Executable and Common Object File
// Format lays them out, checked for running in place: the image
// must already sit at the address it was linked (or rebased) for, its file
// layout must equal its memory layout, and nothing in it may need writing.
#ifndef ZUL_FOUNDATION_PEIMAGE_H_
#define ZUL_FOUNDATION_PEIMAGE_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;       // "MZ"
constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;    // "PE\0\0"
constexpr UINT16 IMAGE_FILE_MACHINE_X64 = 0x8664;
constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 IMAGE_SCN_MEM_WRITE = 0x80000000;

constexpr UINTN PE_DOS_LFANEW = 0x3C;
constexpr UINTN PE_COFF_HEADER_SIZE = 20;
constexpr UINTN PE_OPTIONAL_HEADER64_FIXED_SIZE = 112;  // up to the data directories
constexpr UINTN PE_SECTION_HEADER_SIZE = 40;

struct PE_IMAGE_INFO {
  UINT64 ImageBase;
  UINT32 EntryPointRva;
  UINT32 SizeOfImage;
  UINT16 Subsystem;
  UINT16 NumberOfSections;
};

// Reads the headers of the Size bytes at Image. EFI_LOAD_ERROR for headers
// that lie (signatures, sizes or sections beyond the bytes, an entry point
// outside the executable sections); EFI_UNSUPPORTED for a sound image that
// cannot run in place here: not x64 PE32+, a section whose file offset is not
// its address or whose memory is larger than its bytes, a writable section, or
// an image base other than Image itself.
EFI_STATUS PeImageCheckInPlace(CONST UINT8 *Image, UINTN Size, PE_IMAGE_INFO *Info);

// The entry point the headers name, once PeImageCheckInPlace accepts them.
EFI_STATUS PeImageInPlaceEntryPoint(CONST UINT8 *Image, UINTN Size,
                                    EFI_PEIM_ENTRY_POINT2 *EntryPoint);

#endif  // ZUL_FOUNDATION_PEIMAGE_H_
