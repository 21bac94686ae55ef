// The TPM's locality-0 register window (TCG PC Client Platform TPM Profile:
// FIFO and CRB register sets) and the chipset's PTT status register.
#ifndef ZUL_TPM_TPMREGISTERS_H_
#define ZUL_TPM_TPMREGISTERS_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

constexpr UINTN TPM_BASE_ADDRESS = 0xFED40000;
constexpr UINTN TPM_WINDOW_SIZE = 0x1000;

// Shared by both register sets.
constexpr UINTN TPM_ACCESS_0 = TPM_BASE_ADDRESS + 0x00;  // low byte of TPM_LOC_STATE_0 on CRB
constexpr UINTN TPM_INTERFACE_ID_0 = TPM_BASE_ADDRESS + 0x30;
constexpr UINT32 TPM_INTERFACE_ID_NONE = 0x00000000;
constexpr UINT32 TPM_INTERFACE_ID_ALL_ONES = 0xFFFFFFFF;
constexpr UINT32 TPM_INTERFACE_TYPE_MASK = 0x0000000F;
constexpr UINT32 TPM_INTERFACE_TYPE_FIFO = 0x0;
constexpr UINT32 TPM_INTERFACE_TYPE_CRB = 0x1;
constexpr UINT32 TPM_INTERFACE_CAP_CRB_IDLE_BYPASS = 1u << 9;
constexpr UINT32 TPM_INTERFACE_CAP_CRB = 1u << 14;

constexpr UINT8 TPM_ACCESS_ESTABLISHMENT = 0x01;  // tpmEstablishment
constexpr UINT8 TPM_ACCESS_REQUEST_USE = 0x02;
constexpr UINT8 TPM_ACCESS_ACTIVE_LOCALITY = 0x20;  // also the relinquish value
constexpr UINT8 TPM_ACCESS_VALID = 0x80;           // tpmRegValidSts

// What TPM_ACCESS_0 reads when no TPM answers at the window: nothing drives
// the bus (all ones) or the window is there but empty (all zeros).
constexpr UINT8 TPM_ACCESS_NO_TPM_ZEROS = 0x00;
constexpr UINT8 TPM_ACCESS_NO_TPM_ONES = 0xFF;
constexpr BOOLEAN TpmAccessShowsNoTpm(UINT8 Access) {
  return (Access == TPM_ACCESS_NO_TPM_ZEROS || Access == TPM_ACCESS_NO_TPM_ONES) ? TRUE : FALSE;
}

// FIFO register set.
constexpr UINTN TPM_STS_0 = TPM_BASE_ADDRESS + 0x18;
constexpr UINTN TPM_BURST_COUNT_LOW_0 = TPM_BASE_ADDRESS + 0x19;
constexpr UINTN TPM_BURST_COUNT_HIGH_0 = TPM_BASE_ADDRESS + 0x1A;
constexpr UINTN TPM_DATA_FIFO_0 = TPM_BASE_ADDRESS + 0x24;
constexpr UINT8 TPM_STS_EXPECT = 0x08;
constexpr UINT8 TPM_STS_DATA_AVAIL = 0x10;
constexpr UINT8 TPM_STS_GO = 0x20;
constexpr UINT8 TPM_STS_COMMAND_READY = 0x40;
constexpr UINT8 TPM_STS_VALID = 0x80;

// CRB register set.
constexpr UINTN TPM_LOC_STATE_0 = TPM_BASE_ADDRESS + 0x00;
constexpr UINTN TPM_LOC_CTRL_0 = TPM_BASE_ADDRESS + 0x08;
constexpr UINTN TPM_CRB_CTRL_REQ_0 = TPM_BASE_ADDRESS + 0x40;
constexpr UINTN TPM_CRB_CTRL_STS_0 = TPM_BASE_ADDRESS + 0x44;
constexpr UINTN TPM_CRB_CTRL_START_0 = TPM_BASE_ADDRESS + 0x4C;
constexpr UINTN TPM_CRB_CTRL_CMD_SIZE_0 = TPM_BASE_ADDRESS + 0x58;
constexpr UINTN TPM_CRB_CTRL_CMD_LADDR_0 = TPM_BASE_ADDRESS + 0x5C;
constexpr UINTN TPM_CRB_CTRL_RSP_SIZE_0 = TPM_BASE_ADDRESS + 0x64;
constexpr UINTN TPM_CRB_CTRL_RSP_ADDR_0 = TPM_BASE_ADDRESS + 0x68;
constexpr UINTN TPM_CRB_DATA_BUFFER_0 = TPM_BASE_ADDRESS + 0x80;
constexpr UINT32 TPM_CRB_DATA_BUFFER_SIZE = 1280;

constexpr UINT32 TPM_LOC_STATE_LOC_ASSIGNED = 1u << 1;
constexpr UINT32 TPM_LOC_STATE_ACTIVE_LOCALITY_MASK = 0x7u << 2;
constexpr UINT32 TPM_LOC_STATE_REG_VALID = 1u << 7;
constexpr UINT32 TPM_LOC_CTRL_REQUEST_ACCESS = 1;
constexpr UINT32 TPM_CRB_CTRL_REQ_CMD_READY = 1;
constexpr UINT32 TPM_CRB_CTRL_REQ_GO_IDLE = 2;
constexpr UINT32 TPM_CRB_CTRL_STS_TPM_STATUS = 1u << 0;  // fatal error
constexpr UINT32 TPM_CRB_CTRL_STS_TPM_IDLE = 1u << 1;
constexpr UINT32 TPM_CRB_CTRL_START_COMMAND = 1;

// Chipset PTT status: the TPM is a PTT only when bits 16, 17 and 18 all read 1.
constexpr UINTN PTT_STATUS_REGISTER = 0xFED30800;
constexpr UINT32 PTT_STATUS_PRESENT_MASK = 0x00070000;

#endif  // ZUL_TPM_TPMREGISTERS_H_
