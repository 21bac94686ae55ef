// PEI dependency expression evaluation on a fixed stack.
#include "foundation/Depex.h"

#include "foundation/LittleEndian.h"

// Runs a dependency expression as a postfix program: a loop fetches one opcode at a time, operands
// push a BOOLEAN, and NOT, AND and OR replace what they consume with their outcome. Installed is
// asked at each PUSH reached, in program order and without short-circuiting, so a PPI is looked up
// even when the outcome is already settled. *Result is written only at a well-formed END, so the
// caller's value survives a failure.
EFI_STATUS DepexEvaluate(CONST UINT8 *Expression, UINTN Size, DEPEX_PPI_INSTALLED Installed,
                         CONST VOID *Context, BOOLEAN *Result) {
  if (Expression == NULL || Installed == NULL || Result == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Stack[DEPEX_STACK_DEPTH];
  UINTN Depth = 0;
  UINTN Offset = 0;
  while (Offset < Size) {
    UINT8 Opcode = Expression[Offset++];
    switch (Opcode) {
      case EFI_DEP_PUSH: {
        // Offset is already past the opcode and never exceeds Size, so the subtraction cannot
        // wrap.
        if (Size - Offset < sizeof(EFI_GUID) || Depth == DEPEX_STACK_DEPTH) {
          return EFI_INVALID_PARAMETER;
        }
        EFI_GUID Guid = ReadGuid(Expression + Offset);
        Offset += sizeof(EFI_GUID);
        Stack[Depth++] = Installed(Context, &Guid) ? TRUE : FALSE;
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (Depth == DEPEX_STACK_DEPTH) {
          return EFI_INVALID_PARAMETER;
        }
        Stack[Depth++] = (Opcode == EFI_DEP_TRUE) ? TRUE : FALSE;
        break;
      case EFI_DEP_NOT:
        if (Depth < 1) {
          return EFI_INVALID_PARAMETER;
        }
        Stack[Depth - 1] = Stack[Depth - 1] ? FALSE : TRUE;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (Depth < 2) {
          return EFI_INVALID_PARAMETER;
        }
        BOOLEAN Right = Stack[--Depth];
        BOOLEAN Left = Stack[Depth - 1];
        Stack[Depth - 1] = (Opcode == EFI_DEP_AND) ? (Left && Right ? TRUE : FALSE)
                                                   : (Left || Right ? TRUE : FALSE);
        break;
      }
      case EFI_DEP_END:
        // Offset counts the END byte too: 06 08 passes with Depth 1, while 06 06 08 fails with
        // Depth 2.
        if (Offset != Size || Depth != 1) {
          return EFI_INVALID_PARAMETER;
        }
        *Result = Stack[0];
        return EFI_SUCCESS;
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR:
        return EFI_UNSUPPORTED;
      default:
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_INVALID_PARAMETER;  // no END
}
