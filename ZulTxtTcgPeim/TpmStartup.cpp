// Startup sequencing on boot-mode notification: probe the TPM with a PCR
// read, send Startup in the form the boot mode selects if the probe fails,
// and announce the result with the Skip TPM Startup PPI. TPM 2.0 first,
// TPM 1.2 only when the TPM 2.0 sequence fails.
#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommand.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"

// Decides whether the TPM still has to be started and starts it, driven by one callback that the
// entry point registers for the master boot mode PPI. Two constant tables, one per TPM family,
// feed a single shared routine, so both families follow the same steps and differ only in command
// bytes and log text. Within a sequence the boot mode is read before the TPM is touched, and the
// PPI is installed only after a probe or a Startup has succeeded. Command images travel as bare
// pointers, so bytes 2 to 5 of each must equal its array length.
const UINT8 Tpm12PcrReadCommand[14] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00,
                                       0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00};
const UINT8 Tpm12StartupClearCommand[12] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C,
                                            0x00, 0x00, 0x00, 0x99, 0x00, 0x01};
const UINT8 Tpm12StartupStateCommand[12] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C,
                                            0x00, 0x00, 0x00, 0x99, 0x00, 0x02};
// Size 0x1A is 26 bytes. The selection list has two entries, SHA-1 (0x0004) and SHA-256 (0x000B),
// each with a three-byte bitmap 01 00 00 that picks PCR 0.
const UINT8 Tpm20PcrReadCommand[26] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x01,
                                       0x7E, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x03, 0x01,
                                       0x00, 0x00, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};
const UINT8 Tpm20StartupClearCommand[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                            0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
const UINT8 Tpm20StartupStateCommand[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                            0x00, 0x00, 0x01, 0x44, 0x00, 0x01};

namespace {

// What differs between the TPM 2.0 and the TPM 1.2 sequence.
// The line numbers in the messages (122, 167, 176, 199, 241, 250) and the
// spelling "devic" are this system's own log lines, kept as they are: the
// tools, the tests and the logs read on real platforms match them. Do not
// renumber them or correct the spelling.
struct STARTUP_SEQUENCE {
  CONST UINT8 *ProbeCommand;
  CONST CHAR8 *ProbeMessage;
  // Fills the single %d in ProbeMessage; StartupLine and InstallLine serve their own messages the
  // same way.
  UINT32 ProbeLine;
  CONST UINT8 *StartupClearCommand;
  CONST UINT8 *StartupStateCommand;
  CONST CHAR8 *StartupMessage;
  UINT32 StartupLine;
  UINT32 InstallLine;
};

constexpr CHAR8 InstallFailedMessage[] = "[ZulTxtTcgPeim][%d] Failed to install Skip TPM Startup\n";

constexpr STARTUP_SEQUENCE Tpm20Sequence = {
    Tpm20PcrReadCommand,
    "[%d]: The TPM20 device did not execute Startup.\n",
    122,
    Tpm20StartupClearCommand,
    Tpm20StartupStateCommand,
    "[%d]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\n",
    167,
    176};

constexpr STARTUP_SEQUENCE Tpm12Sequence = {
    Tpm12PcrReadCommand,
    "[%d]: The TPM12 devic did not execute Startup.\n",
    199,
    Tpm12StartupClearCommand,
    Tpm12StartupStateCommand,
    "[%d]: Tpm12 might have already startup or TPM is 2.0 device \n",
    241,
    250};

// Any error counts as not started, whether the transport failed or the TPM answered with a
// non-zero code. A TPM 2.0 reply of 0x100, for example, comes back as 0x8000000000000100, which
// EFI_ERROR accepts as an error.
BOOLEAN NeedsStartup(CONST STARTUP_SEQUENCE *Sequence) {
  if (!EFI_ERROR(TpmSubmitCommand(Sequence->ProbeCommand))) {
    return FALSE;
  }
  DebugLog(DBG_ERROR, Sequence->ProbeMessage, Sequence->ProbeLine);
  return TRUE;
}

EFI_STATUS InstallSkipTpmStartup(EFI_PEI_SERVICES **PeiServices) {
  CONST EFI_PEI_SERVICES **Services = const_cast<CONST EFI_PEI_SERVICES **>(PeiServices);
  return (*Services)->InstallPpi(Services, &SkipTpmStartupPpiDescriptor);
}

EFI_STATUS RunStartupSequence(EFI_PEI_SERVICES **PeiServices, CONST STARTUP_SEQUENCE *Sequence) {
  CONST EFI_PEI_SERVICES **Services = const_cast<CONST EFI_PEI_SERVICES **>(PeiServices);
  EFI_BOOT_MODE BootMode = 0;
  if (EFI_ERROR((*Services)->GetBootMode(Services, &BootMode))) {
    return EFI_PROTOCOL_ERROR;
  }
  if (!NeedsStartup(Sequence)) {
    // The TPM already accepts commands: announce it, whatever the install says.
    InstallSkipTpmStartup(PeiServices);
    // Success here also keeps the callback from going on to the TPM 1.2 commands.
    return EFI_SUCCESS;
  }
  // Only S3 resume selects the state form; every other boot mode gets clear. For TPM 2.0 the image
  // then ends in 00 01 instead of 00 00, for TPM 1.2 in 00 02 instead of 00 01.
  CONST UINT8 *Startup = (BootMode == BOOT_ON_S3_RESUME) ? Sequence->StartupStateCommand
                                                         : Sequence->StartupClearCommand;
  if (EFI_ERROR(TpmSubmitCommand(Startup))) {
    DebugLog(DBG_ERROR, Sequence->StartupMessage, Sequence->StartupLine);
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(InstallSkipTpmStartup(PeiServices))) {
    DebugLog(DBG_ERROR, InstallFailedMessage, Sequence->InstallLine);
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Each call performs a real command exchange with the TPM and logs when the probe fails.
BOOLEAN Tpm20NeedsStartup(VOID) { return NeedsStartup(&Tpm20Sequence); }
BOOLEAN Tpm12NeedsStartup(VOID) { return NeedsStartup(&Tpm12Sequence); }

EFI_STATUS RunTpm20Startup(EFI_PEI_SERVICES **PeiServices) {
  return RunStartupSequence(PeiServices, &Tpm20Sequence);
}

EFI_STATUS RunTpm12Startup(EFI_PEI_SERVICES **PeiServices) {
  return RunStartupSequence(PeiServices, &Tpm12Sequence);
}

// The PI descriptors carry non-const pointers; the Foundation only reads them.
const EFI_PEI_NOTIFY_DESCRIPTOR MasterBootModeNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gEfiPeiMasterBootModePpiGuid), OnMasterBootModeInstalled};

EFI_STATUS EFIAPI OnMasterBootModeInstalled(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                            VOID *Ppi) {
  (void)NotifyDescriptor;
  (void)Ppi;
  // An error from any step of the first sequence leads to the second, whose own result is not
  // passed on.
  if (EFI_ERROR(RunTpm20Startup(PeiServices))) {
    RunTpm12Startup(PeiServices);
  }
  return EFI_SUCCESS;
}
