// PEI dependency expressions as UEFI Platform Initialization volume 1 (PEI)
// defines them: a postfix program over PPI GUIDs, evaluated on a bounded
// stack. An expression that runs off its end, under- or overflows the stack,
// or does not leave exactly one value at END decides nothing.
#ifndef ZUL_FOUNDATION_DEPEX_H_
#define ZUL_FOUNDATION_DEPEX_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

constexpr UINT8 EFI_DEP_BEFORE = 0x00;  // not allowed in PEI
constexpr UINT8 EFI_DEP_AFTER = 0x01;   // not allowed in PEI
constexpr UINT8 EFI_DEP_PUSH = 0x02;
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;  // not allowed in PEI

constexpr UINTN DEPEX_STACK_DEPTH = 64;

// Whether a PPI with this GUID is installed.
typedef BOOLEAN (*DEPEX_PPI_INSTALLED)(CONST VOID *Context, CONST EFI_GUID *Guid);

// Evaluates the Size bytes at Expression. EFI_SUCCESS with *Result set;
// EFI_INVALID_PARAMETER for a malformed expression (empty, truncated operand,
// stack under- or overflow, no END, bytes after END, END with other than one
// value); EFI_UNSUPPORTED for an opcode PEI does not have.
EFI_STATUS DepexEvaluate(CONST UINT8 *Expression, UINTN Size, DEPEX_PPI_INSTALLED Installed,
                         CONST VOID *Context, BOOLEAN *Result);

#endif  // ZUL_FOUNDATION_DEPEX_H_
