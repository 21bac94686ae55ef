// PEI Foundation interfaces as UEFI Platform Initialization volume 1 (PEI)
// lays them out: the services table, PPI and notify
// descriptors, and the read-only variable PPI.
#ifndef ZUL_PLATFORM_PIPEI_H_
#define ZUL_PLATFORM_PIPEI_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// Declares the binary interface through which the module and the PEI Foundation call each other;
// nothing here runs. A caller holds a pointer to a pointer to the services table, calls through
// one of its slots and passes that same double pointer back as the first argument, as
// QueryBootMode does with GetBootMode. Descriptors carry PPIs and notify callbacks the other way,
// into the Foundation. Field order, field width and EFIAPI are all part of the contract, so no
// structure here can be rearranged. The forward declarations let the function pointer types name
// structures that are defined further down.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
typedef VOID *EFI_PEI_FILE_HANDLE;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// These are bits to be combined. SkipTpmStartupPpiDescriptor, for example, carries PPI |
// TERMINATE_LIST = 0x80000010. NOTIFY_TYPES is a mask over the two notify kinds: 0x20 | 0x40 =
// 0x60.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// A descriptor list has no count: it ends at the entry whose Flags include TERMINATE_LIST, so even
// a list of one must set that bit or the reader runs on into whatever follows.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// The header takes 8 + 4 * 4 = 24 bytes with no padding, which puts the first service pointer at
// offset 24.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Stored little-endian, the low byte 0x50 ('P') comes first, so the text reads forwards in memory.
constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"

// The CONST qualifies the table, not the pointers to it. C++ does not convert EFI_PEI_SERVICES **
// to this type implicitly, which is why QueryBootMode needs a const_cast.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                   CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs installed under the same GUID.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_GUID *Guid, UINTN Instance,
                                                EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                                VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_BOOT_MODE BootMode);
// Services this module never calls keep their slot with an opaque type.
typedef VOID(EFIAPI *EFI_PEI_UNUSED_SERVICE)(VOID);

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_UNUSED_SERVICE AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  // These two slots hold pointers to interfaces rather than functions, but take the same 8 bytes.
  VOID *CpuIo;
  VOID *PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};
// The 24-byte table header, then one pointer per service: LocatePpi at 40
// on x64 and at 32 on IA32, and so on.
constexpr UINTN PEI_SERVICE_OFFSET_BASE = 24;
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == PEI_SERVICE_OFFSET_BASE,
              "services layout");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) ==
                  PEI_SERVICE_OFFSET_BASE + 2 * sizeof(VOID *),
              "services layout");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) ==
                  PEI_SERVICE_OFFSET_BASE + 3 * sizeof(VOID *),
              "services layout");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) ==
                  PEI_SERVICE_OFFSET_BASE + 4 * sizeof(VOID *),
              "services layout");

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
// DataSize goes both ways: the capacity of Data on entry, the size of the variable on return.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                   CONST CHAR16 *VariableName,
                                                   CONST EFI_GUID *VariableGuid,
                                                   UINT32 *Attributes, UINTN *DataSize,
                                                   VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize,
    CHAR16 *VariableName, EFI_GUID *VariableGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

#endif  // ZUL_PLATFORM_PIPEI_H_
