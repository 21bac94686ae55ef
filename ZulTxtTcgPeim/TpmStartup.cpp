// Startup sequencing on boot-mode notification.
#include "ZulTxtTcgPeim/ZulTxtTcgPeim.h"

EFI_STATUS EFIAPI OnMasterBootModeInstalled(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                            VOID *Ppi) {
  (void)PeiServices;
  (void)NotifyDescriptor;
  (void)Ppi;
  return EFI_SUCCESS;
}
