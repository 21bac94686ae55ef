// COM1 console of the image (115200 8N1). It belongs to the image: the module
// never writes here.
#ifndef ZUL_IMAGE_CONSOLE_H_
#define ZUL_IMAGE_CONSOLE_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

void ConsoleInit();
void ConsoleChar(CHAR8 Character);
void ConsoleText(CONST CHAR8 *Text);
void ConsoleBytes(CONST CHAR8 *Text, UINTN Length);
// Hexadecimal with exactly Digits digits (upper case), no prefix.
void ConsoleHex(UINT64 Value, UINTN Digits);
void ConsoleDecimal(UINT64 Value);
// " key=0x..." fields of a report line.
void ConsoleField(CONST CHAR8 *Key, CONST CHAR8 *Value);
void ConsoleFieldHex(CONST CHAR8 *Key, UINT64 Value, UINTN Digits);
void ConsoleFieldDecimal(CONST CHAR8 *Key, UINT64 Value);
// Starts a report line at the beginning of a line, whatever was printed before.
void ConsoleLineStart(CONST CHAR8 *Tag);
void ConsoleLineEnd();

[[noreturn]] void Fault(CONST CHAR8 *What);

// The debug port (QEMU's isa-debugcon at 0x402) is where a debug-tap build of
// the module writes its messages. Each boot's banner goes there too, so that
// the runner can tell the boots' messages apart: "ZULIMAGE boot=N".
void DebugPortBootBanner(UINT64 Boot);

}  // namespace zulimage

#endif  // ZUL_IMAGE_CONSOLE_H_
