#include "sim/scenario/BootReport.h"

#include <cstdio>

#include "facts/PlatformFacts.h"
#include "sim/Names.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

constexpr Named<EFI_STATUS> kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", ""},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", ""},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", ""},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", ""},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", ""},
    {EFI_NOT_READY, "EFI_NOT_READY", ""},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", ""},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", ""},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", ""},
    {EFI_TIMEOUT, "EFI_TIMEOUT", ""},
    {EFI_ABORTED, "EFI_ABORTED", ""},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", ""},
};
constexpr NameTable<EFI_STATUS> kStatusNames(kStatuses);

}  // namespace

std::string EfiStatusName(EFI_STATUS status) {
  std::string_view name = kStatusNames.Name(status);
  if (!name.empty()) {
    return std::string(name);
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%s 0x%llx", EFI_ERROR(status) ? "error" : "status",
                static_cast<unsigned long long>(status & ~EFI_MAX_BIT));
  return text;
}

std::string StartupFormOf(const std::vector<uint8_t> &command) {
  if (command.size() < tpm::kHeaderSize + 2) {
    return "";
  }
  const uint32_t code = TpmCode(command);
  const uint16_t argument =
      static_cast<uint16_t>(command[tpm::kHeaderSize] << 8 | command[tpm::kHeaderSize + 1]);
  if (code == tpm::kTpm20CcStartup) {
    return argument == tpm::kTpm20SuClear ? "CLEAR" : argument == tpm::kTpm20SuState ? "STATE" : "?";
  }
  if (code == tpm::kTpm12OrdStartup) {
    return argument == tpm::kTpm12StClear ? "CLEAR" : argument == tpm::kTpm12StState ? "STATE" : "?";
  }
  return "";
}

}  // namespace zulsim
