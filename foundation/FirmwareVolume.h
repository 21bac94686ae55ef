// Firmware volumes, firmware files and their sections as UEFI Platform
// Initialization volume 3 (shared architectural elements) lays them out, read
// in place. A volume may lie: every size and offset it states is checked
// against the bytes really given before anything is read through it, and every
// walk ends within the volume.
#ifndef ZUL_FOUNDATION_FIRMWAREVOLUME_H_
#define ZUL_FOUNDATION_FIRMWAREVOLUME_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);

// File types.
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr UINT8 EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr UINT8 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// Section types.
constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_TE = 0x12;
constexpr UINT8 EFI_SECTION_VERSION = 0x14;
constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
constexpr UINT8 EFI_SECTION_RAW = 0x19;
constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

// File attributes and states (states as written with erase polarity 0).
constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT8 EFI_FVH_REVISION = 0x02;
constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr UINTN FV_HEADER_FIXED_SIZE = 0x38;  // up to the block map
constexpr UINTN FFS_FILE_HEADER_SIZE = 24;
constexpr UINTN FFS_FILE_HEADER2_SIZE = 32;
constexpr UINTN SECTION_HEADER_SIZE = 4;
constexpr UINTN SECTION_HEADER2_SIZE = 8;

extern const EFI_GUID EfiFirmwareFileSystem2Guid;  // 8C8CE578-8A3D-4F1C-9935-896185C32DD3
extern const EFI_GUID EfiFirmwareFileSystem3Guid;  // 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A

struct FV_VOLUME {
  CONST UINT8 *Base;
  UINTN Length;            // FvLength, within the bytes given
  UINTN FirstFile;         // offset of the first file header
  BOOLEAN ErasePolarity;   // erased bytes read 0xFF; states are stored inverted
  BOOLEAN LargeFiles;      // a third-generation file system: files above 16 MiB allowed
};

struct FV_FILE {
  CONST UINT8 *Header;  // in the volume: what a PEIM gets as its file handle
  EFI_GUID Name;
  UINT8 Type;
  UINT8 Attributes;
  CONST UINT8 *Data;  // after the header
  UINTN DataSize;
};

// Checks a volume header at Base, with Size bytes readable there:
// EFI_VOLUME_CORRUPTED for a header that lies (signature, lengths, checksum,
// block map, extended header), EFI_UNSUPPORTED for a file system other than
// the second or third generation.
EFI_STATUS FvOpen(CONST VOID *Base, UINTN Size, FV_VOLUME *Volume);

// The next file at or after *Cursor (start with Volume->FirstFile) whose data
// is valid; pad files, deleted files and files still being written are
// skipped. *Cursor then points past the file. EFI_NOT_FOUND at the free space
// or the end of the volume; EFI_VOLUME_CORRUPTED for a file whose header or
// data checksum, size or state does not add up.
EFI_STATUS FvNextFile(CONST FV_VOLUME *Volume, UINTN *Cursor, FV_FILE *File);

// The first section of Type among the file's top-level sections
// (encapsulations are not entered): its data and size, header excluded.
// EFI_NOT_FOUND when there is none; EFI_VOLUME_CORRUPTED for a section whose
// size runs past the file or is smaller than its header.
EFI_STATUS FvFindSection(CONST FV_FILE *File, UINT8 Type, CONST UINT8 **Data, UINTN *Size);

#endif  // ZUL_FOUNDATION_FIRMWAREVOLUME_H_
