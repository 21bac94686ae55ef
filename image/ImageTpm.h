// The image's own way to the TPM, independent of the module: one command in,
// one response out over the locality-0 window at 0xFED40000, FIFO or CRB as
// the interface identifier says. The image uses it to see, before and after
// the module ran, whether the TPM accepts commands.
#ifndef ZUL_IMAGE_IMAGETPM_H_
#define ZUL_IMAGE_IMAGETPM_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

enum class TpmInterface { None, Fifo, Crb };

struct TPM_WINDOW {
  UINT8 Access;        // 8 bits at offset 0
  UINT32 InterfaceId;  // 32 bits at offset 0x30
  TpmInterface Interface;
};
TPM_WINDOW ReadTpmWindow();
CONST CHAR8 *InterfaceName(TpmInterface Interface);

constexpr UINT32 TPM_RESPONSE_CAPACITY = 1024;

struct TPM_EXCHANGE {
  CONST CHAR8 *Error;  // NULL when a whole response came back
  UINT32 Size;         // bytes in Response
  UINT8 Response[TPM_RESPONSE_CAPACITY];
  UINT16 Tag() const;
  UINT32 Code() const;
};

// Carries one command; Exchange->Error names the step that failed.
void TpmExchange(CONST TPM_WINDOW &Window, CONST UINT8 *Command, UINT32 Size,
                 TPM_EXCHANGE *Exchange);

enum class TpmFamily { Unknown, Tpm12, Tpm20 };
CONST CHAR8 *FamilyName(TpmFamily Family);

// PCR 0 read as the TPM's own family speaks it: TPM2_PCR_Read (SHA-256 bank)
// first, and TPM_PcrRead when the answer comes in TPM 1.2 form.
struct TPM_PROBE {
  bool Present;        // the access register answered (not 0x00 or 0xFF)
  CONST CHAR8 *Error;  // transport failure, or NULL
  TpmFamily Family;
  UINT32 ResponseCode;
  bool HaveDigest;
  UINT8 Digest[4];  // first bytes of PCR 0
};
TPM_PROBE ProbeTpm(CONST TPM_WINDOW &Window);

// S3 preparation: extend PCR 0 with a marker (so that a later read shows
// whether the PCRs were restored), then save the TPM state for the resume.
UINT32 ExtendPcr0Marker(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error);
UINT32 SaveTpmState(CONST TPM_WINDOW &Window, TpmFamily Family, CONST CHAR8 **Error);

}  // namespace zulimage

#endif  // ZUL_IMAGE_IMAGETPM_H_
