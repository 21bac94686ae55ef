/*
 * Stateless conversions between raw values and the text the reports show. Numbers are formatted by
 * snprintf into fixed local buffers and returned as strings.
 */
#include "tools/zulsim/Units.h"

#include <cstdio>

#include "sim/scenario/BootReport.h"

namespace zulsim::tool {

double Us(uint64_t ps) { return static_cast<double>(ps) / 1e6; }

std::string Duration(uint64_t ps) {
  char text[48];
  const double value = static_cast<double>(ps);
  // The unit is chosen before rounding, and nanoseconds have no decimals: 6'167'000 ps gives
  // "6.167 us", while 400 ps gives "0 ns".
  if (ps < 1'000'000) {
    std::snprintf(text, sizeof(text), "%.0f ns", value / 1e3);
  } else if (ps < 1'000'000'000) {
    std::snprintf(text, sizeof(text), "%.3f us", value / 1e6);
  } else if (ps < 1'000'000'000'000) {
    std::snprintf(text, sizeof(text), "%.3f ms", value / 1e9);
  } else {
    std::snprintf(text, sizeof(text), "%.3f s", value / 1e12);
  }
  return text;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Bytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Room for a blank, two digits and the terminating null.
    char piece[4];
    std::snprintf(piece, sizeof(piece), "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += piece;
  }
  return text;
}

std::optional<std::vector<uint8_t>> ParseBytes(const std::string &text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // N pairs take 3N - 1 characters, so "0A FF" has 5 and (5 + 1) % 3 is 0. This check also keeps
  // text[i + 1] in range below. Empty text passes and yields an empty vector, not nullopt.
  if (!text.empty() && (text.size() + 1) % 3 != 0) {
    return std::nullopt;  // pairs with one blank between each two
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The blank is checked only between pairs, as the last pair has none after it. Lower-case
    // digits are refused, since Bytes writes upper case.
    if ((i + 2 < text.size() && text[i + 2] != ' ') || digit(text[i]) < 0 ||
        digit(text[i + 1]) < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return bytes;
}

std::string Printable(const std::string &text) {
  std::string out;
  for (char c : text) {
    // Drops each CR, even one with no LF after it.
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StatusText(EFI_STATUS status) {
  return zulsim::EfiStatusName(status) + " (" + Hex(status) + ")";
}

}  // namespace zulsim::tool
