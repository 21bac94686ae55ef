// The facts the simulator hands to the module or compares with what it did,
// in the module's UEFI types; the module's tests know them by these names.
#ifndef ZULSIM_FACTSASEFI_H_
#define ZULSIM_FACTSASEFI_H_

#include <cstddef>
#include <cstdint>

#include "ZulTxtTcgPeim/Platform/Uefi.h"
#include "facts/PlatformFacts.h"

namespace zulsim {

using zulfacts::kTpmWindowBase;
using zulfacts::kTpmWindowSize;
inline constexpr uint64_t kPttStatusAddress = zulfacts::ptt::kStatusAddress;

constexpr EFI_GUID EfiGuid(const zulfacts::Guid &guid) { return zulfacts::GuidAs<EFI_GUID>(guid); }
inline constexpr EFI_GUID kSetupGuid = EfiGuid(zulfacts::guids::kSetupVariable);
inline constexpr EFI_GUID kCpuSetupGuid = EfiGuid(zulfacts::guids::kCpuSetupVariable);
inline constexpr EFI_GUID kSkipTpmStartupGuid = EfiGuid(zulfacts::guids::kSkipTpmStartupPpi);
inline constexpr EFI_GUID kMasterBootModeGuid = EfiGuid(zulfacts::guids::kMasterBootModePpi);
inline constexpr EFI_GUID kReadOnlyVariable2Guid =
    EfiGuid(zulfacts::guids::kReadOnlyVariable2Ppi);
inline constexpr size_t kSetupSize = zulfacts::variables::kSetupSize;
inline constexpr size_t kCpuSetupSize = zulfacts::variables::kCpuSetupSize;

}  // namespace zulsim

#endif  // ZULSIM_FACTSASEFI_H_
