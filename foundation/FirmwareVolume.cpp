// Firmware volume, file and section walks, bounded by the bytes given.
#include "foundation/FirmwareVolume.h"

#include "foundation/LittleEndian.h"

// Reads a firmware volume in place, in three layers that feed each other. FvOpen validates the
// volume header and fills an FV_VOLUME; FvNextFile relies on its Length, FirstFile and
// ErasePolarity without checking them again, and yields one FV_FILE per call; FvFindSection then
// walks that file's data. The caller's cursor holds the only state of the file walk. Results point
// into the caller's bytes, which must therefore outlive them.
const EFI_GUID EfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID EfiFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

namespace {

// Offsets in EFI_FIRMWARE_VOLUME_HEADER.
constexpr UINTN FVH_FILE_SYSTEM_GUID = 0x10;
constexpr UINTN FVH_LENGTH = 0x20;
constexpr UINTN FVH_SIGNATURE = 0x28;
constexpr UINTN FVH_ATTRIBUTES = 0x2C;
constexpr UINTN FVH_HEADER_LENGTH = 0x30;
constexpr UINTN FVH_EXT_HEADER_OFFSET = 0x34;
constexpr UINTN FVH_REVISION = 0x37;
constexpr UINTN FVH_BLOCK_MAP = 0x38;
constexpr UINTN FV_BLOCK_MAP_ENTRY_SIZE = 8;
// EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName, then ExtHeaderSize.
constexpr UINTN FV_EXT_HEADER_SIZE_FIELD = 16;
constexpr UINTN FV_EXT_HEADER_MIN_SIZE = 20;

// Offsets in EFI_FFS_FILE_HEADER(2).
constexpr UINTN FFS_FILE_CHECKSUM = 17;
constexpr UINTN FFS_TYPE = 18;
constexpr UINTN FFS_ATTRIBUTES = 19;
constexpr UINTN FFS_SIZE = 20;
constexpr UINTN FFS_STATE = 23;
constexpr UINTN FFS_EXTENDED_SIZE = 24;

constexpr UINT32 SECTION_SIZE_EXTENDED = 0xFFFFFF;

// Works only for an Alignment that is a power of two: with 8, 0x49 becomes 0x50 and 0x48 stays.
constexpr UINTN AlignUp(UINTN Value, UINTN Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// The state bits as if erased bytes read 0; the highest one set decides.
UINT8 HighestStateBit(UINT8 Stored, BOOLEAN ErasePolarity) {
  // With erase polarity 1, a stored 0xF8 inverts to 0x07, whose highest bit is 0x04,
  // EFI_FILE_DATA_VALID.
  UINT8 State = ErasePolarity ? static_cast<UINT8>(~Stored) : Stored;
  for (UINT8 Bit = 0x80; Bit != 0; Bit = static_cast<UINT8>(Bit >> 1)) {
    if ((State & Bit) != 0) {
      return Bit;
    }
  }
  return 0;
}

// The sum wraps modulo 256, which is what lets a checksum byte bring a range to zero.
UINT8 SumBytes(CONST UINT8 *Bytes, UINTN Size) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  return Sum;
}

BOOLEAN IsErased(CONST UINT8 *Bytes, UINTN Size, BOOLEAN ErasePolarity) {
  UINT8 Erased = ErasePolarity ? 0xFF : 0x00;
  for (UINTN Index = 0; Index < Size; Index++) {
    if (Bytes[Index] != Erased) {
      return FALSE;
    }
  }
  return TRUE;
}

// The block map's entries multiplied out and summed must give the volume's
// length; the map ends with a zero entry inside the header.
BOOLEAN BlockMapCoversVolume(CONST UINT8 *Base, UINTN HeaderLength, UINT64 Length) {
  UINT64 Covered = 0;
  // Only whole entries inside the header are read; a map without its zero entry runs out of the
  // loop and is refused.
  for (UINTN Offset = FVH_BLOCK_MAP; Offset + FV_BLOCK_MAP_ENTRY_SIZE <= HeaderLength;
       Offset += FV_BLOCK_MAP_ENTRY_SIZE) {
    UINT64 Blocks = ReadLe32(Base + Offset);
    UINT64 BlockLength = ReadLe32(Base + Offset + 4);
    if (Blocks == 0 && BlockLength == 0) {
      return Covered == Length ? TRUE : FALSE;
    }
    if (Blocks == 0 || BlockLength == 0) {
      return FALSE;
    }
    // Both factors are below 2^32: the product fits, and so does the sum of
    // the at most 2^13 entries a 64 KiB header holds.
    Covered += Blocks * BlockLength;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS FvOpen(CONST VOID *Base, UINTN Size, FV_VOLUME *Volume) {
  if (Base == NULL || Volume == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Base);
  // The minimum is 0x48 bytes: the fixed header, one block map entry and the terminator. It keeps
  // the fixed-offset reads below within the buffer.
  if (Size < FVH_BLOCK_MAP + 2 * FV_BLOCK_MAP_ENTRY_SIZE ||
      ReadLe32(Bytes + FVH_SIGNATURE) != EFI_FVH_SIGNATURE) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Length = ReadLe64(Bytes + FVH_LENGTH);
  UINTN HeaderLength = ReadLe16(Bytes + FVH_HEADER_LENGTH);
  // Length is bounded by Size and HeaderLength by Length, so the checksum and block map loops stay
  // in the buffer. An odd HeaderLength would make the 16-bit sum read one byte past the header.
  if (Length > Size || HeaderLength < FVH_BLOCK_MAP + 2 * FV_BLOCK_MAP_ENTRY_SIZE ||
      HeaderLength > Length || (HeaderLength & 1) != 0 || Bytes[FVH_REVISION] != EFI_FVH_REVISION) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT16 Sum = 0;
  for (UINTN Offset = 0; Offset < HeaderLength; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + ReadLe16(Bytes + Offset));
  }
  if (Sum != 0 || !BlockMapCoversVolume(Bytes, HeaderLength, Length)) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_GUID FileSystem = ReadGuid(Bytes + FVH_FILE_SYSTEM_GUID);
  BOOLEAN Ffs3 = GuidEquals(FileSystem, EfiFirmwareFileSystem3Guid);
  if (!Ffs3 && !GuidEquals(FileSystem, EfiFirmwareFileSystem2Guid)) {
    return EFI_UNSUPPORTED;
  }

  UINTN FirstFile = AlignUp(HeaderLength, 8);
  UINTN ExtHeaderOffset = ReadLe16(Bytes + FVH_EXT_HEADER_OFFSET);
  if (ExtHeaderOffset != 0) {
    // The files start after the extended header.
    if (ExtHeaderOffset < HeaderLength || ExtHeaderOffset + FV_EXT_HEADER_MIN_SIZE > Length) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The size field occupies bytes 16 to 19, inside the 20-byte minimum just checked.
    UINT64 ExtHeaderSize = ReadLe32(Bytes + ExtHeaderOffset + FV_EXT_HEADER_SIZE_FIELD);
    if (ExtHeaderSize < FV_EXT_HEADER_MIN_SIZE || ExtHeaderSize > Length - ExtHeaderOffset) {
      return EFI_VOLUME_CORRUPTED;
    }
    // For example, an extended header at 0x60 of 0x14 bytes ends at 0x74, so the first file is at
    // 0x78.
    FirstFile = AlignUp(ExtHeaderOffset + ExtHeaderSize, 8);
  }

  // Volume is filled only after every check has passed; on failure it keeps its old contents.
  Volume->Base = Bytes;
  Volume->Length = Length;
  Volume->FirstFile = FirstFile;
  Volume->ErasePolarity =
      (ReadLe32(Bytes + FVH_ATTRIBUTES) & EFI_FVB2_ERASE_POLARITY) != 0 ? TRUE : FALSE;
  Volume->LargeFiles = Ffs3;
  return EFI_SUCCESS;
}

EFI_STATUS FvNextFile(CONST FV_VOLUME *Volume, UINTN *Cursor, FV_FILE *File) {
  if (Volume == NULL || Cursor == NULL || File == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Each pass moves the cursor forward by at least one header: the walk ends.
  while (*Cursor <= Volume->Length && Volume->Length - *Cursor >= FFS_FILE_HEADER_SIZE) {
    UINTN Offset = *Cursor;
    CONST UINT8 *Header = Volume->Base + Offset;
    // This must come before the state check: an erased header decodes to state 0, which would be
    // reported as corruption instead of the end of the files.
    if (IsErased(Header, FFS_FILE_HEADER_SIZE, Volume->ErasePolarity)) {
      return EFI_NOT_FOUND;  // the free space begins
    }
    UINT8 State = HighestStateBit(Header[FFS_STATE], Volume->ErasePolarity);
    // EFI_FILE_HEADER_VALID passes here although its data is incomplete, because its size is
    // needed to step over it.
    if (State == EFI_FILE_HEADER_CONSTRUCTION || State == EFI_FILE_HEADER_INVALID ||
        State > EFI_FILE_HEADER_INVALID || State == 0) {
      return EFI_VOLUME_CORRUPTED;  // no size in it can be trusted
    }
    UINT8 Attributes = Header[FFS_ATTRIBUTES];
    UINTN HeaderSize = FFS_FILE_HEADER_SIZE;
    UINT64 FileSize = ReadLe24(Header + FFS_SIZE);
    // A large file keeps its size in the 64-bit field at offset 24, so the longer header must fit
    // before that field is read.
    if ((Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (!Volume->LargeFiles || Volume->Length - Offset < FFS_FILE_HEADER2_SIZE) {
        return EFI_VOLUME_CORRUPTED;
      }
      HeaderSize = FFS_FILE_HEADER2_SIZE;
      FileSize = ReadLe64(Header + FFS_EXTENDED_SIZE);
    }
    // The lower bound keeps DataSize from wrapping and the cursor moving; the upper one keeps the
    // data inside the volume.
    if (FileSize < HeaderSize || FileSize > Volume->Length - Offset) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The header sums to zero with the state and the file checksum taken as 0.
    UINT8 HeaderSum = static_cast<UINT8>(SumBytes(Header, HeaderSize) - Header[FFS_STATE] -
                                         Header[FFS_FILE_CHECKSUM]);
    if (HeaderSum != 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    *Cursor = AlignUp(Offset + FileSize, 8);

    UINT8 Type = Header[FFS_TYPE];
    // The cursor has already moved, so continue goes on to the following file. A data checksum
    // failure below also leaves it past the bad file, while the header failures above leave it in
    // place.
    BOOLEAN Live = (State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE);
    if (!Live) {
      continue;  // deleted, or its data never completed
    }
    CONST UINT8 *Data = Header + HeaderSize;
    UINTN DataSize = FileSize - HeaderSize;
    if ((Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      // Data summing to 0x30 needs a stored checksum of 0xD0. Without the attribute, the byte must
      // hold the fixed value instead.
      if (static_cast<UINT8>(SumBytes(Data, DataSize) + Header[FFS_FILE_CHECKSUM]) != 0) {
        return EFI_VOLUME_CORRUPTED;
      }
    } else if (Header[FFS_FILE_CHECKSUM] != FFS_FIXED_CHECKSUM) {
      return EFI_VOLUME_CORRUPTED;
    }
    // Pad files are dropped only after their checksum is verified, so a damaged one still fails
    // the walk.
    if (Type == EFI_FV_FILETYPE_FFS_PAD) {
      continue;
    }
    File->Header = Header;
    File->Name = ReadGuid(Header);
    File->Type = Type;
    File->Attributes = Attributes;
    File->Data = Data;
    File->DataSize = DataSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FvFindSection(CONST FV_FILE *File, UINT8 Type, CONST UINT8 **Data, UINTN *Size) {
  if (File == NULL || Data == NULL || Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Offset = 0;
  while (Offset < File->DataSize && File->DataSize - Offset >= SECTION_HEADER_SIZE) {
    CONST UINT8 *Section = File->Data + Offset;
    UINTN HeaderSize = SECTION_HEADER_SIZE;
    UINT64 SectionSize = ReadLe24(Section);
    // An all-ones 24-bit size means that the real size follows in 32 bits, making the header 8
    // bytes long.
    if (SectionSize == SECTION_SIZE_EXTENDED) {
      if (File->DataSize - Offset < SECTION_HEADER2_SIZE) {
        return EFI_VOLUME_CORRUPTED;
      }
      HeaderSize = SECTION_HEADER2_SIZE;
      SectionSize = ReadLe32(Section + SECTION_HEADER_SIZE);
    }
    // Refusing a size below the header also rules out a zero size, which would keep the loop on
    // the same section.
    if (SectionSize < HeaderSize || SectionSize > File->DataSize - Offset) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Section[3] == Type) {
      *Data = Section + HeaderSize;
      *Size = SectionSize - HeaderSize;
      return EFI_SUCCESS;
    }
    // Sections align to 4 relative to the file's data: one of 0x15 bytes at 0 puts the next at
    // 0x18. Rounding may pass DataSize, which the loop tests before it subtracts.
    Offset = AlignUp(Offset + SectionSize, 4);
  }
  return EFI_NOT_FOUND;
}
