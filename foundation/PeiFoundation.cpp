// A small PEI Foundation of fixed capacity.
#include "foundation/PeiFoundation.h"

#include "facts/PlatformFacts.h"

const EFI_GUID PeiFoundationMasterBootModePpiGuid =
    zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kMasterBootModePpi);
const EFI_GUID PeiFoundationVariablePpiGuid =
    zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kReadOnlyVariable2Ppi);

namespace {

// Calls the observer synchronously with an event on this stack frame, so the event pointer is
// valid only during the call. Guid and Name are the caller's pointers, not copies. Size depends on
// the kind: LocatePpi passes the instance number in it.
VOID Report(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_EVENT_KIND Kind, EFI_STATUS Status,
            CONST EFI_GUID *Guid, CONST CHAR16 *Name = NULL, UINTN Size = 0,
            UINTN ReturnedSize = 0, BOOLEAN Injected = FALSE) {
  if (Foundation->Observer == NULL) {
    return;
  }
  PEI_FOUNDATION_EVENT Event;
  Event.Kind = Kind;
  Event.Status = Status;
  Event.Guid = Guid;
  Event.Name = Name;
  Event.Size = Size;
  Event.ReturnedSize = ReturnedSize;
  Event.Injected = Injected;
  Foundation->Observer(Foundation->ObserverContext, &Event);
}

// A fault plan that still has calls to fail answers for this call.
BOOLEAN TakeFault(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_SERVICE Service,
                  EFI_STATUS *Status) {
  // Service is used as an index without a check, so it must be below PeiServiceCount.
  PEI_FOUNDATION_FAULT *Fault = &Foundation->Faults[Service];
  if (Fault->Remaining == 0) {
    return FALSE;
  }
  // A plan with Remaining 2 fails two calls, and the third finds 0 and runs normally. Status is
  // written only when a fault is taken.
  Fault->Remaining--;
  *Status = Fault->Status;
  return TRUE;
}

// Counts CHAR16 units without the terminator, so callers add 1 for the space a name needs. The
// name must be NUL-terminated.
UINTN NameLength(CONST CHAR16 *Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// Stops at the first difference or at the end of A. For "Boot" and "BootX" it stops at index 4,
// where 0 and 'X' differ, so a prefix does not match. Case matters.
BOOLEAN NamesEqual(CONST CHAR16 *A, CONST CHAR16 *B) {
  UINTN Index = 0;
  while (A[Index] != 0 && A[Index] == B[Index]) {
    Index++;
  }
  return A[Index] == B[Index] ? TRUE : FALSE;
}

// Copies upward one byte at a time, so neither pointer needs any alignment, and a Size of 0
// touches neither.
VOID CopyMemory(UINT8 *Destination, CONST UINT8 *Source, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    Destination[Index] = Source[Index];
  }
}

// Name and GUID must both match, so the same name may exist under two GUIDs. The result points
// into the Variables table. It stays in place when the store is compacted, since only offsets and
// bytes move then.
PEI_FOUNDATION_VARIABLE *FindVariable(PEI_FOUNDATION *Foundation, CONST CHAR16 *Name,
                                      CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < PEI_FOUNDATION_MAX_VARIABLES; Index++) {
    PEI_FOUNDATION_VARIABLE *Variable = &Foundation->Variables[Index];
    // InUse is tested first because a deleted slot keeps its old name and GUID.
    if (Variable->InUse && NamesEqual(Variable->Name, Name) && GuidEquals(Variable->Guid, *Guid)) {
      return Variable;
    }
  }
  return NULL;
}

