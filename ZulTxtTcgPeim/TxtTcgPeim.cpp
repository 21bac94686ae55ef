// Module entry and activation gate.
#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommand.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"

namespace {

constexpr CHAR16 SetupVariableName[] = u"Setup";
constexpr CHAR16 CpuSetupVariableName[] = u"CpuSetup";

// Out of line: the entry point's frame holds both variable buffers, and the
// message's argument list needs no room there.
__attribute__((noinline)) VOID ReportNoTpm(VOID) {
  DebugLog(DBG_INFO, "[%d] No TPM Device Detected\n ", 346);
}

}  // namespace

BOOLEAN WaitForTpmAccessValid(VOID) {
  UINT8 Last = 0;
  for (UINTN Pass = 0; Pass < TPM_ACCESS_VALID_PASSES; Pass++) {
    Last = RegRead8(TPM_ACCESS_0);
    if (TpmAccessShowsNoTpm(Last)) {
      return FALSE;  // the TPM went away
    }
    if ((Last & TPM_ACCESS_VALID) != 0) {
      break;
    }
    StallMicroseconds(TPM_ACCESS_VALID_STALL_US);
  }
  if ((Last & TPM_ACCESS_VALID) != 0) {
    // A set establishment bit means a measured launch already happened.
    return ((Last & TPM_ACCESS_ESTABLISHMENT) == 0) ? TRUE : FALSE;
  }
  DebugLog(DBG_ERROR, "TPM Valid Status is not set!! TPM.ACCESS=%x\n", Last);
  return FALSE;
}

extern "C" EFI_STATUS EFIAPI TxtTcgPeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                 CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  VOID *Interface = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, &Interface);
  if (EFI_ERROR(Status) || Interface == NULL) {
    return EFI_SUCCESS;
  }
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi =
      static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Interface);

  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINT8 CpuSetup[CPU_SETUP_VARIABLE_SIZE];
  UINTN DataSize = sizeof(Setup);
  Status = VariablePpi->GetVariable(VariablePpi, SetupVariableName, &SetupVariableGuid, NULL,
                                    &DataSize, Setup);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  UINTN SetupSize = DataSize;

  DataSize = sizeof(CpuSetup);
  Status = VariablePpi->GetVariable(VariablePpi, CpuSetupVariableName, &CpuSetupVariableGuid,
                                    NULL, &DataSize, CpuSetup);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  UINTN CpuSetupSize = DataSize;

  // A variable too short to hold the byte tested decides nothing from the
  // buffer's stale contents: a short Setup keeps the module inactive, a short
  // CpuSetup leaves the wait in place.
  if (SetupSize <= SETUP_ACTIVATION_OFFSET || Setup[SETUP_ACTIVATION_OFFSET] == 0) {
    return EFI_SUCCESS;
  }

  if (EFI_ERROR(DetectTpmPresence())) {
    ReportNoTpm();
    return EFI_SUCCESS;
  }

  BOOLEAN WaitBypassed = (CpuSetupSize > CPU_SETUP_WAIT_BYPASS_OFFSET &&
                          CpuSetup[CPU_SETUP_WAIT_BYPASS_OFFSET] != 0)
                             ? TRUE
                             : FALSE;
  if (!WaitBypassed && !WaitForTpmAccessValid()) {
    return EFI_SUCCESS;
  }

  return (*PeiServices)->NotifyPpi(PeiServices, &MasterBootModeNotifyDescriptor);
}
