// Little-endian fields read from bytes that may sit at any alignment: the
// volume and image readers take every field this way, never through a cast.
#ifndef ZUL_FOUNDATION_LITTLEENDIAN_H_
#define ZUL_FOUNDATION_LITTLEENDIAN_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

inline UINT16 ReadLe16(CONST UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

inline UINT32 ReadLe32(CONST UINT8 *Bytes) {
  return static_cast<UINT32>(ReadLe16(Bytes)) | (static_cast<UINT32>(ReadLe16(Bytes + 2)) << 16);
}

inline UINT64 ReadLe64(CONST UINT8 *Bytes) {
  return static_cast<UINT64>(ReadLe32(Bytes)) | (static_cast<UINT64>(ReadLe32(Bytes + 4)) << 32);
}

// Twenty-four bits, as the firmware file and section headers hold their sizes.
inline UINT32 ReadLe24(CONST UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16);
}

inline EFI_GUID ReadGuid(CONST UINT8 *Bytes) {
  EFI_GUID Guid;
  Guid.Data1 = ReadLe32(Bytes);
  Guid.Data2 = ReadLe16(Bytes + 4);
  Guid.Data3 = ReadLe16(Bytes + 6);
  for (UINTN Index = 0; Index < 8; Index++) {
    Guid.Data4[Index] = Bytes[8 + Index];
  }
  return Guid;
}

#endif  // ZUL_FOUNDATION_LITTLEENDIAN_H_