// Runs the callback notifications that match one installed PPI.
VOID RunCallbacksFor(PEI_FOUNDATION *Foundation, CONST EFI_PEI_PPI_DESCRIPTOR *Ppi,
                     UINTN FirstNotify) {
  // Notify functions may install PPIs or register notifications themselves,
  // so the count is read afresh on every pass.
  for (UINTN Index = FirstNotify; Index < Foundation->NotifyCount; Index++) {
    // The table holds pointers to the descriptors the module passed in, so these must stay valid
    // for as long as they are registered.
    CONST EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Foundation->Notifies[Index].Descriptor;
    // Notifications without the callback flag keep their place in the table but are passed over
    // here.
    if ((Notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0 ||
        !GuidEquals(*Notify->Guid, *Ppi->Guid)) {
      continue;
    }
    // Reported before the call as well as after it, so events raised inside the notify function
    // fall between the two.
    Report(Foundation, PeiEventNotifyCalled, EFI_SUCCESS, Notify->Guid);
    // The returned status is only reported. A failing notify function neither stops the loop nor
    // undoes the install.
    EFI_STATUS Status =
        Notify->Notify(const_cast<EFI_PEI_SERVICES **>(PeiFoundationServices(Foundation)),
                       const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify), Ppi->Ppi);
    Report(Foundation, PeiEventNotifyReturned, Status, Notify->Guid);
  }
}

