// PE32+ header checks for images that run in place.
#include "foundation/PeImage.h"

#include "foundation/LittleEndian.h"

namespace {

// Offsets in the COFF file header, the PE32+ optional header and a section header.
constexpr UINTN COFF_MACHINE = 0;
constexpr UINTN COFF_NUMBER_OF_SECTIONS = 2;
constexpr UINTN COFF_SIZE_OF_OPTIONAL_HEADER = 16;
constexpr UINTN OPT_MAGIC = 0;
constexpr UINTN OPT_ADDRESS_OF_ENTRY_POINT = 16;
constexpr UINTN OPT_IMAGE_BASE = 24;
constexpr UINTN OPT_SIZE_OF_IMAGE = 56;
constexpr UINTN OPT_SIZE_OF_HEADERS = 60;
constexpr UINTN OPT_SUBSYSTEM = 68;
constexpr UINTN SCN_VIRTUAL_SIZE = 8;
constexpr UINTN SCN_VIRTUAL_ADDRESS = 12;
constexpr UINTN SCN_SIZE_OF_RAW_DATA = 16;
constexpr UINTN SCN_POINTER_TO_RAW_DATA = 20;
constexpr UINTN SCN_CHARACTERISTICS = 36;

}  // namespace

// The checks run from the outer headers inward, and each one proves the bytes that the next reads,
// so their order matters. Info is filled only on success.
EFI_STATUS PeImageCheckInPlace(CONST UINT8 *Image, UINTN Size, PE_IMAGE_INFO *Info) {
  if (Image == NULL || Info == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // 0x3C + 4 is 64 bytes, enough for both the signature and the offset field read next.
  if (Size < PE_DOS_LFANEW + 4 || ReadLe16(Image) != IMAGE_DOS_SIGNATURE) {
    return EFI_LOAD_ERROR;
  }
  UINT64 PeOffset = ReadLe32(Image + PE_DOS_LFANEW);
  // PeOffset > Size is tested first so that the subtraction cannot wrap. The 24 bytes required are
  // the signature and the COFF header.
  if (PeOffset > Size || Size - PeOffset < 4 + PE_COFF_HEADER_SIZE ||
      ReadLe32(Image + PeOffset) != IMAGE_NT_SIGNATURE) {
    return EFI_LOAD_ERROR;
  }
  CONST UINT8 *Coff = Image + PeOffset + 4;
  UINT64 OptionalOffset = PeOffset + 4 + PE_COFF_HEADER_SIZE;
  UINT64 OptionalSize = ReadLe16(Coff + COFF_SIZE_OF_OPTIONAL_HEADER);
  UINTN Sections = ReadLe16(Coff + COFF_NUMBER_OF_SECTIONS);
  // Two bytes are enough for the magic, which is read before the full size is demanded below.
  if (OptionalSize < 2 || OptionalSize > Size - OptionalOffset) {
    return EFI_LOAD_ERROR;
  }
  CONST UINT8 *Optional = Image + OptionalOffset;
  if (ReadLe16(Coff + COFF_MACHINE) != IMAGE_FILE_MACHINE_X64 ||
      ReadLe16(Optional + OPT_MAGIC) != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return EFI_UNSUPPORTED;
  }
  UINT64 SectionTable = OptionalOffset + OptionalSize;
  // Machine and magic are already settled, so a short optional header is an error only in an x64
  // PE32+ image.
  if (OptionalSize < PE_OPTIONAL_HEADER64_FIXED_SIZE || Sections == 0 ||
      Sections * PE_SECTION_HEADER_SIZE > Size - SectionTable) {
    return EFI_LOAD_ERROR;
  }
  UINT64 ImageBase = ReadLe64(Optional + OPT_IMAGE_BASE);
  UINT64 SizeOfImage = ReadLe32(Optional + OPT_SIZE_OF_IMAGE);
  UINT64 SizeOfHeaders = ReadLe32(Optional + OPT_SIZE_OF_HEADERS);
  UINT64 EntryPoint = ReadLe32(Optional + OPT_ADDRESS_OF_ENTRY_POINT);
  // With PeOffset 128, a 240-byte optional header and 3 sections, the table ends at 128 + 24 + 240
  // + 120 = 512, so SizeOfHeaders must be at least 512.
  if (SizeOfHeaders < SectionTable + Sections * PE_SECTION_HEADER_SIZE ||
      SizeOfHeaders > SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  if (SizeOfImage > Size) {
    return EFI_UNSUPPORTED;  // its memory reaches past the bytes that are there
  }

  BOOLEAN EntryInCode = FALSE;
  for (UINTN Index = 0; Index < Sections; Index++) {
    CONST UINT8 *Section = Image + SectionTable + Index * PE_SECTION_HEADER_SIZE;
    UINT64 VirtualSize = ReadLe32(Section + SCN_VIRTUAL_SIZE);
    UINT64 VirtualAddress = ReadLe32(Section + SCN_VIRTUAL_ADDRESS);
    UINT64 RawSize = ReadLe32(Section + SCN_SIZE_OF_RAW_DATA);
    UINT64 RawOffset = ReadLe32(Section + SCN_POINTER_TO_RAW_DATA);
    UINT32 Characteristics = ReadLe32(Section + SCN_CHARACTERISTICS);
    // The fields are 32 bits wide but added as 64, so 0xFFFFFFF0 + 0x20 gives 0x100000010 and
    // fails instead of wrapping to 0x10.
    if (VirtualAddress < SizeOfHeaders || VirtualAddress + VirtualSize > SizeOfImage ||
        RawOffset + RawSize > Size) {
      return EFI_LOAD_ERROR;
    }
    // No loader moves sections or zeroes their tails here, so a section at address 0x1000 but file
    // offset 0x400 is refused.
    if (RawOffset != VirtualAddress || VirtualSize > RawSize ||
        (Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      return EFI_UNSUPPORTED;
    }
    // The end is exclusive: a section at 0x1000 with size 0x200 takes entry points 0x1000 to
    // 0x11FF.
    if ((Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 && EntryPoint >= VirtualAddress &&
        EntryPoint < VirtualAddress + VirtualSize) {
      EntryInCode = TRUE;
    }
  }
  // An entry point of 0 ends here too, because sections start at or after the nonzero
  // SizeOfHeaders.
  if (!EntryInCode) {
    return EFI_LOAD_ERROR;
  }
  if (ImageBase != reinterpret_cast<UINTN>(Image)) {
    return EFI_UNSUPPORTED;  // linked for another address: it would need relocating
  }
  Info->ImageBase = ImageBase;
  // The narrowing casts lose nothing, as these values were read from 32-bit and 16-bit fields.
  Info->EntryPointRva = static_cast<UINT32>(EntryPoint);
  Info->SizeOfImage = static_cast<UINT32>(SizeOfImage);
  Info->Subsystem = ReadLe16(Optional + OPT_SUBSYSTEM);
  Info->NumberOfSections = static_cast<UINT16>(Sections);
  return EFI_SUCCESS;
}

EFI_STATUS PeImageInPlaceEntryPoint(CONST UINT8 *Image, UINTN Size,
                                    EFI_PEIM_ENTRY_POINT2 *EntryPoint) {
  if (EntryPoint == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  PE_IMAGE_INFO Info;
  EFI_STATUS Status = PeImageCheckInPlace(Image, Size, &Info);
  // Info is uninitialized unless the check succeeded, so it must not be read before this test.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *EntryPoint = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(Info.ImageBase + Info.EntryPointRva);
  return EFI_SUCCESS;
}
