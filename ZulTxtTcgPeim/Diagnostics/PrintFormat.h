// The print formatting engine: a format string and 64-bit argument slots in,
// text in a caller's buffer out, never past the capacity given.
#ifndef ZUL_DIAGNOSTICS_PRINTFORMAT_H_
#define ZUL_DIAGNOSTICS_PRINTFORMAT_H_

#include "ZulTxtTcgPeim/Platform/Primitives.h"

// The argument list: every argument occupies one 64-bit slot, consumed front
// to back, one per conversion that takes an argument and one per "*". A format
// that asks for more arguments than were passed reads 0 for each missing one
// (so a missing string, GUID or time prints as its null text); nothing past
// the last slot is ever read. The engine's own sub-formats take their Count
// arguments from the fields of a record instead: Fields[i] is the i-th
// field's offset in Record times 16 plus its size in bytes (little-endian).
struct FORMAT_ARGUMENTS {
  CONST UINT64 *Slots;
  UINTN Count;
  UINTN Next;
  CONST UINT8 *Record = NULL;
  CONST UINT8 *Fields = NULL;
};

// Conversions into a slot: integers are widened as C would promote them
// (signed values sign-extended), addresses become their 64-bit value.
constexpr UINT64 FormatSlot(UINT64 Value) { return Value; }
constexpr UINT64 FormatSlot(INT64 Value) { return (UINT64)Value; }
constexpr UINT64 FormatSlot(UINT32 Value) { return Value; }
constexpr UINT64 FormatSlot(INT32 Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(UINT16 Value) { return Value; }
constexpr UINT64 FormatSlot(INT16 Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(UINT8 Value) { return Value; }
constexpr UINT64 FormatSlot(INT8 Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(CHAR8 Value) { return (UINT64)(INT64)Value; }
constexpr UINT64 FormatSlot(CHAR16 Value) { return Value; }
constexpr UINT64 FormatSlot(unsigned long Value) { return Value; }
constexpr UINT64 FormatSlot(long Value) { return (UINT64)Value; }
inline UINT64 FormatSlot(CONST VOID *Pointer) { return AddressOf(Pointer); }

// "%r" takes a status in its 64-bit form on every build: the error bit as
// bit 63, the code in the low bits. That is an x64 status as it is; an IA32
// status (error bit 31) is widened, so that both builds print the same text.
constexpr UINT64 FORMAT_STATUS_ERROR_BIT = 0x8000000000000000ULL;
constexpr UINT64 StatusSlot(EFI_STATUS Status) {
  return (Status & EFI_MAX_BIT) != 0 ? FORMAT_STATUS_ERROR_BIT | (Status & ~EFI_MAX_BIT)
                                     : (UINT64)Status;
}
constexpr UINT64 FormatSlot(decltype(nullptr)) { return 0; }

// Largest capacity and longest format the engine accepts.
constexpr UINT64 FORMAT_MAX_CHARACTERS = 1000000;

// Returns the number of characters written before the terminating NUL; 0 and
// nothing written for a null format or buffer, a capacity of 0 or above
// 1,000,000, or a format longer than 1,000,000 characters.
UINT64 FormatToBuffer(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                      FORMAT_ARGUMENTS *Arguments);

template <typename... ARGS>
UINT64 FormatToBufferVariadic(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                              ARGS... Args) {
  // One slot per argument; an array needs one even when there is none.
  CONST UINT64 Slots[sizeof...(ARGS) > 0 ? sizeof...(ARGS) : 1] = {FormatSlot(Args)...};
  FORMAT_ARGUMENTS List = {Slots, sizeof...(ARGS), 0};
  return FormatToBuffer(Buffer, BufferSize, Format, &List);
}

constexpr UINT64 ASCII_BUFFER_CAPACITY = 255;

// Formats into a buffer of at least 255 bytes: at most 254 characters and the NUL.
UINT64 FormatToAsciiBuffer(CHAR8 *Buffer, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments);

#endif  // ZUL_DIAGNOSTICS_PRINTFORMAT_H_
