/*
 * Turns raw TPM commands and responses into readable text. DescribeCommand and DescribeResponse
 * take a whole message: they check that the header is there, choose the TPM family from the tag,
 * look the code up in that family's tables, and add a note if the size field disagrees with the
 * real length. CommandName and the two response code functions do the lookup alone, for a caller
 * that already knows the family. A lookup that finds nothing gives a null pointer inside this
 * code, and each public function turns it into fallback text or an empty string. The tables are
 * constant and nothing else is kept, so calls may come in any order.
 */
#include "sim/engines/TpmNames.h"

#include <cstdio>

namespace zulsim {

namespace {

// The names are string literals, so a pointer taken from a table stays valid after the lookup.
struct Named {
  uint32_t code;
  const char *name;
};

// Linear search with the table length deduced from the array, so entries need no order and a new
// one needs no count changed. If a code were listed twice, the first entry would win.
template <size_t N>
const char *Find(const Named (&table)[N], uint32_t code) {
  for (const Named &entry : table) {
    if (entry.code == code) {
      return entry.name;
    }
  }
  return nullptr;
}

// Upper case without padding, so tag 0x00C4 prints as 0xC4. The longest result is "0x", eight
// digits and the terminator, 11 of the 16 bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// TPM 2.0 Library, Part 2: TPM_CC.
constexpr Named kTpm20Commands[] = {
    {0x11F, "TPM2_NV_UndefineSpaceSpecial"}, {0x120, "TPM2_EvictControl"},
    {0x121, "TPM2_HierarchyControl"}, {0x122, "TPM2_NV_UndefineSpace"},
    {0x126, "TPM2_Clear"}, {0x127, "TPM2_ClearControl"},
    {0x129, "TPM2_HierarchyChangeAuth"}, {0x12A, "TPM2_NV_DefineSpace"},
    {0x12B, "TPM2_PCR_Allocate"}, {0x12D, "TPM2_PP_Commands"},
    {0x131, "TPM2_CreatePrimary"}, {0x137, "TPM2_NV_Write"},
    {0x138, "TPM2_NV_WriteLock"}, {0x139, "TPM2_DictionaryAttackLockReset"},
    {0x13C, "TPM2_PCR_Event"}, {0x13D, "TPM2_PCR_Reset"},
    {0x142, "TPM2_IncrementalSelfTest"}, {0x143, "TPM2_SelfTest"},
    {0x144, "TPM2_Startup"}, {0x145, "TPM2_Shutdown"},
    {0x146, "TPM2_StirRandom"}, {0x14E, "TPM2_NV_Read"},
    {0x14F, "TPM2_NV_ReadLock"}, {0x153, "TPM2_Create"},
    {0x157, "TPM2_Load"}, {0x158, "TPM2_Quote"},
    {0x15D, "TPM2_Sign"}, {0x15E, "TPM2_Unseal"},
    {0x161, "TPM2_ContextLoad"}, {0x162, "TPM2_ContextSave"},
    {0x165, "TPM2_FlushContext"}, {0x169, "TPM2_NV_ReadPublic"},
    {0x173, "TPM2_ReadPublic"}, {0x176, "TPM2_StartAuthSession"},
    {0x17A, "TPM2_GetCapability"}, {0x17B, "TPM2_GetRandom"},
    {0x17C, "TPM2_GetTestResult"}, {0x17D, "TPM2_Hash"},
    {0x17E, "TPM2_PCR_Read"}, {0x181, "TPM2_ReadClock"},
    {0x182, "TPM2_PCR_Extend"}, {0x185, "TPM2_EventSequenceComplete"},
    {0x186, "TPM2_HashSequenceStart"},
};

// TPM Main Part 2 (TPM 1.2): TPM_ORD_*.
constexpr Named kTpm12Commands[] = {
    {0x0A, "TPM_ORD_OIAP"}, {0x0B, "TPM_ORD_OSAP"},
    {0x0D, "TPM_ORD_TakeOwnership"}, {0x14, "TPM_ORD_Extend"},
    {0x15, "TPM_ORD_PcrRead"}, {0x16, "TPM_ORD_Quote"},
    {0x17, "TPM_ORD_Seal"}, {0x18, "TPM_ORD_Unseal"},
    {0x41, "TPM_ORD_LoadKey2"}, {0x46, "TPM_ORD_GetRandom"},
    {0x47, "TPM_ORD_StirRandom"}, {0x50, "TPM_ORD_SelfTestFull"},
    {0x53, "TPM_ORD_ContinueSelfTest"}, {0x54, "TPM_ORD_GetTestResult"},
    {0x5B, "TPM_ORD_OwnerClear"}, {0x5D, "TPM_ORD_ForceClear"},
    {0x65, "TPM_ORD_GetCapability"}, {0x6F, "TPM_ORD_PhysicalEnable"},
    {0x70, "TPM_ORD_PhysicalDisable"}, {0x72, "TPM_ORD_PhysicalSetDeactivated"},
    {0x78, "TPM_ORD_CreateEndorsementKeyPair"}, {0x7C, "TPM_ORD_ReadPubek"},
    {0x98, "TPM_ORD_SaveState"}, {0x99, "TPM_ORD_Startup"},
    {0xA0, "TPM_ORD_SHA1Start"}, {0xA1, "TPM_ORD_SHA1Update"},
    {0xA2, "TPM_ORD_SHA1Complete"}, {0xA3, "TPM_ORD_SHA1CompleteExtend"},
    {0xBA, "TPM_ORD_FlushSpecific"}, {0xC8, "TPM_ORD_PCR_Reset"},
    {0xCC, "TPM_ORD_NV_DefineSpace"}, {0xCD, "TPM_ORD_NV_WriteValue"},
    {0xCF, "TPM_ORD_NV_ReadValue"}, {0x4000000A, "TSC_ORD_PhysicalPresence"},
    {0x4000000B, "TSC_ORD_ResetEstablishmentBit"},
};

// TPM 2.0 Library, Part 2: format-1 codes (bit 7 set), without their number.
constexpr Named kTpm20Format1[] = {
    {0x081, "TPM_RC_ASYMMETRIC"}, {0x082, "TPM_RC_ATTRIBUTES"},
    {0x083, "TPM_RC_HASH"}, {0x084, "TPM_RC_VALUE"},
    {0x085, "TPM_RC_HIERARCHY"}, {0x087, "TPM_RC_KEY_SIZE"},
    {0x088, "TPM_RC_MGF"}, {0x089, "TPM_RC_MODE"},
    {0x08A, "TPM_RC_TYPE"}, {0x08B, "TPM_RC_HANDLE"},
    {0x08C, "TPM_RC_KDF"}, {0x08D, "TPM_RC_RANGE"},
    {0x08E, "TPM_RC_AUTH_FAIL"}, {0x08F, "TPM_RC_NONCE"},
    {0x090, "TPM_RC_PP"}, {0x092, "TPM_RC_SCHEME"},
    {0x095, "TPM_RC_SIZE"}, {0x096, "TPM_RC_SYMMETRIC"},
    {0x097, "TPM_RC_TAG"}, {0x098, "TPM_RC_SELECTOR"},
    {0x09A, "TPM_RC_INSUFFICIENT"}, {0x09B, "TPM_RC_SIGNATURE"},
    {0x09C, "TPM_RC_KEY"}, {0x09D, "TPM_RC_POLICY_FAIL"},
    {0x09F, "TPM_RC_INTEGRITY"}, {0x0A0, "TPM_RC_TICKET"},
    {0x0A1, "TPM_RC_RESERVED_BITS"}, {0x0A2, "TPM_RC_BAD_AUTH"},
    {0x0A3, "TPM_RC_EXPIRED"}, {0x0A4, "TPM_RC_POLICY_CC"},
    {0x0A5, "TPM_RC_BINDING"}, {0x0A6, "TPM_RC_CURVE"},
    {0x0A7, "TPM_RC_ECC_POINT"},
};

// TPM 2.0 Library, Part 2: format-0 codes, errors (RC_VER1) and warnings (RC_WARN).
constexpr Named kTpm20Format0[] = {
    {0x100, "TPM_RC_INITIALIZE"}, {0x101, "TPM_RC_FAILURE"},
    {0x103, "TPM_RC_SEQUENCE"}, {0x10B, "TPM_RC_PRIVATE"},
    {0x119, "TPM_RC_HMAC"}, {0x120, "TPM_RC_DISABLED"},
    {0x121, "TPM_RC_EXCLUSIVE"}, {0x124, "TPM_RC_AUTH_TYPE"},
    {0x125, "TPM_RC_AUTH_MISSING"}, {0x126, "TPM_RC_POLICY"},
    {0x127, "TPM_RC_PCR"}, {0x128, "TPM_RC_PCR_CHANGED"},
    {0x12D, "TPM_RC_UPGRADE"}, {0x12E, "TPM_RC_TOO_MANY_CONTEXTS"},
    {0x12F, "TPM_RC_AUTH_UNAVAILABLE"}, {0x130, "TPM_RC_REBOOT"},
    {0x131, "TPM_RC_UNBALANCED"}, {0x142, "TPM_RC_COMMAND_SIZE"},
    {0x143, "TPM_RC_COMMAND_CODE"}, {0x144, "TPM_RC_AUTHSIZE"},
    {0x145, "TPM_RC_AUTH_CONTEXT"}, {0x146, "TPM_RC_NV_RANGE"},
    {0x147, "TPM_RC_NV_SIZE"}, {0x148, "TPM_RC_NV_LOCKED"},
    {0x149, "TPM_RC_NV_AUTHORIZATION"}, {0x14A, "TPM_RC_NV_UNINITIALIZED"},
    {0x14B, "TPM_RC_NV_SPACE"}, {0x14C, "TPM_RC_NV_DEFINED"},
    {0x150, "TPM_RC_BAD_CONTEXT"}, {0x151, "TPM_RC_CPHASH"},
    {0x152, "TPM_RC_PARENT"}, {0x153, "TPM_RC_NEEDS_TEST"},
    {0x154, "TPM_RC_NO_RESULT"}, {0x155, "TPM_RC_SENSITIVE"},
    {0x901, "TPM_RC_CONTEXT_GAP"}, {0x902, "TPM_RC_OBJECT_MEMORY"},
    {0x903, "TPM_RC_SESSION_MEMORY"}, {0x904, "TPM_RC_MEMORY"},
    {0x905, "TPM_RC_SESSION_HANDLES"}, {0x906, "TPM_RC_OBJECT_HANDLES"},
    {0x907, "TPM_RC_LOCALITY"}, {0x908, "TPM_RC_YIELDED"},
    {0x909, "TPM_RC_CANCELED"}, {0x90A, "TPM_RC_TESTING"},
    {0x910, "TPM_RC_REFERENCE_H0"}, {0x911, "TPM_RC_REFERENCE_H1"},
    {0x912, "TPM_RC_REFERENCE_H2"}, {0x913, "TPM_RC_REFERENCE_H3"},
    {0x914, "TPM_RC_REFERENCE_H4"}, {0x915, "TPM_RC_REFERENCE_H5"},
    {0x916, "TPM_RC_REFERENCE_H6"}, {0x918, "TPM_RC_REFERENCE_S0"},
    {0x919, "TPM_RC_REFERENCE_S1"}, {0x91A, "TPM_RC_REFERENCE_S2"},
    {0x91B, "TPM_RC_REFERENCE_S3"}, {0x91C, "TPM_RC_REFERENCE_S4"},
    {0x91D, "TPM_RC_REFERENCE_S5"}, {0x91E, "TPM_RC_REFERENCE_S6"},
    {0x920, "TPM_RC_NV_RATE"}, {0x921, "TPM_RC_LOCKOUT"},
    {0x922, "TPM_RC_RETRY"}, {0x923, "TPM_RC_NV_UNAVAILABLE"},
};

// TPM Main Part 2 (TPM 1.2): TPM_RESULT, fatal (TPM_BASE) and non-fatal codes.
constexpr Named kTpm12Results[] = {
    {0x00, "TPM_SUCCESS"}, {0x01, "TPM_AUTHFAIL"},
    {0x02, "TPM_BADINDEX"}, {0x03, "TPM_BAD_PARAMETER"},
    {0x04, "TPM_AUDITFAILURE"}, {0x05, "TPM_CLEAR_DISABLED"},
    {0x06, "TPM_DEACTIVATED"}, {0x07, "TPM_DISABLED"},
    {0x08, "TPM_DISABLED_CMD"}, {0x09, "TPM_FAIL"},
    {0x0A, "TPM_BAD_ORDINAL"}, {0x0B, "TPM_INSTALL_DISABLED"},
    {0x0C, "TPM_INVALID_KEYHANDLE"}, {0x0D, "TPM_KEYNOTFOUND"},
    {0x0E, "TPM_INAPPROPRIATE_ENC"}, {0x0F, "TPM_MIGRATEFAIL"},
    {0x10, "TPM_INVALID_PCR_INFO"}, {0x11, "TPM_NOSPACE"},
    {0x12, "TPM_NOSRK"}, {0x13, "TPM_NOTSEALED_BLOB"},
    {0x14, "TPM_OWNER_SET"}, {0x15, "TPM_RESOURCES"},
    {0x16, "TPM_SHORTRANDOM"}, {0x17, "TPM_SIZE"},
    {0x18, "TPM_WRONGPCRVAL"}, {0x19, "TPM_BAD_PARAM_SIZE"},
    {0x1A, "TPM_SHA_THREAD"}, {0x1B, "TPM_SHA_ERROR"},
    {0x1C, "TPM_FAILEDSELFTEST"}, {0x1D, "TPM_AUTH2FAIL"},
    {0x1E, "TPM_BADTAG"}, {0x1F, "TPM_IOERROR"},
    {0x20, "TPM_ENCRYPT_ERROR"}, {0x21, "TPM_DECRYPT_ERROR"},
    {0x22, "TPM_INVALID_AUTHHANDLE"}, {0x23, "TPM_NO_ENDORSEMENT"},
    {0x24, "TPM_INVALID_KEYUSAGE"}, {0x25, "TPM_WRONG_ENTITYTYPE"},
    {0x26, "TPM_INVALID_POSTINIT"}, {0x27, "TPM_INAPPROPRIATE_SIG"},
    {0x28, "TPM_BAD_KEY_PROPERTY"}, {0x29, "TPM_BAD_MIGRATION"},
    {0x2A, "TPM_BAD_SCHEME"}, {0x2B, "TPM_BAD_DATASIZE"},
    {0x2C, "TPM_BAD_MODE"}, {0x2D, "TPM_BAD_PRESENCE"},
    {0x2E, "TPM_BAD_VERSION"}, {0x2F, "TPM_NO_WRAP_TRANSPORT"},
    {0x30, "TPM_AUDITFAIL_UNSUCCESSFUL"}, {0x31, "TPM_AUDITFAIL_SUCCESSFUL"},
    {0x32, "TPM_NOTRESETABLE"}, {0x33, "TPM_NOTLOCAL"},
    {0x34, "TPM_BAD_TYPE"}, {0x35, "TPM_INVALID_RESOURCE"},
    {0x36, "TPM_NOTFIPS"}, {0x37, "TPM_INVALID_FAMILY"},
    {0x38, "TPM_NO_NV_PERMISSION"}, {0x39, "TPM_REQUIRES_SIGN"},
    {0x3A, "TPM_KEY_NOTSUPPORTED"}, {0x3B, "TPM_AUTH_CONFLICT"},
    {0x3C, "TPM_AREA_LOCKED"}, {0x3D, "TPM_BAD_LOCALITY"},
    {0x3E, "TPM_READ_ONLY"}, {0x3F, "TPM_PER_NOWRITE"},
    {0x40, "TPM_FAMILYCOUNT"}, {0x41, "TPM_WRITE_LOCKED"},
    {0x42, "TPM_BAD_ATTRIBUTES"}, {0x43, "TPM_INVALID_STRUCTURE"},
    {0x44, "TPM_KEY_OWNER_CONTROL"}, {0x45, "TPM_BAD_COUNTER"},
    {0x46, "TPM_NOT_FULLWRITE"}, {0x47, "TPM_CONTEXT_GAP"},
    {0x48, "TPM_MAXNVWRITES"}, {0x49, "TPM_NOOPERATOR"},
    {0x4A, "TPM_RESOURCEMISSING"}, {0x4B, "TPM_DELEGATE_LOCK"},
    {0x4C, "TPM_DELEGATE_FAMILY"}, {0x4D, "TPM_DELEGATE_ADMIN"},
    {0x4E, "TPM_TRANSPORT_NOTEXCLUSIVE"}, {0x4F, "TPM_OWNER_CONTROL"},
    {0x58, "TPM_BAD_HANDLE"}, {0x59, "TPM_BAD_DELEGATE"},
    {0x5A, "TPM_BADCONTEXT"}, {0x5B, "TPM_TOOMANYCONTEXTS"},
    {0x61, "TPM_PERMANENTEK"}, {0x62, "TPM_BAD_SIGNATURE"},
    {0x63, "TPM_NOCONTEXTSPACE"}, {0x800, "TPM_RETRY"},
    {0x801, "TPM_NEEDS_SELFTEST"}, {0x802, "TPM_DOING_SELFTEST"},
    {0x803, "TPM_DEFEND_LOCK_RUNNING"},
};

// Must be tested before the version bit: in a format-1 code bits 8 to 11 hold a number, so 0x1C4
// has 0x100 set without being a format-0 code.
constexpr uint32_t kTpm20Format1Bit = 0x080;
// Set in each key of the format-0 table, the warnings from 0x901 up included.
constexpr uint32_t kTpm20Version1Bit = 0x100;
// Means vendor-defined only in a format-0 code; in a format-1 code the same bit is part of the
// number.
constexpr uint32_t kTpm20VendorBit = 0x400;

// What is named and what the number in a TPM 2.0 format-1 code refers to.
struct Tpm20Decoded {
  // Stays null for a vendor code as well as for one the tables lack.
  const char *name = nullptr;
  std::string number;  // ", parameter 1", ", handle 2", ", session 1" or empty
  bool vendor = false;
};

// Sorts a code by its bits, from the most special case to the least: zero, out of range, format 1,
// format 0, and last the TPM 1.2 style codes. The order matters because the later tests would also
// match codes the earlier ones take.
Tpm20Decoded DecodeTpm20(uint32_t code) {
  Tpm20Decoded decoded;
  // Handled first, as the TPM 1.2 table at the end would name 0 TPM_SUCCESS.
  if (code == 0) {
    decoded.name = "TPM_RC_SUCCESS";
  } else if (code > 0xFFF) {
    // Only the low 12 bits carry a TPM 2.0 response code.
  } else if (code & kTpm20Format1Bit) {
    // The table keys are bit 7 plus the six-bit error number, so bit 6 and the number above are
    // masked off. 0x1C4 becomes 0x080 | 0x04 = 0x084, TPM_RC_VALUE.
    decoded.name = Find(kTpm20Format1, kTpm20Format1Bit | (code & 0x3F));
    const uint32_t number = (code >> 8) & 0xF;
    // Bit 6 marks a parameter and leaves all four number bits to it: 0x1C4 is parameter 1. Without
    // it the top number bit tells session from handle, so 0x98E has number 9 and is session 1,
    // while 0x18B is handle 1. A plain 0x08E has number 0 and gets no suffix.
    if (code & 0x040) {
      decoded.number = ", parameter " + std::to_string(number);
    } else if (number >= 8) {
      decoded.number = ", session " + std::to_string(number - 8);
    } else if (number != 0) {
      decoded.number = ", handle " + std::to_string(number);
    }
  } else if (code & kTpm20Version1Bit) {
    // 0x500, for example, has both bits and is left without a name.
    if (code & kTpm20VendorBit) {
      decoded.vendor = true;
    } else {
      // The whole code is the key here, warning bit included: 0x922 finds TPM_RC_RETRY.
      decoded.name = Find(kTpm20Format0, code);
    }
  } else if (code == 0x01E) {
    // The TPM 1.2 table lists the same value as TPM_BADTAG; this keeps the TPM 2.0 name.
    decoded.name = "TPM_RC_BAD_TAG";
  } else {
    // A TPM 2.0 part answers TPM 1.2 style codes below 0x80.
    decoded.name = Find(kTpm12Results, code);
  }
  return decoded;
}

// Empty when the size field is right, so callers can append it without a test. A 12-byte command
// whose field says 10 gives " [size field 10, 12 bytes]".
std::string SizeNote(std::span<const uint8_t> bytes) {
  const uint32_t size = TpmSize(bytes);
  if (size == bytes.size()) {
    return "";
  }
  return " [size field " + std::to_string(size) + ", " + std::to_string(bytes.size()) + " bytes]";
}

// Shows the 16-bit value right after the header in parentheses, by name if `forms` has it and in
// hex if not. The table comes as pointer and count because the two families' tables differ in
// length.
std::string Parameter16(std::span<const uint8_t> bytes, const Named *forms, size_t count) {
  // A command cut off before its parameter keeps its bare name, with no empty parentheses.
  if (bytes.size() < 12) {
    return "";
  }
  const uint32_t value = static_cast<uint32_t>(bytes[10] << 8 | bytes[11]);
  std::string text = "(";
  const char *name = nullptr;
  // The test of `name` ends the loop at the first match.
  for (size_t i = 0; i < count && !name; ++i) {
    if (forms[i].code == value) {
      name = forms[i].name;
    }
  }
  text += name ? name : Hex(value);
  text += ")";
  return text;
}

// Kept apart from the TPM 1.2 table below because the same number means different things: 1 is
// SU_STATE here and ST_CLEAR there.
constexpr Named kTpm20StartupTypes[] = {{0, "SU_CLEAR"}, {1, "SU_STATE"}};
constexpr Named kTpm12StartupTypes[] = {{1, "ST_CLEAR"}, {2, "ST_STATE"}, {3, "ST_DEACTIVATED"}};

}  // namespace

std::optional<TpmFamily> CommandTagFamily(uint16_t tag) {
  if (tag == 0x8001 || tag == 0x8002) {
    return TpmFamily::kTpm20;
  }
  if (tag >= 0x00C1 && tag <= 0x00C3) {
    return TpmFamily::kTpm12;
  }
  return std::nullopt;
}

// TPM 2.0 uses the same two tags in both directions, but TPM 1.2 answers with 0x00C4 to 0x00C6. A
// TPM 1.2 command tag is therefore unknown here, which is why the two functions can't be merged.
std::optional<TpmFamily> ResponseTagFamily(uint16_t tag) {
  if (tag == 0x8001 || tag == 0x8002) {
    return TpmFamily::kTpm20;
  }
  if (tag >= 0x00C4 && tag <= 0x00C6) {
    return TpmFamily::kTpm12;
  }
  return std::nullopt;
}

// Never empty: a code outside the table comes back in hex, such as "TPM2_CC 0x200".
std::string CommandName(TpmFamily family, uint32_t code) {
  if (family == TpmFamily::kTpm20) {
    const char *name = Find(kTpm20Commands, code);
    return name ? name : "TPM2_CC " + Hex(code);
  }
  const char *name = Find(kTpm12Commands, code);
  return name ? name : "TPM_ORD " + Hex(code);
}

// Gives the bare name without handle, session or parameter number, so 0x1C4 and 0x2C4 both yield
// TPM_RC_VALUE. Vendor-defined and unknown codes yield an empty string.
std::string ResponseCodeName(TpmFamily family, uint32_t code) {
  const char *name = nullptr;
  if (family == TpmFamily::kTpm20) {
    name = DecodeTpm20(code).name;
  } else {
    name = Find(kTpm12Results, code);
  }
  // A std::string must not be built from a null pointer, hence the explicit empty text.
  return name ? name : "";
}

// The hex value ends the text in every case, so the exact code can still be read when the name is
// missing or shared: 0x1C4 becomes "TPM_RC_VALUE, parameter 1 (0x1C4)".
std::string DescribeResponseCode(TpmFamily family, uint32_t code) {
  const std::string value = " (" + Hex(code) + ")";
  if (family == TpmFamily::kTpm20) {
    const Tpm20Decoded decoded = DecodeTpm20(code);
    // Tested before the name, which is null for vendor codes too; the other way round they would
    // be called unknown.
    if (decoded.vendor) {
      return "vendor-defined response code" + value;
    }
    // A format-1 code may have a number but no name. The number is then dropped: 0x1C6 looks up
    // 0x086, finds nothing and is reported as unknown.
    if (!decoded.name) {
      return "unknown response code" + value;
    }
    return decoded.name + decoded.number + value;
  }
  const char *name = Find(kTpm12Results, code);
  if (!name) {
    // The vendor bit counts only after the table has failed: 0x401 is vendor-defined, 0x60
    // unknown. The parentheses are needed because + binds tighter than ?:.
    return (code & 0x400 ? "vendor-defined response code" : "unknown response code") + value;
  }
  return name + value;
}

std::string DescribeCommand(std::span<const uint8_t> command) {
  // Ten bytes hold tag, size and code; below that TpmCode would return 0 and the text would name a
  // code that was never sent.
  if (command.size() < 10) {
    return "short command (" + std::to_string(command.size()) + " bytes)";
  }
  const uint16_t tag = TpmTag(command);
  const uint32_t code = TpmCode(command);
  const std::optional<TpmFamily> family = CommandTagFamily(tag);
  if (!family) {
    // Without a family there is no table to choose, so tag and code are shown as numbers.
    return "unknown command tag " + Hex(tag) + ", code " + Hex(code) + SizeNote(command);
  }
  std::string text = CommandName(*family, code);
  // Startup and Shutdown take the same type values, so one table serves both. The bytes 80 01 00
  // 00 00 0C 00 00 01 44 00 01 give "TPM2_Startup(SU_STATE)".
  if (*family == TpmFamily::kTpm20 && (code == 0x144 || code == 0x145)) {
    text += Parameter16(command, kTpm20StartupTypes, std::size(kTpm20StartupTypes));
  } else if (*family == TpmFamily::kTpm12 && code == 0x99) {
    // Only Startup is listed for TPM 1.2, as its SaveState has no type to show.
    text += Parameter16(command, kTpm12StartupTypes, std::size(kTpm12StartupTypes));
  }
  return text + SizeNote(command);
}

std::string DescribeResponse(std::span<const uint8_t> response) {
  if (response.size() < 10) {
    return "short response (" + std::to_string(response.size()) + " bytes)";
  }
  const uint16_t tag = TpmTag(response);
  const uint32_t code = TpmCode(response);
  const std::optional<TpmFamily> family = ResponseTagFamily(tag);
  if (!family) {
    return "unknown response tag " + Hex(tag) + ", code " + Hex(code) + SizeNote(response);
  }
  // The family is that of the response's own tag, not of the command it answers: code 0x1E reads
  // TPM_BADTAG under tag 0x00C4 and TPM_RC_BAD_TAG under 0x8001.
  return DescribeResponseCode(*family, code) + SizeNote(response);
}

}  // namespace zulsim
