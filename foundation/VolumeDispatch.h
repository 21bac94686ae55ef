// The Foundation's dispatcher for a firmware volume: every PEIM file in the
// volume whose dependency expression the installed PPIs satisfy is called in
// place, at the entry point its PE32+ header names, with its file header as
// its file handle; passes repeat while a pass dispatched something, so a PEIM
// whose PPI another one installs runs after it.
#ifndef ZUL_FOUNDATION_VOLUMEDISPATCH_H_
#define ZUL_FOUNDATION_VOLUMEDISPATCH_H_

#include "foundation/PeiFoundation.h"

constexpr UINTN PEI_FOUNDATION_MAX_VOLUME_PEIMS = 16;
constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);

struct PEI_DISPATCH_RECORD {
  EFI_GUID Name;
  CONST VOID *FileHandle;
  // EFI_NOT_STARTED while its dependencies are not met; the entry point's
  // status once dispatched; otherwise why it cannot run (its depex: that
  // evaluation's error; its image: EFI_NOT_FOUND without a PE32 section, or
  // the in-place check's error).
  EFI_STATUS Status;
  BOOLEAN Dispatched;
};

struct PEI_VOLUME_DISPATCH {
  PEI_DISPATCH_RECORD Records[PEI_FOUNDATION_MAX_VOLUME_PEIMS];
  UINTN Count;
  UINTN Passes;
};

// Walks the whole volume first: a volume that lies anywhere
// (EFI_VOLUME_CORRUPTED, EFI_UNSUPPORTED from FvOpen) or holds more PEIMs
// than the records (EFI_OUT_OF_RESOURCES) dispatches nothing.
EFI_STATUS PeiFoundationDispatchVolume(PEI_FOUNDATION *Foundation, CONST VOID *Volume,
                                       UINTN Size, PEI_VOLUME_DISPATCH *Result);

// The record of the file with this name, or NULL.
CONST PEI_DISPATCH_RECORD *PeiDispatchRecordOf(CONST PEI_VOLUME_DISPATCH *Result,
                                               CONST EFI_GUID *Name);

#endif  // ZUL_FOUNDATION_VOLUMEDISPATCH_H_
