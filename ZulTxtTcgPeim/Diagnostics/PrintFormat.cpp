// The print formatting engine.
#include "ZulTxtTcgPeim/Diagnostics/PrintFormat.h"

UINT64 NextFormatArgument(FORMAT_ARGUMENTS *Arguments) {
  if (Arguments == NULL || Arguments->Slots == NULL || Arguments->Next >= Arguments->Count) {
    return 0;
  }
  return Arguments->Slots[Arguments->Next++];
}

UINT64 FormatToBuffer(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                      FORMAT_ARGUMENTS *Arguments) {
  (void)Arguments;
  if (Buffer == NULL || BufferSize == 0 || Format == NULL) {
    return 0;
  }
  Buffer[0] = 0;
  return 0;
}

UINT64 FormatToAsciiBuffer(CHAR8 *Buffer, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  return FormatToBuffer(Buffer, ASCII_BUFFER_CAPACITY, Format, Arguments);
}
