// A small PEI Foundation: the services table, a PPI database with
// notifications, the boot mode, and a read-only variable store. Freestanding
// and of fixed capacity (no heap), so that the simulator and the bare-metal
// image both run modules on it.
#ifndef ZUL_FOUNDATION_PEIFOUNDATION_H_
#define ZUL_FOUNDATION_PEIFOUNDATION_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

constexpr UINTN PEI_FOUNDATION_MAX_PPIS = 32;
constexpr UINTN PEI_FOUNDATION_MAX_NOTIFIES = 32;
constexpr UINTN PEI_FOUNDATION_MAX_VARIABLES = 8;
constexpr UINTN PEI_FOUNDATION_MAX_NAME = 32;  // CHAR16 units, NUL included
constexpr UINTN PEI_FOUNDATION_VARIABLE_STORE = 8192;

extern const EFI_GUID PeiFoundationMasterBootModePpiGuid;  // 7408D748-FC8C-4EE6-9288-C4BEC092A410
extern const EFI_GUID PeiFoundationVariablePpiGuid;        // 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4

// Services whose next calls can be made to fail.
enum PEI_FOUNDATION_SERVICE : UINT32 {
  PeiServiceInstallPpi = 0,
  PeiServiceLocatePpi,
  PeiServiceNotifyPpi,
  PeiServiceGetBootMode,
  PeiServiceSetBootMode,
  PeiServiceGetVariable,
  PeiServiceCount
};

struct PEI_FOUNDATION_FAULT {
  UINT32 Remaining;  // calls still to fail
  EFI_STATUS Status;
};

// What the Foundation reports to an observer (the simulator's event log).
enum PEI_FOUNDATION_EVENT_KIND : UINT32 {
  PeiEventDispatch,          // a module's entry point is about to run
  PeiEventDispatchReturned,  // ... and has returned Status
  PeiEventLocatePpi,
  PeiEventGetVariable,       // Name, Guid, Size (in), Status, ReturnedSize
  PeiEventNotifyPpi,         // a notification registered
  PeiEventNotifyCalled,      // a notify function is about to run
  PeiEventNotifyReturned,
  PeiEventGetBootMode,
  PeiEventSetBootMode,
  PeiEventInstallPpi,
};

struct PEI_FOUNDATION_EVENT {
  PEI_FOUNDATION_EVENT_KIND Kind;
  EFI_STATUS Status;
  CONST EFI_GUID *Guid;
  CONST CHAR16 *Name;
  UINTN Size;          // GetVariable: buffer size passed in; boot mode otherwise
  UINTN ReturnedSize;  // GetVariable: size returned
  BOOLEAN Injected;    // the status came from a fault plan
};

typedef VOID (*PEI_FOUNDATION_OBSERVER)(VOID *Context, CONST PEI_FOUNDATION_EVENT *Event);

struct PEI_FOUNDATION_VARIABLE {
  BOOLEAN InUse;
  CHAR16 Name[PEI_FOUNDATION_MAX_NAME];
  EFI_GUID Guid;
  UINT32 Attributes;
  UINTN Offset;  // into Store
  UINTN Size;
};

struct PEI_FOUNDATION_NOTIFY {
  CONST EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
};

struct PEI_FOUNDATION {
  // The services pointer handed to modules is the address of this field.
  CONST EFI_PEI_SERVICES *ServicesPointer;
  EFI_PEI_SERVICES Services;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI VariablePpi;
  EFI_PEI_PPI_DESCRIPTOR VariablePpiDescriptor;
  EFI_PEI_PPI_DESCRIPTOR MasterBootModePpiDescriptor;

  CONST EFI_PEI_PPI_DESCRIPTOR *Ppis[PEI_FOUNDATION_MAX_PPIS];
  UINTN PpiCount;
  PEI_FOUNDATION_NOTIFY Notifies[PEI_FOUNDATION_MAX_NOTIFIES];
  UINTN NotifyCount;
  EFI_BOOT_MODE BootMode;

  PEI_FOUNDATION_VARIABLE Variables[PEI_FOUNDATION_MAX_VARIABLES];
  UINT8 Store[PEI_FOUNDATION_VARIABLE_STORE];
  UINTN StoreUsed;

  PEI_FOUNDATION_FAULT Faults[PeiServiceCount];
  PEI_FOUNDATION_OBSERVER Observer;
  VOID *ObserverContext;

  // A variable service that writes the whole buffer it is given: after a
  // successful GetVariable, the bytes past the variable up to the size
  // passed in are set to VariableBufferFill.
  BOOLEAN FillVariableBuffers;
  UINT8 VariableBufferFill;
};

// Sets up an empty Foundation: no PPIs but the variable PPI, no variables.
VOID PeiFoundationInitialize(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode);
CONST EFI_PEI_SERVICES **PeiFoundationServices(PEI_FOUNDATION *Foundation);
// The Foundation that owns a services pointer, or NULL for a foreign one.
PEI_FOUNDATION *PeiFoundationFromServices(CONST EFI_PEI_SERVICES **PeiServices);

// Adds or replaces a variable. EFI_OUT_OF_RESOURCES when the store is full.
EFI_STATUS PeiFoundationSetVariable(PEI_FOUNDATION *Foundation, CONST CHAR16 *Name,
                                    CONST EFI_GUID *Guid, CONST VOID *Data, UINTN Size);
EFI_STATUS PeiFoundationDeleteVariable(PEI_FOUNDATION *Foundation, CONST CHAR16 *Name,
                                       CONST EFI_GUID *Guid);

// Makes the next Count calls of a service return Status.
VOID PeiFoundationInjectFault(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_SERVICE Service,
                              UINT32 Count, EFI_STATUS Status);
// From now on GetVariable fills the rest of the caller's buffer with Fill
// (Enable FALSE: leaves it as it was, the default).
VOID PeiFoundationFillVariableBuffers(PEI_FOUNDATION *Foundation, BOOLEAN Enable, UINT8 Fill);
VOID PeiFoundationSetObserver(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_OBSERVER Observer,
                              VOID *Context);

// Calls a module's entry point with this Foundation's services.
EFI_STATUS PeiFoundationDispatch(PEI_FOUNDATION *Foundation, EFI_PEIM_ENTRY_POINT2 EntryPoint,
                                 EFI_PEI_FILE_HANDLE FileHandle);
// Sets the boot mode and installs the master boot mode PPI, as the platform's
// boot-mode module does once the boot path is known.
EFI_STATUS PeiFoundationInstallMasterBootMode(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode);

// Looks up an installed PPI by GUID (instance 0); NULL when absent.
CONST EFI_PEI_PPI_DESCRIPTOR *PeiFoundationFindPpi(CONST PEI_FOUNDATION *Foundation,
                                                   CONST EFI_GUID *Guid);

#endif  // ZUL_FOUNDATION_PEIFOUNDATION_H_
