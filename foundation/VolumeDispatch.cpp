// Dispatching the PEIMs of a firmware volume in place.
#include "foundation/VolumeDispatch.h"

#include "foundation/Depex.h"
#include "foundation/FirmwareVolume.h"
#include "foundation/PeImage.h"

namespace {

// Runs the PEIMs of one firmware volume until a pass settles nothing more.
// PeiFoundationDispatchVolume first collects the files and gives each a record marked
// EFI_NOT_STARTED, then makes passes in volume order, handing open records to TryDispatch. That
// helper checks the depex, with PpiInstalled as the callback that looks a GUID up in the
// Foundation, then finds and calls the entry point. The Foundation's PPIs link the passes: what
// one PEIM installs can satisfy another's depex.
BOOLEAN PpiInstalled(CONST VOID *Context, CONST EFI_GUID *Guid) {
  return PeiFoundationFindPpi(static_cast<CONST PEI_FOUNDATION *>(Context), Guid) != NULL ? TRUE
                                                                                          : FALSE;
}

// One attempt at a PEIM not yet dispatched: TRUE when its record is final.
BOOLEAN TryDispatch(PEI_FOUNDATION *Foundation, CONST FV_FILE *File,
                    PEI_DISPATCH_RECORD *Record) {
  CONST UINT8 *Section = NULL;
  UINTN SectionSize = 0;
  EFI_STATUS Status = FvFindSection(File, EFI_SECTION_PEI_DEPEX, &Section, &SectionSize);
  if (Status == EFI_SUCCESS) {
    BOOLEAN Met = FALSE;
    Status = DepexEvaluate(Section, SectionSize, PpiInstalled, Foundation, &Met);
    if (EFI_ERROR(Status)) {
      Record->Status = Status;
      return TRUE;
    }
    // Unmet dependencies are no failure: the record stays EFI_NOT_STARTED, so the next pass, if
    // there is one, evaluates the depex again.
    if (!Met) {
      return FALSE;
    }
  } else if (Status != EFI_NOT_FOUND) {
    Record->Status = Status;  // a PEIM without a depex section has no dependencies
    return TRUE;
  }

  Status = FvFindSection(File, EFI_SECTION_PE32, &Section, &SectionSize);
  EFI_PEIM_ENTRY_POINT2 EntryPoint = NULL;
  if (!EFI_ERROR(Status)) {
    Status = PeImageInPlaceEntryPoint(Section, SectionSize, &EntryPoint);
  }
  if (EFI_ERROR(Status)) {
    Record->Status = Status;
    return TRUE;
  }
  // The flag, not the status, marks a PEIM as called: an entry point may itself return
  // EFI_NOT_STARTED, and without the flag the next pass would call it again.
  Record->Dispatched = TRUE;
  Record->Status =
      PeiFoundationDispatch(Foundation, EntryPoint, const_cast<UINT8 *>(File->Header));
  return TRUE;
}

}  // namespace

EFI_STATUS PeiFoundationDispatchVolume(PEI_FOUNDATION *Foundation, CONST VOID *Volume,
                                       UINTN Size, PEI_VOLUME_DISPATCH *Result) {
  if (Foundation == NULL || Volume == NULL || Result == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Cleared before the volume is opened, so that after an error below PeiDispatchRecordOf finds no
  // stale records from an earlier call.
  Result->Count = 0;
  Result->Passes = 0;
  FV_VOLUME Fv;
  EFI_STATUS Status = FvOpen(Volume, Size, &Fv);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FV_FILE Files[PEI_FOUNDATION_MAX_VOLUME_PEIMS];
  UINTN Count = 0;
  UINTN Cursor = Fv.FirstFile;
  FV_FILE File;
  while ((Status = FvNextFile(&Fv, &Cursor, &File)) == EFI_SUCCESS) {
    if (File.Type != EFI_FV_FILETYPE_PEIM && File.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
      continue;
    }
    if (Count == PEI_FOUNDATION_MAX_VOLUME_PEIMS) {
      return EFI_OUT_OF_RESOURCES;
    }
    Files[Count++] = File;
  }
  if (Status != EFI_NOT_FOUND) {
    return Status;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    PEI_DISPATCH_RECORD *Record = &Result->Records[Index];
    Record->Name = Files[Index].Name;
    Record->FileHandle = Files[Index].Header;
    Record->Status = EFI_NOT_STARTED;
    Record->Dispatched = FALSE;
  }
  Result->Count = Count;
  // Every pass but the last settles at least one record: Count + 1 passes at most.
  BOOLEAN Progress = TRUE;
  // If A waits for a PPI that the later file B installs, pass 1 settles B, pass 2 settles A, and
  // pass 3 settles nothing and ends the loop, so Passes is 3.
  while (Progress) {
    Progress = FALSE;
    Result->Passes++;
    for (UINTN Index = 0; Index < Count; Index++) {
      PEI_DISPATCH_RECORD *Record = &Result->Records[Index];
      if (Record->Status == EFI_NOT_STARTED && !Record->Dispatched &&
          TryDispatch(Foundation, &Files[Index], Record)) {
        Progress = TRUE;
      }
    }
  }
  return EFI_SUCCESS;
}

CONST PEI_DISPATCH_RECORD *PeiDispatchRecordOf(CONST PEI_VOLUME_DISPATCH *Result,
                                               CONST EFI_GUID *Name) {
  if (Result == NULL || Name == NULL) {
    return NULL;
  }
  // The second bound keeps the search inside the array even if Count is too large. With duplicate
  // names the first in volume order wins.
  for (UINTN Index = 0; Index < Result->Count && Index < PEI_FOUNDATION_MAX_VOLUME_PEIMS; Index++) {
    if (GuidEquals(Result->Records[Index].Name, *Name)) {
      return &Result->Records[Index];
    }
  }
  return NULL;
}
