// How zulsim shows numbers, bytes, times and statuses.
#ifndef ZULSIM_TOOL_UNITS_H_
#define ZULSIM_TOOL_UNITS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulsim::tool {

// Picoseconds of virtual time as microseconds.
double Us(uint64_t ps);
// Picoseconds of virtual time in the unit that fits: "812 ns", "6.167 us",
// "6.440 ms", "4.595 s" (three decimals past ns).
std::string Duration(uint64_t ps);
std::string Hex(uint64_t value);
// Bytes as upper-case hexadecimal pairs separated by blanks.
std::string Bytes(const std::vector<uint8_t> &bytes);
// Text Bytes wrote, read back; nullopt for anything else.
std::optional<std::vector<uint8_t>> ParseBytes(const std::string &text);
// Debug text as one printable line: CR LF shown as \n.
std::string Printable(const std::string &text);
// "EFI_DEVICE_ERROR (0x8000000000000007)".
std::string StatusText(EFI_STATUS status);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_UNITS_H_
