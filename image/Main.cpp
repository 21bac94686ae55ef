// The image's main: one boot of the platform around the shipped module.
//
// Each boot: read the scenario, tell an S3 resume from other boots, set up the
// Foundation ("Setup" and "CpuSetup" from the scenario, services pointer below
// the IDT base), look at the TPM with the image's own PCR read, dispatch the
// PEIMs of the ROM's firmware volume in place (the shipped ZulTxtTcgPeim.ffs,
// rebased to its flash address), install the master boot mode PPI, look at the
// TPM again, and report one RESULT line on COM1. Multi-boot scenarios then save
// the TPM state and suspend to S3, or reset, and the next boot reports its own
// line.
#include "facts/PlatformFacts.h"
#include "foundation/PeiFoundation.h"
#include "foundation/VolumeDispatch.h"
#include "image/Chipset.h"
#include "image/Console.h"
#include "image/Exceptions.h"
#include "image/ImageTpm.h"
#include "image/Io.h"
#include "image/Scenario.h"

namespace zulimage {

namespace {

// Which build of the module the ROM's volume carries: the debug tap's writes
// the module's messages to the debug port.
constexpr CHAR8 ImageDebugTapState[] = ZUL_IMAGE_DEBUG_TAP_STATE;

// The ROM's firmware volume, at the flash address the build rebased it for
// (Image.ld places it, image/Volume.cpp holds it). Above 2 GiB: reached by its
// full address, not through a symbol of the small code model.
constexpr UINT64 ImageVolumeBase = ZUL_IMAGE_FV_BASE;
constexpr UINTN ImageVolumeSize = ZUL_IMAGE_FV_SIZE;

// The platform's variables and the PPIs the image looks for, from the facts
// header, not taken from the module.
constexpr EFI_GUID SetupGuid = zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kSetupVariable);
constexpr EFI_GUID CpuSetupGuid = zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kCpuSetupVariable);
constexpr EFI_GUID SkipTpmStartupGuid =
    zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kSkipTpmStartupPpi);
constexpr EFI_GUID MasterBootModeGuid =
    zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kMasterBootModePpi);
// The module's firmware file.
constexpr EFI_GUID ModuleFileGuid = zulfacts::GuidAs<EFI_GUID>(zulfacts::guids::kModuleFile);

constexpr UINTN SETUP_SIZE = zulfacts::variables::kSetupSize;
constexpr UINTN SETUP_ACTIVATION = zulfacts::variables::kSetupActivationOffset;
constexpr UINTN CPU_SETUP_SIZE = zulfacts::variables::kCpuSetupSize;
constexpr UINTN CPU_SETUP_WAIT_BYPASS = zulfacts::variables::kCpuSetupWaitBypassOffset;

PEI_FOUNDATION Foundation;
PEI_VOLUME_DISPATCH Dispatched;
UINT8 SetupData[SETUP_SIZE];
UINT8 CpuSetupData[CPU_SETUP_SIZE];

struct SCENARIO {
  UINT8 Flow;
  UINT8 Activation;
  UINT8 WaitBypass;
  UINT8 Recorder;
  UINT32 BootMode;
  UINT32 ResumeBootMode;
};

SCENARIO ReadScenario() {
  SCENARIO Scenario;
  Scenario.Flow = ImageScenario.Flow;
  Scenario.Activation = ImageScenario.SetupActivation;
  Scenario.WaitBypass = ImageScenario.CpuSetupWaitBypass;
  Scenario.Recorder = ImageScenario.Recorder;
  Scenario.BootMode = ImageScenario.BootMode;
  Scenario.ResumeBootMode = ImageScenario.ResumeBootMode;
  return Scenario;
}

CONST CHAR8 *FlowName(UINT8 Flow) {
  switch (Flow) {
    case FlowCold:
      return "cold";
    case FlowS3:
      return "s3";
    case FlowWarm:
      return "warm";
  }
  return "unknown";
}

