// The GUIDs and the PPI descriptor this module hands to the PEI Foundation.
// All of them are constant: the module runs in place from flash.
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"

const EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
const EFI_GUID gEfiPeiMasterBootModePpiGuid = {
    0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
const EFI_GUID SkipTpmStartupPpiGuid = {
    0x6EE1B483, 0xA9B8, 0x4EAF, {0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B}};
const EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const EFI_GUID CpuSetupVariableGuid = {
    0x75E3088B, 0x88BB, 0x490F, {0xAA, 0x29, 0xFA, 0xA8, 0x32, 0x44, 0xE8, 0xE3}};

// The PI descriptors carry non-const pointers; the Foundation only reads them.
// The PPI has no interface: its presence is the message.
const EFI_PEI_PPI_DESCRIPTOR SkipTpmStartupPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&SkipTpmStartupPpiGuid), NULL};
