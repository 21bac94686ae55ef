// COM1 console of the image.
#include "image/Console.h"

#include "image/Io.h"

namespace zulimage {
namespace {

constexpr UINT16 COM1 = 0x3F8;
constexpr UINT16 UART_DATA = COM1 + 0;
constexpr UINT16 UART_IER = COM1 + 1;
constexpr UINT16 UART_FCR = COM1 + 2;
constexpr UINT16 UART_LCR = COM1 + 3;
constexpr UINT16 UART_MCR = COM1 + 4;
constexpr UINT16 UART_LSR = COM1 + 5;
constexpr UINT8 UART_LSR_THR_EMPTY = 0x20;
constexpr UINT16 DEBUG_PORT = 0x402;

// Report lines must start at a line start whatever was printed before.
bool AtLineStart = true;

void DebugPortText(CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    Out8(DEBUG_PORT, static_cast<UINT8>(Text[Index]));
  }
}

}  // namespace

void ConsoleInit() {
  Out8(UART_IER, 0x00);
  Out8(UART_LCR, 0x80);  // divisor latch
  Out8(UART_DATA, 0x01);  // 115200 baud
  Out8(UART_IER, 0x00);
  Out8(UART_LCR, 0x03);  // 8N1
  Out8(UART_FCR, 0xC7);
  Out8(UART_MCR, 0x03);
  AtLineStart = true;
}

void ConsoleChar(CHAR8 Character) {
  // A UART that never drains must not hang the run: the runner's time-out
  // would then report a hang instead of what went wrong.
  for (UINTN Spin = 0; Spin < 100000 && (In8(UART_LSR) & UART_LSR_THR_EMPTY) == 0; Spin++) {
    CpuPause();
  }
  Out8(UART_DATA, static_cast<UINT8>(Character));
  AtLineStart = (Character == '\n');
}

void ConsoleBytes(CONST CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    ConsoleChar(Text[Index]);
  }
}

void ConsoleText(CONST CHAR8 *Text) {
  while (*Text != 0) {
    ConsoleChar(*Text++);
  }
}

void ConsoleHex(UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    UINT8 Nibble = static_cast<UINT8>((Value >> ((Index - 1) * 4)) & 0xF);
    ConsoleChar(static_cast<CHAR8>(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10));
  }
}

void ConsoleDecimal(UINT64 Value) {
  CHAR8 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    ConsoleChar(Digits[--Count]);
  }
}

void ConsoleField(CONST CHAR8 *Key, CONST CHAR8 *Value) {
  ConsoleChar(' ');
  ConsoleText(Key);
  ConsoleChar('=');
  ConsoleText(Value);
}

void ConsoleFieldHex(CONST CHAR8 *Key, UINT64 Value, UINTN Digits) {
  ConsoleChar(' ');
  ConsoleText(Key);
  ConsoleText("=0x");
  ConsoleHex(Value, Digits);
}

void ConsoleFieldDecimal(CONST CHAR8 *Key, UINT64 Value) {
  ConsoleChar(' ');
  ConsoleText(Key);
  ConsoleChar('=');
  ConsoleDecimal(Value);
}

void ConsoleLineStart(CONST CHAR8 *Tag) {
  if (!AtLineStart) {
    ConsoleChar('\n');
  }
  ConsoleText(Tag);
}

void ConsoleLineEnd() { ConsoleChar('\n'); }

void Fault(CONST CHAR8 *What) {
  ConsoleLineStart("FAULT ");
  ConsoleText(What);
  ConsoleLineEnd();
  ExitQemu(EXIT_FAULT);
}

void ExitQemu(UINT8 Code) {
  Out8(DEBUG_EXIT_PORT, Code);
  // Without the exit device the run ends at the runner's time-out.
  zulx86::HaltForever();
}

void DebugPortBootBanner(UINT64 Boot) {
  // A debug-tap message may have left its line open.
  DebugPortText("\nZULIMAGE boot=");
  CHAR8 Digits[21];
  UINTN Length = 0;
  do {
    Digits[Length++] = static_cast<CHAR8>('0' + Boot % 10);
    Boot /= 10;
  } while (Boot != 0);
  CHAR8 Text[22];
  for (UINTN Index = 0; Index < Length; Index++) {
    Text[Index] = Digits[Length - 1 - Index];
  }
  Text[Length] = '\n';
  Text[Length + 1] = 0;
  DebugPortText(Text);
}

}  // namespace zulimage