UINT8 BootsOf(UINT8 Flow) { return (Flow == FlowS3 || Flow == FlowWarm) ? 2 : 1; }

CONST CHAR8 *YesNo(bool Value) { return Value ? "yes" : "no"; }

void FieldProbeCode(CONST CHAR8 *Key, CONST TPM_PROBE &Probe) {
  if (!Probe.Present) {
    ConsoleField(Key, "none");
  } else if (Probe.Error != NULL) {
    ConsoleChar(' ');
    ConsoleText(Key);
    ConsoleText("=err:");
    ConsoleText(Probe.Error);
  } else {
    ConsoleFieldHex(Key, Probe.ResponseCode, 8);
  }
}

void FieldDigest(CONST CHAR8 *Key, CONST TPM_PROBE &Probe) {
  if (!Probe.HaveDigest) {
    ConsoleField(Key, "none");
    return;
  }
  ConsoleChar(' ');
  ConsoleText(Key);
  ConsoleChar('=');
  for (UINTN Index = 0; Index < 4; Index++) {
    ConsoleHex(Probe.Digest[Index], 2);
  }
}

bool MasterBootModeNotifyRegistered() {
  for (UINTN Index = 0; Index < Foundation.NotifyCount; Index++) {
    CONST EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Foundation.Notifies[Index].Descriptor;
    if (Notify != NULL && Notify->Guid != NULL && GuidEquals(*Notify->Guid, MasterBootModeGuid)) {
      return true;
    }
  }
  return false;
}

// The module-entry recorder's CMOS cells in the upper bank: its flag and
// history count, rows 0 and 1 (columns 0-8) and the auxiliary bytes it clears
// on an entry record. The image seeds them as an earlier boot's recorder could
// have left them; the shipped module's own messages announce no module entry,
// so its boot must leave every cell as seeded.
// Recorder cells: row 0 (current) and row 1 (oldest history), columns 0-8.
constexpr const UINT8 (&RecorderRow0)[9] = zulfacts::cmos::kRecorderCells[0];
constexpr const UINT8 (&RecorderRow1)[9] = zulfacts::cmos::kRecorderCells[1];
constexpr UINT8 RecorderAuxiliary[17] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                                         0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0x90, 0x91};
constexpr UINT8 CMOS_RECORDER_FLAG = zulfacts::cmos::kRecorderInitialised;
constexpr UINT8 CMOS_RECORDER_COUNT = zulfacts::cmos::kRecorderHistoryCount;
constexpr UINT8 RECORDER_SEED_FLAG = 0x01;
constexpr UINT8 RECORDER_SEED_COUNT = 0x02;
constexpr UINT8 RECORDER_SEED_AUXILIARY = 0x5A;

// Row cells are seeded with their own index plus 0x10: A0 holds B0, AF holds BF.
constexpr UINT8 RecorderSeed(UINT8 Cell) { return static_cast<UINT8>(Cell + 0x10); }

void SeedRecorder() {
  UpperCmosWrite(CMOS_RECORDER_FLAG, RECORDER_SEED_FLAG);
  UpperCmosWrite(CMOS_RECORDER_COUNT, RECORDER_SEED_COUNT);
  for (UINTN Column = 0; Column < 9; Column++) {
    UpperCmosWrite(RecorderRow0[Column], RecorderSeed(RecorderRow0[Column]));
    UpperCmosWrite(RecorderRow1[Column], RecorderSeed(RecorderRow1[Column]));
  }
  for (UINT8 Cell : RecorderAuxiliary) {
    UpperCmosWrite(Cell, RECORDER_SEED_AUXILIARY);
  }
}

void FieldCmosRow(CONST CHAR8 *Key, CONST UINT8 (&Cells)[9]) {
  ConsoleChar(' ');
  ConsoleText(Key);
  ConsoleChar('=');
  for (UINT8 Cell : Cells) {
    ConsoleHex(UpperCmosRead(Cell), 2);
  }
}

