// The image's IDT: exception gates for vectors 0-31 that report the fault on
// COM1 and end the run, and, in the 8 bytes below the IDT base, the PEI
// services pointer as the PI convention on x64 has it.
#ifndef ZUL_IMAGE_EXCEPTIONS_H_
#define ZUL_IMAGE_EXCEPTIONS_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

// Fills the gates and loads the IDT (LIDT), with ServicesPointer below its base.
void LoadImageIdt(UINT64 ServicesPointer);

}  // namespace zulimage

#endif  // ZUL_IMAGE_EXCEPTIONS_H_