// Common path for modules, through InstallPpi, and for the platform, through
// PeiFoundationInstallMasterBootMode. The database stores the addresses of the list's entries, so
// the list must outlive its installation.
EFI_STATUS InstallPpiList(PEI_FOUNDATION *Foundation, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PpiList == NULL) {
    Report(Foundation, PeiEventInstallPpi, EFI_INVALID_PARAMETER, NULL);
    return EFI_INVALID_PARAMETER;
  }
  // Validate and reserve the whole list before any of it becomes visible.
  UINTN First = Foundation->PpiCount;
  UINTN Count = 0;
  // The list has no count: its last entry carries the terminate flag, and without that flag the
  // walk would run past the end. An invalid entry anywhere rejects the whole list, as nothing has
  // been stored yet.
  for (CONST EFI_PEI_PPI_DESCRIPTOR *Entry = PpiList;; Entry++) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry->Guid == NULL) {
      Report(Foundation, PeiEventInstallPpi, EFI_INVALID_PARAMETER, Entry->Guid);
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // The list goes in whole or not at all: with 30 PPIs installed, a list of 3 is refused, although
  // 2 would fit.
  if (First + Count > PEI_FOUNDATION_MAX_PPIS) {
    Report(Foundation, PeiEventInstallPpi, EFI_OUT_OF_RESOURCES, PpiList->Guid);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Foundation->Ppis[First + Index] = &PpiList[Index];
  }
  // Raising the count is what makes the new entries visible to LocatePpi.
  Foundation->PpiCount = First + Count;
  // Callbacks start only once the whole list is visible, so a callback for the first PPI can
  // already locate the last. Entries are read from PpiList because a callback may replace table
  // entries through ReInstallPpi.
  for (UINTN Index = 0; Index < Count; Index++) {
    Report(Foundation, PeiEventInstallPpi, EFI_SUCCESS, PpiList[Index].Guid);
    RunCallbacksFor(Foundation, &PpiList[Index], 0);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **PeiServices,
                             CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // The fault plan answers before any argument is examined, so an injected failure installs
  // nothing.
  if (TakeFault(Foundation, PeiServiceInstallPpi, &Status)) {
    // PpiList has not been checked yet, so its GUID is read only when the list is there.
    Report(Foundation, PeiEventInstallPpi, Status, PpiList != NULL ? PpiList->Guid : NULL,
           NULL, 0, 0, TRUE);
    return Status;
  }
  return InstallPpiList(Foundation, PpiList);
}

// Finds the old PPI by the address of its descriptor, not by GUID, so the caller must pass the
// very descriptor that is in the database. It takes no fault plan and reports no event of its own;
// only the callbacks it triggers are reported.
EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES **PeiServices,
                               CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL || OldPpi == NULL || NewPpi == NULL ||
      (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Foundation->PpiCount; Index++) {
    if (Foundation->Ppis[Index] == OldPpi) {
      // The new descriptor takes over the old one's index, so the order in which LocatePpi counts
      // instances is kept.
      Foundation->Ppis[Index] = NewPpi;
      // Starting at 0 offers the replacement to all registered notifications, just as a fresh
      // install does.
      RunCallbacksFor(Foundation, NewPpi, 0);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                            UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // An injected failure leaves both output parameters untouched.
  if (TakeFault(Foundation, PeiServiceLocatePpi, &Status)) {
    Report(Foundation, PeiEventLocatePpi, Status, Guid, NULL, Instance, 0, TRUE);
    return Status;
  }
  if (Guid == NULL || Ppi == NULL) {
    Report(Foundation, PeiEventLocatePpi, EFI_INVALID_PARAMETER, Guid);
    return EFI_INVALID_PARAMETER;
  }
  // Counts matching entries in install order. For Instance 1 and GUIDs A, B, A, a search for A
  // passes index 0, skips B and returns index 2.
  UINTN Seen = 0;
  for (UINTN Index = 0; Index < Foundation->PpiCount; Index++) {
    CONST EFI_PEI_PPI_DESCRIPTOR *Entry = Foundation->Ppis[Index];
    if (!GuidEquals(*Entry->Guid, *Guid)) {
      continue;
    }
    if (Seen++ != Instance) {
      continue;
    }
    // The descriptor is optional, but Ppi is required. The interface stored in Ppi can be NULL on
    // success, as it is for the master boot mode PPI, so callers must judge by the status.
    if (PpiDescriptor != NULL) {
      *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Entry);
    }
    *Ppi = Entry->Ppi;
    Report(Foundation, PeiEventLocatePpi, EFI_SUCCESS, Guid, NULL, Instance);
    return EFI_SUCCESS;
  }
  Report(Foundation, PeiEventLocatePpi, EFI_NOT_FOUND, Guid, NULL, Instance);
  return EFI_NOT_FOUND;
}

// Registers a list of notifications, then offers them the PPIs that are already installed. As with
// PPIs, only descriptor addresses are stored, so the list must stay valid.
EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **PeiServices,
                            CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (TakeFault(Foundation, PeiServiceNotifyPpi, &Status)) {
    Report(Foundation, PeiEventNotifyPpi, Status, NotifyList != NULL ? NotifyList->Guid : NULL,
           NULL, 0, 0, TRUE);
    return Status;
  }
  if (NotifyList == NULL) {
    Report(Foundation, PeiEventNotifyPpi, EFI_INVALID_PARAMETER, NULL);
    return EFI_INVALID_PARAMETER;
  }
  UINTN First = Foundation->NotifyCount;
  UINTN Count = 0;
  // Validates up to the terminating entry before storing anything. Notify is checked here because
  // RunCallbacksFor calls it without a test.
  for (CONST EFI_PEI_NOTIFY_DESCRIPTOR *Entry = NotifyList;; Entry++) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || Entry->Guid == NULL ||
        Entry->Notify == NULL) {
      Report(Foundation, PeiEventNotifyPpi, EFI_INVALID_PARAMETER, Entry->Guid);
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // All or nothing, as in InstallPpiList.
  if (First + Count > PEI_FOUNDATION_MAX_NOTIFIES) {
    Report(Foundation, PeiEventNotifyPpi, EFI_OUT_OF_RESOURCES, NotifyList->Guid);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Foundation->Notifies[First + Index].Descriptor = &NotifyList[Index];
  }
  Foundation->NotifyCount = First + Count;
  // All registrations are reported before the first callback runs.
  for (UINTN Index = 0; Index < Count; Index++) {
    Report(Foundation, PeiEventNotifyPpi, EFI_SUCCESS, NotifyList[Index].Guid);
  }
  // A callback whose PPI is already installed runs now.
  UINTN Installed = Foundation->PpiCount;
  // Starting at First keeps earlier notifications from being called again for these PPIs. The PPI
  // count is taken once, since a PPI that a callback installs meanwhile runs its own callbacks in
  // InstallPpiList.
  for (UINTN Index = 0; Index < Installed; Index++) {
    RunCallbacksFor(Foundation, Foundation->Ppis[Index], First);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (TakeFault(Foundation, PeiServiceGetBootMode, &Status)) {
    // The event carries the current boot mode even though the caller does not receive it.
    Report(Foundation, PeiEventGetBootMode, Status, NULL, NULL, Foundation->BootMode, 0, TRUE);
    return Status;
  }
  if (BootMode == NULL) {
    Report(Foundation, PeiEventGetBootMode, EFI_INVALID_PARAMETER, NULL);
    return EFI_INVALID_PARAMETER;
  }
  *BootMode = Foundation->BootMode;
  Report(Foundation, PeiEventGetBootMode, EFI_SUCCESS, NULL, NULL, Foundation->BootMode);
  return EFI_SUCCESS;
}

// Changes only the stored value. Announcing the mode through the master boot mode PPI is left to
// PeiFoundationInstallMasterBootMode.
EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  PEI_FOUNDATION *Foundation = PeiFoundationFromServices(PeiServices);
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // An injected failure keeps the old mode, while its event shows the mode that was asked for.
  if (TakeFault(Foundation, PeiServiceSetBootMode, &Status)) {
    Report(Foundation, PeiEventSetBootMode, Status, NULL, NULL, BootMode, 0, TRUE);
    return Status;
  }
  Foundation->BootMode = BootMode;
  Report(Foundation, PeiEventSetBootMode, EFI_SUCCESS, NULL, NULL, BootMode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                              CONST CHAR16 *VariableName, CONST EFI_GUID *VariableGuid,
                              UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Steps back from the embedded VariablePpi to the structure that holds it. This works only when
  // This is the address of that member; a copy of the PPI would lead to the wrong memory.
  PEI_FOUNDATION *Foundation = reinterpret_cast<PEI_FOUNDATION *>(
      reinterpret_cast<UINT8 *>(const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(This)) -
      __builtin_offsetof(PEI_FOUNDATION, VariablePpi));
  // The caller's size is saved because DataSize is overwritten below, while the events and the
  // buffer fill still need the original.
  UINTN SizeIn = DataSize != NULL ? *DataSize : 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (TakeFault(Foundation, PeiServiceGetVariable, &Status)) {
    Report(Foundation, PeiEventGetVariable, Status, VariableGuid, VariableName, SizeIn, SizeIn,
           TRUE);
    return Status;
  }
  // Data is not tested yet, since a NULL buffer is valid when the caller only asks for the size.
  if (VariableName == NULL || VariableGuid == NULL || DataSize == NULL) {
    Report(Foundation, PeiEventGetVariable, EFI_INVALID_PARAMETER, VariableGuid, VariableName,
           SizeIn);
    return EFI_INVALID_PARAMETER;
  }
  PEI_FOUNDATION_VARIABLE *Variable = FindVariable(Foundation, VariableName, VariableGuid);
  if (Variable == NULL) {
    Report(Foundation, PeiEventGetVariable, EFI_NOT_FOUND, VariableGuid, VariableName, SizeIn,
           SizeIn);
    return EFI_NOT_FOUND;
  }
  // Lets a caller learn the size first: for a 12-byte variable, a call with size 0 and Data NULL
  // sets DataSize to 12 and returns EFI_BUFFER_TOO_SMALL. Attributes is not written in that case.
  if (*DataSize < Variable->Size) {
    *DataSize = Variable->Size;
    Report(Foundation, PeiEventGetVariable, EFI_BUFFER_TOO_SMALL, VariableGuid, VariableName,
           SizeIn, Variable->Size);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only when the given size would be enough, so here a missing buffer is an error.
  if (Data == NULL) {
    Report(Foundation, PeiEventGetVariable, EFI_INVALID_PARAMETER, VariableGuid, VariableName,
           SizeIn);
    return EFI_INVALID_PARAMETER;
  }
  CopyMemory(static_cast<UINT8 *>(Data), &Foundation->Store[Variable->Offset], Variable->Size);
  if (Foundation->FillVariableBuffers) {
    // With a 4-byte variable and a 16-byte buffer, bytes 4 to 15 get the fill value, yet DataSize
    // still returns 4. Modules must therefore go by the returned size and not expect the tail to
    // be preserved.
    for (UINTN Index = Variable->Size; Index < SizeIn; Index++) {
      static_cast<UINT8 *>(Data)[Index] = Foundation->VariableBufferFill;
    }
  }
  *DataSize = Variable->Size;
  if (Attributes != NULL) {
    *Attributes = Variable->Attributes;
  }
  Report(Foundation, PeiEventGetVariable, EFI_SUCCESS, VariableGuid, VariableName, SizeIn,
         Variable->Size);
  return EFI_SUCCESS;
}

// Variables cannot be enumerated through this PPI. The outputs stay untouched, and neither a fault
// plan nor an event applies.
EFI_STATUS EFIAPI NextVariableName(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                   UINTN *VariableNameSize, CHAR16 *VariableName,
                                   EFI_GUID *VariableGuid) {
  (void)This;
  (void)VariableNameSize;
  (void)VariableName;
  (void)VariableGuid;
  return EFI_UNSUPPORTED;
}

// Put into the table slots that have no implementation, so that they hold no null pointers. It
// returns no value.
VOID EFIAPI UnusedService(VOID) {}

// Packs the variable store so that freed space is reused.
VOID CompactStore(PEI_FOUNDATION *Foundation) {
  // Used is the end of the packed part, and the bytes below it are final.
  UINTN Used = 0;
  for (UINTN Pass = 0; Pass < PEI_FOUNDATION_MAX_VARIABLES; Pass++) {
    // Move the live variable with the lowest offset at or above Used down to Used.
    PEI_FOUNDATION_VARIABLE *Lowest = NULL;
    // The search goes by offset, not slot order, because a reused low slot can own bytes near the
    // end of the store. If variables of 10 and 6 bytes lie at 4 and 14, the first moves to 0 and
    // Used becomes 10, then the second moves to 10 and Used becomes 16.
    for (UINTN Index = 0; Index < PEI_FOUNDATION_MAX_VARIABLES; Index++) {
      PEI_FOUNDATION_VARIABLE *Variable = &Foundation->Variables[Index];
      if (Variable->InUse && Variable->Offset >= Used &&
          (Lowest == NULL || Variable->Offset < Lowest->Offset)) {
        Lowest = Variable;
      }
    }
    if (Lowest == NULL) {
      break;
    }
    // The target is never above the source, so copying upward is correct even when the two ranges
    // overlap.
    for (UINTN Byte = 0; Byte < Lowest->Size; Byte++) {
      Foundation->Store[Used + Byte] = Foundation->Store[Lowest->Offset + Byte];
    }
    Lowest->Offset = Used;
    Used += Lowest->Size;
  }
  Foundation->StoreUsed = Used;
}

}  // namespace

// Must run before anything else uses the Foundation, and it wipes earlier variables, fault plans
// and the observer. The structure ends up holding pointers into itself, among them ServicesPointer
// and Ppis[0], so it must not be copied or moved afterwards.
VOID PeiFoundationInitialize(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode) {
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Foundation);
  // Zero is the wanted start state: no slot in use, no faults pending, no observer and empty
  // tables.
  for (UINTN Index = 0; Index < sizeof(*Foundation); Index++) {
    Bytes[Index] = 0;
  }
  EFI_PEI_SERVICES *Services = &Foundation->Services;
  Services->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Services->Hdr.Revision = (1u << 16) | 80;  // PI 1.8
  Services->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  Services->InstallPpi = InstallPpi;
  Services->ReInstallPpi = ReInstallPpi;
  Services->LocatePpi = LocatePpi;
  Services->NotifyPpi = NotifyPpi;
  Services->GetBootMode = GetBootMode;
  Services->SetBootMode = SetBootMode;
  // Lists the remaining services by address so that one loop can fill them. A service that gains
  // an implementation should leave this list, or the loop would overwrite an earlier assignment.
  EFI_PEI_UNUSED_SERVICE *Unused[] = {
      &Services->GetHobList,        &Services->CreateHob,         &Services->FfsFindNextVolume,
      &Services->FfsFindNextFile,   &Services->FfsFindSectionData, &Services->InstallPeiMemory,
      &Services->AllocatePages,     &Services->AllocatePool,      &Services->CopyMem,
      &Services->SetMem,            &Services->ReportStatusCode,  &Services->ResetSystem,
      &Services->FfsFindFileByName, &Services->FfsGetFileInfo,    &Services->FfsGetVolumeInfo,
      &Services->RegisterForShadow, &Services->FindSectionData3,  &Services->FfsGetFileInfo2,
      &Services->ResetSystem2,      &Services->FreePages};
  for (EFI_PEI_UNUSED_SERVICE *Slot : Unused) {
    *Slot = UnusedService;
  }
  Foundation->ServicesPointer = Services;
  Foundation->VariablePpi.GetVariable = GetVariable;
  Foundation->VariablePpi.NextVariableName = NextVariableName;
  // Both flags are needed: InstallPpiList rejects an entry without the PPI flag, and the terminate
  // flag makes this a list of one.
  Foundation->VariablePpiDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Foundation->VariablePpiDescriptor.Guid = const_cast<EFI_GUID *>(&PeiFoundationVariablePpiGuid);
  Foundation->VariablePpiDescriptor.Ppi = &Foundation->VariablePpi;
  Foundation->MasterBootModePpiDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Foundation->MasterBootModePpiDescriptor.Guid =
      const_cast<EFI_GUID *>(&PeiFoundationMasterBootModePpiGuid);
  // This PPI has no interface; its presence is the signal. The descriptor is only prepared here
  // and is not yet in the database.
  Foundation->MasterBootModePpiDescriptor.Ppi = NULL;
  Foundation->BootMode = BootMode;
  // Stored directly, without InstallPpiList, as no observer or notification can exist yet.
  Foundation->Ppis[0] = &Foundation->VariablePpiDescriptor;
  Foundation->PpiCount = 1;
}