void PrintRecorderState() {
  ConsoleLineStart("RECORDER");
  ConsoleField("step", "module");
  ConsoleFieldHex("flag", UpperCmosRead(CMOS_RECORDER_FLAG), 2);
  ConsoleFieldHex("count", UpperCmosRead(CMOS_RECORDER_COUNT), 2);
  FieldCmosRow("row0", RecorderRow0);
  FieldCmosRow("row1", RecorderRow1);
  bool Kept = true;
  for (UINT8 Cell : RecorderAuxiliary) {
    Kept = Kept && UpperCmosRead(Cell) == RECORDER_SEED_AUXILIARY;
  }
  ConsoleField("aux", Kept ? "seeded" : "changed");
  ConsoleLineEnd();
}

void FieldDispatch(CONST PEI_DISPATCH_RECORD *Record) {
  if (Record == NULL) {
    ConsoleField("peim", "absent");
  } else if (Record->Dispatched) {
    ConsoleField("peim", "dispatched");
  } else {
    ConsoleFieldHex("peim", Record->Status, 16);
  }
}

struct BOOT_OUTCOME {
  TPM_WINDOW Window;
  TPM_PROBE After;
};

BOOT_OUTCOME RunModuleBoot(CONST SCENARIO &Scenario, UINT8 Boot, bool S3Resume,
                           EFI_BOOT_MODE BootMode) {
  BOOT_OUTCOME Outcome;
  TPM_WINDOW Window = ReadTpmWindow();
  TPM_PROBE Before = ProbeTpm(Window);

  PeiFoundationInitialize(&Foundation, BootMode);
  SetupData[SETUP_ACTIVATION] = Scenario.Activation;
  CpuSetupData[CPU_SETUP_WAIT_BYPASS] = Scenario.WaitBypass;
  if (EFI_ERROR(PeiFoundationSetVariable(&Foundation, zulfacts::variables::kSetupName,
                                         &SetupGuid, SetupData, SETUP_SIZE)) ||
      EFI_ERROR(PeiFoundationSetVariable(&Foundation, zulfacts::variables::kCpuSetupName,
                                         &CpuSetupGuid, CpuSetupData, CPU_SETUP_SIZE))) {
    Fault("the Foundation refused the variables");
  }
  LoadImageIdt(reinterpret_cast<UINT64>(PeiFoundationServices(&Foundation)));

  EFI_STATUS Volume = PeiFoundationDispatchVolume(
      &Foundation, reinterpret_cast<CONST VOID *>(ImageVolumeBase), ImageVolumeSize, &Dispatched);
  if (EFI_ERROR(Volume)) {
    Fault("the Foundation refused the ROM's firmware volume");
  }
  CONST PEI_DISPATCH_RECORD *Module = PeiDispatchRecordOf(&Dispatched, &ModuleFileGuid);
  EFI_STATUS Entry = (Module != NULL && Module->Dispatched) ? Module->Status : EFI_NOT_STARTED;
  bool Notify = MasterBootModeNotifyRegistered();
  EFI_STATUS Install = PeiFoundationInstallMasterBootMode(&Foundation, BootMode);
  bool Ppi = PeiFoundationFindPpi(&Foundation, &SkipTpmStartupGuid) != NULL;

  Outcome.Window = ReadTpmWindow();
  Outcome.After = ProbeTpm(Outcome.Window);
  CONST TPM_PROBE &After = Outcome.After;

  ConsoleLineStart("RESULT");
  ConsoleFieldDecimal("boot", Boot);
  ConsoleField("s3", YesNo(S3Resume));
  ConsoleFieldHex("bootmode", BootMode, 2);
  ConsoleFieldHex("access", Window.Access, 2);
  ConsoleFieldHex("intf", Window.InterfaceId, 8);
  ConsoleField("iface", InterfaceName(Window.Interface));
  FieldProbeCode("before", Before);
  FieldDispatch(Module);
  ConsoleFieldHex("entry", Entry, 16);
  ConsoleField("notify", YesNo(Notify));
  ConsoleFieldHex("install", Install, 16);
  ConsoleField("ppi", YesNo(Ppi));
  ConsoleField("family", FamilyName(After.Family));
  FieldProbeCode("after", After);
  ConsoleField("tpm_accepts",
               YesNo(After.Present && After.Error == NULL && After.ResponseCode == 0));
  FieldDigest("pcr0", After);
  ConsoleLineEnd();
  return Outcome;
}

