// Base types, status codes and GUIDs of the UEFI environment the module runs in.
// Written from the data types the UEFI standard defines.
#ifndef ZUL_PLATFORM_UEFI_H_
#define ZUL_PLATFORM_UEFI_H_

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef signed short INT16;
typedef unsigned int UINT32;
typedef signed int INT32;
typedef unsigned long long UINT64;
typedef signed long long INT64;
// UINTN is the width of an address: 64 bits on x64, 32 bits on IA32.
#if __SIZEOF_POINTER__ == 8
typedef UINT64 UINTN;
typedef INT64 INTN;
#else
typedef UINT32 UINTN;
typedef INT32 INTN;
#endif
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define CONST const
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

// Every interface between the Foundation and a module uses the calling
// convention the UEFI Platform Initialization Specification gives the
// processor, on real firmware and on the host alike: the Microsoft x64
// convention on x64, the C convention (cdecl) on IA32.
#if __SIZEOF_POINTER__ == 8
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI __attribute__((cdecl))
#endif

static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN holds an address");
static_assert(sizeof(UINTN) == 8 || sizeof(UINTN) == 4, "x64 or IA32");
static_assert(sizeof(CHAR16) == 2, "UTF-16 code units");

typedef UINTN EFI_STATUS;

// The error bit is the top bit of UINTN: bit 63 on x64, bit 31 on IA32.
constexpr EFI_STATUS EFI_MAX_BIT = (EFI_STATUS)1 << (8 * sizeof(UINTN) - 1);
constexpr EFI_STATUS EncodeError(UINTN Code) { return EFI_MAX_BIT | Code; }
constexpr BOOLEAN EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_MAX_BIT) != 0 ? TRUE : FALSE;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");

// Compares field by field, which covers all 16 bytes since the structure has no padding. Being
// constexpr, it can also be used in compile-time checks.
constexpr BOOLEAN GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    if (A.Data4[Index] != B.Data4[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

typedef UINT32 EFI_BOOT_MODE;
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// PttLocalityCheck compares against this value to let a PTT go idle during resume.
constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

// EFI_TIME as UEFI lays it out.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // The explicit pads keep the layout free of hidden gaps: Nanosecond starts at offset 8 and the
  // whole comes to 16 bytes.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

#endif  // ZUL_PLATFORM_UEFI_H_
