// Names of TPM 1.2 and TPM 2.0 commands and response codes, and one-line
// descriptions of command and response images, for traces and the zulsim tool.
#ifndef ZULSIM_TPMNAMES_H_
#define ZULSIM_TPMNAMES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/engines/TpmEngine.h"

namespace zulsim {

// The family a header tag belongs to; nullopt for a tag neither family uses.
std::optional<TpmFamily> CommandTagFamily(uint16_t tag);   // 0x00C1-0x00C3, 0x8001/0x8002
std::optional<TpmFamily> ResponseTagFamily(uint16_t tag);  // 0x00C4-0x00C6, 0x8001/0x8002

// "TPM2_PCR_Read", "TPM_ORD_PcrRead"; "TPM2_CC 0x1234" / "TPM_ORD 0x1234" when unknown.
std::string CommandName(TpmFamily family, uint32_t code);

// The name of a response code without its parameter, handle or session number:
// "TPM_RC_VALUE" for 0x1C4, "TPM_BAD_ORDINAL" for 0x0A; empty when unknown.
std::string ResponseCodeName(TpmFamily family, uint32_t code);

// "TPM_RC_INITIALIZE (0x100)", "TPM_RC_VALUE, parameter 1 (0x1C4)",
// "TPM_RC_AUTH_FAIL, session 1 (0x98E)", "unknown response code (0x7F)".
std::string DescribeResponseCode(TpmFamily family, uint32_t code);

// "TPM2_Startup(SU_CLEAR)", "TPM_ORD_Startup(ST_STATE)", "TPM2_PCR_Read"; notes a
// short image, an unknown tag and a size field that disagrees with the image.
std::string DescribeCommand(std::span<const uint8_t> command);

// "TPM_RC_INITIALIZE (0x100)", "TPM_SUCCESS (0x0)", with the same notes.
std::string DescribeResponse(std::span<const uint8_t> response);

}  // namespace zulsim

#endif  // ZULSIM_TPMNAMES_H_