[[noreturn]] void SaveStateAndSuspend(CONST BOOT_OUTCOME &Outcome) {
  CONST CHAR8 *MarkError = NULL;
  CONST CHAR8 *SaveError = NULL;
  UINT32 Mark = ExtendPcr0Marker(Outcome.Window, Outcome.After.Family, &MarkError);
  TPM_PROBE Marked = ProbeTpm(Outcome.Window);
  UINT32 Save = SaveTpmState(Outcome.Window, Outcome.After.Family, &SaveError);
  ConsoleLineStart("S3PREP");
  if (MarkError != NULL) {
    ConsoleField("mark", MarkError);
  } else {
    ConsoleFieldHex("mark", Mark, 8);
  }
  FieldDigest("pcr0", Marked);
  if (SaveError != NULL) {
    ConsoleField("save", SaveError);
  } else {
    ConsoleFieldHex("save", Save, 8);
  }
  ConsoleLineEnd();
  ConsoleLineStart("S3ENTER");
  ConsoleLineEnd();
  SuspendToS3();
  Fault("the machine did not suspend to S3");
}

}  // namespace
}  // namespace zulimage

extern "C" [[noreturn]] void ImageMain() {
  using namespace zulimage;
  ConsoleInit();
  LoadImageIdt(0);  // faults are reported from here on

  SCENARIO Scenario = ReadScenario();
  bool S3Resume = LowerCmosRead(CMOS_SHUTDOWN_STATUS) == CMOS_SHUTDOWN_S3_RESUME;
  LowerCmosWrite(CMOS_SHUTDOWN_STATUS, 0);
  if (!UpperCmosPresent()) {
    Fault("no upper CMOS bank (QEMU: -device mc146818rtc,iobase=0x72)");
  }
  UINT8 Boot = static_cast<UINT8>(UpperCmosRead(CMOS_IMAGE_BOOT_COUNT) + 1);
  UpperCmosWrite(CMOS_IMAGE_BOOT_COUNT, Boot);

  ConsoleLineStart("ZULIMAGE");
  ConsoleFieldDecimal("boot", Boot);
  ConsoleField("s3", YesNo(S3Resume));
  ConsoleField("flow", FlowName(Scenario.Flow));
  ConsoleField("tap", ImageDebugTapState);
  ConsoleLineEnd();
  DebugPortBootBanner(Boot);
  if (Boot > BootsOf(Scenario.Flow)) {
    Fault("unexpected reboot");
  }
  if (S3Resume) {
    AfterS3Resume();
  }

  EFI_BOOT_MODE BootMode = S3Resume ? Scenario.ResumeBootMode : Scenario.BootMode;
  if (Scenario.Recorder != 0 && Boot == 1) {
    SeedRecorder();
  }
  BOOT_OUTCOME Outcome = RunModuleBoot(Scenario, Boot, S3Resume, BootMode);
  if (Scenario.Recorder != 0 && Boot == 1) {
    PrintRecorderState();
  }

  if (Boot == 1 && Scenario.Flow == FlowS3) {
    SaveStateAndSuspend(Outcome);
  }
  if (Boot == 1 && Scenario.Flow == FlowWarm) {
    ConsoleLineStart("WARMRESET");
    ConsoleLineEnd();
    WarmReset();
    Fault("the machine did not reset");
  }
  ConsoleLineStart("DONE");
  ConsoleLineEnd();
  ExitQemu(EXIT_DONE);
}