// Returns the address of the field, not its value, because PeiFoundationFromServices turns that
// address back into the Foundation.
CONST EFI_PEI_SERVICES **PeiFoundationServices(PEI_FOUNDATION *Foundation) {
  return &Foundation->ServicesPointer;
}

PEI_FOUNDATION *PeiFoundationFromServices(CONST EFI_PEI_SERVICES **PeiServices) {
  // PeiServices must be readable if it is not NULL, since the signature is read through it before
  // ownership is known.
  if (PeiServices == NULL || *PeiServices == NULL ||
      (*PeiServices)->Hdr.Signature != PEI_SERVICES_SIGNATURE) {
    return NULL;
  }
  // ServicesPointer is the first member, so the pointer's address is ours.
  PEI_FOUNDATION *Foundation = reinterpret_cast<PEI_FOUNDATION *>(PeiServices);
  // The signature alone is not enough: a copy of the table carries it too. Only a pointer to the
  // table embedded in this same structure is accepted.
  return (*PeiServices == &Foundation->Services) ? Foundation : NULL;
}

EFI_STATUS PeiFoundationSetVariable(PEI_FOUNDATION *Foundation, CONST CHAR16 *Name,
                                    CONST EFI_GUID *Guid, CONST VOID *Data, UINTN Size) {
  // NULL data is accepted only together with size 0.
  if (Foundation == NULL || Name == NULL || Guid == NULL || (Data == NULL && Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The terminator counts towards the limit of 32, so a name may have at most 31 characters.
  if (NameLength(Name) + 1 > PEI_FOUNDATION_MAX_NAME) {
    return EFI_INVALID_PARAMETER;
  }
  // Deleting first frees the old slot and bytes for the new value: with 8000 of 8192 bytes taken
  // by the old value, a new one of 8100 bytes still fits. EFI_NOT_FOUND just means that the
  // variable is new, so the status is ignored.
  PeiFoundationDeleteVariable(Foundation, Name, Guid);
  PEI_FOUNDATION_VARIABLE *Slot = NULL;
  for (UINTN Index = 0; Index < PEI_FOUNDATION_MAX_VARIABLES && Slot == NULL; Index++) {
    if (!Foundation->Variables[Index].InUse) {
      Slot = &Foundation->Variables[Index];
    }
  }
  // StoreUsed never exceeds the store size, so the subtraction cannot wrap. With 8000 bytes used,
  // up to 192 more are accepted.
  if (Slot == NULL || Size > PEI_FOUNDATION_VARIABLE_STORE - Foundation->StoreUsed) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = NameLength(Name);
  // The bound is inclusive so that the terminator is copied as well.
  for (UINTN Index = 0; Index <= Length; Index++) {
    Slot->Name[Index] = Name[Index];
  }
  Slot->Guid = *Guid;
  Slot->Attributes = 0x7;  // non-volatile, boot-service and runtime access
  // New bytes go at the end of the used part, whichever slot was free.
  Slot->Offset = Foundation->StoreUsed;
  Slot->Size = Size;
  CopyMemory(&Foundation->Store[Slot->Offset], static_cast<CONST UINT8 *>(Data), Size);
  Foundation->StoreUsed += Size;
  Slot->InUse = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundationDeleteVariable(PEI_FOUNDATION *Foundation, CONST CHAR16 *Name,
                                       CONST EFI_GUID *Guid) {
  if (Foundation == NULL || Name == NULL || Guid == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  PEI_FOUNDATION_VARIABLE *Variable = FindVariable(Foundation, Name, Guid);
  if (Variable == NULL) {
    return EFI_NOT_FOUND;
  }
  // Must come before CompactStore, which keeps the bytes of variables still in use. The slot's
  // other fields are left as they are.
  Variable->InUse = FALSE;
  CompactStore(Foundation);
  return EFI_SUCCESS;
}

VOID PeiFoundationInjectFault(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_SERVICE Service,
                              UINT32 Count, EFI_STATUS Status) {
  // The upper bound keeps Service a valid index into Faults.
  if (Foundation == NULL || Service >= PeiServiceCount) {
    return;
  }
  // A new plan replaces what was left of the previous one for that service, and a Count of 0
  // cancels it.
  Foundation->Faults[Service].Remaining = Count;
  Foundation->Faults[Service].Status = Status;
}

VOID PeiFoundationFillVariableBuffers(PEI_FOUNDATION *Foundation, BOOLEAN Enable, UINT8 Fill) {
  Foundation->FillVariableBuffers = Enable;
  Foundation->VariableBufferFill = Fill;
}

// A NULL observer turns reporting off. Context is handed back unchanged with every event, so it
// must stay valid while the observer is set.
VOID PeiFoundationSetObserver(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_OBSERVER Observer,
                              VOID *Context) {
  Foundation->Observer = Observer;
  Foundation->ObserverContext = Context;
}

EFI_STATUS PeiFoundationDispatch(PEI_FOUNDATION *Foundation, EFI_PEIM_ENTRY_POINT2 EntryPoint,
                                 EFI_PEI_FILE_HANDLE FileHandle) {
  if (Foundation == NULL || EntryPoint == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The dispatch events bracket everything the module does, so service events between them belong
  // to its run. The module's status is returned unchanged, and FileHandle is only passed through.
  Report(Foundation, PeiEventDispatch, EFI_SUCCESS, NULL);
  EFI_STATUS Status = EntryPoint(FileHandle, PeiFoundationServices(Foundation));
  Report(Foundation, PeiEventDispatchReturned, Status, NULL);
  return Status;
}

EFI_STATUS PeiFoundationInstallMasterBootMode(PEI_FOUNDATION *Foundation,
                                              EFI_BOOT_MODE BootMode) {
  if (Foundation == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Set before the PPI is installed, so that a callback waiting for that PPI already reads the new
  // mode through GetBootMode.
  Foundation->BootMode = BootMode;
  Report(Foundation, PeiEventSetBootMode, EFI_SUCCESS, NULL, NULL, BootMode);
  // The platform's own install: the fault plans apply to the modules' calls.
  EFI_STATUS Status = InstallPpiList(Foundation, &Foundation->MasterBootModePpiDescriptor);
  return Status;
}

// Returns the descriptor and not the interface, which may be NULL for an installed PPI. Unlike
// LocatePpi it reports no event and uses up no fault, so looking here does not disturb a planned
// failure.
CONST EFI_PEI_PPI_DESCRIPTOR *PeiFoundationFindPpi(CONST PEI_FOUNDATION *Foundation,
                                                   CONST EFI_GUID *Guid) {
  if (Foundation == NULL || Guid == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < Foundation->PpiCount; Index++) {
    if (GuidEquals(*Foundation->Ppis[Index]->Guid, *Guid)) {
      return Foundation->Ppis[Index];
    }
  }
  return NULL;
}
