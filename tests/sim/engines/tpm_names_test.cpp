// Command and response decoding as traces and the zulsim tool show it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/engines/TpmNames.h"

namespace zulsim {
namespace {

using Bytes = std::vector<uint8_t>;

// One table row: the raw command as it goes to the TPM, and the whole line expected for it. The
// test compares the full text, so a changed blank, bracket or hex digit in a description breaks a
// row.
struct Image {
  Bytes bytes;
  const char *text;
};

class CommandDescription : public testing::TestWithParam<Image> {};

TEST_P(CommandDescription, OneLine) {
  EXPECT_EQ(DescribeCommand(GetParam().bytes), GetParam().text);
}

// Fields are big-endian: a two-byte tag, a four-byte size, a four-byte code, then parameters. 80
// 01 | 00 00 00 0C | 00 00 01 44 | 00 00 is tag 0x8001, size 12, code 0x144, parameter 0. The tag
// picks the name table: code 0x199 prints as TPM2_CC under 0x8001 and as TPM_ORD under 0x00C1.
// Parameter 1 likewise means SU_STATE in one family and ST_CLEAR in the other. The size note
// appears only when the field differs from the byte count, and four bytes are too few for the
// ten-byte header, so nothing in them is decoded.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandDescription,
    testing::Values(
        Image{{0x80, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x7E, 0x00, 0x00, 0x00,
               0x02, 0x00, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00},
              "TPM2_PCR_Read"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0}, "TPM2_Startup(SU_CLEAR)"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 1}, "TPM2_Startup(SU_STATE)"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 1}, "TPM2_Shutdown(SU_STATE)"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 0}, "TPM2_Shutdown(SU_CLEAR)"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 7}, "TPM2_Startup(0x7)"},
        Image{{0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x15, 0, 0, 0, 0}, "TPM_ORD_PcrRead"},
        Image{{0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0, 0x99, 0, 1}, "TPM_ORD_Startup(ST_CLEAR)"},
        Image{{0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0, 0x99, 0, 2}, "TPM_ORD_Startup(ST_STATE)"},
        Image{{0x00, 0xC1, 0, 0, 0, 0x0A, 0, 0, 0, 0x98}, "TPM_ORD_SaveState"},
        // A Startup cut before its parameter, and size fields that lie.
        Image{{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44}, "TPM2_Startup [size field 12, 10 bytes]"},
        Image{{0x80, 0x01, 0, 0, 0, 0x20, 0, 0, 0x01, 0x44, 0, 0},
              "TPM2_Startup(SU_CLEAR) [size field 32, 12 bytes]"},
        Image{{0x80, 0x01, 0, 0, 0, 0x0A, 0, 0, 0x01, 0x99}, "TPM2_CC 0x199"},
        Image{{0x00, 0xC1, 0, 0, 0, 0x0A, 0, 0, 0x01, 0x99}, "TPM_ORD 0x199"},
        Image{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
              "unknown command tag 0xFFFF, code 0xFFFFFFFF [size field 4294967295, 10 bytes]"},
        Image{{0x80, 0x01, 0, 0}, "short command (4 bytes)"}));

// The family is part of the row because a bare code does not settle it: 0x100 is TPM_RC_INITIALIZE
// for TPM 2.0 and unknown for TPM 1.2.
struct Code {
  TpmFamily family;
  uint32_t code;
  const char *text;
};

class ResponseCodeDescription : public testing::TestWithParam<Code> {};

TEST_P(ResponseCodeDescription, OneLine) {
  EXPECT_EQ(DescribeResponseCode(GetParam().family, GetParam().code), GetParam().text);
}

constexpr TpmFamily k20 = TpmFamily::kTpm20;
constexpr TpmFamily k12 = TpmFamily::kTpm12;

// A 2.0 code with bit 0x80 set also says what it blames. 0x1C4 has 0x40 set, so it blames a
// parameter, number 1 from the 0x100 digit, and what is left is 0x84, TPM_RC_VALUE. 0x18B has 0x40
// clear, so it is handle 1; in 0x98E the 0x800 bit turns that into a session. 0x1FF has the
// parameter form but no named error, so no parameter is printed. 0x10100 must not be cut to its
// low bits, or it would pass for 0x100.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseCodeDescription,
    testing::Values(Code{k20, 0x000, "TPM_RC_SUCCESS (0x0)"},
                    Code{k20, 0x100, "TPM_RC_INITIALIZE (0x100)"},
                    Code{k20, 0x101, "TPM_RC_FAILURE (0x101)"},
                    Code{k20, 0x084, "TPM_RC_VALUE (0x84)"},
                    Code{k20, 0x1C4, "TPM_RC_VALUE, parameter 1 (0x1C4)"},
                    Code{k20, 0x2C4, "TPM_RC_VALUE, parameter 2 (0x2C4)"},
                    Code{k20, 0x18B, "TPM_RC_HANDLE, handle 1 (0x18B)"},
                    Code{k20, 0x98E, "TPM_RC_AUTH_FAIL, session 1 (0x98E)"},
                    Code{k20, 0x907, "TPM_RC_LOCALITY (0x907)"},
                    Code{k20, 0x922, "TPM_RC_RETRY (0x922)"},
                    Code{k20, 0x01E, "TPM_RC_BAD_TAG (0x1E)"},
                    Code{k20, 0x500, "vendor-defined response code (0x500)"},
                    Code{k20, 0x1FF, "unknown response code (0x1FF)"},
                    Code{k20, 0x10100, "unknown response code (0x10100)"},
                    Code{k12, 0x00, "TPM_SUCCESS (0x0)"},
                    Code{k12, 0x0A, "TPM_BAD_ORDINAL (0xA)"},
                    Code{k12, 0x1C, "TPM_FAILEDSELFTEST (0x1C)"},
                    Code{k12, 0x26, "TPM_INVALID_POSTINIT (0x26)"},
                    Code{k12, 0x3D, "TPM_BAD_LOCALITY (0x3D)"},
                    Code{k12, 0x800, "TPM_RETRY (0x800)"},
                    Code{k12, 0x100, "unknown response code (0x100)"}));

TEST(ResponseDescription, FamilyComesFromTheTag) {
  EXPECT_EQ(DescribeResponse(TpmResponse(0x8001, 0x100)), "TPM_RC_INITIALIZE (0x100)");
  EXPECT_EQ(DescribeResponse(TpmResponse(0x00C4, 0x26)), "TPM_INVALID_POSTINIT (0x26)");
  EXPECT_EQ(DescribeResponse(TpmResponse(0x00C4, 0x0A)), "TPM_BAD_ORDINAL (0xA)");
  // Code 0 means success in both families, yet under a foreign tag it stays a bare number.
  EXPECT_EQ(DescribeResponse(TpmResponse(0x1234, 0)), "unknown response tag 0x1234, code 0x0");
  // Six bytes reach only to the end of the size field, so there is no code to name and the size is
  // not compared.
  EXPECT_EQ(DescribeResponse(Bytes{0x80, 0x01, 0, 0, 0, 0x0A}), "short response (6 bytes)");
  Bytes lying = TpmResponse(0x8001, 0);
  // Byte 5 is the low byte of the big-endian size field, so the field goes from 10 to 64 while the
  // vector keeps its ten bytes.
  lying[5] = 0x40;
  EXPECT_EQ(DescribeResponse(lying), "TPM_RC_SUCCESS (0x0) [size field 64, 10 bytes]");
}

TEST(ResponseCodeName, WithoutTheNumber) {
  // The bare name drops the parameter number as well as the hex value, so 0x1C4 and 0x84 share one
  // name.
  EXPECT_EQ(ResponseCodeName(k20, 0x1C4), "TPM_RC_VALUE");
  EXPECT_EQ(ResponseCodeName(k12, 0x1C), "TPM_FAILEDSELFTEST");
  // An unnamed code gives an empty string here, not the "unknown response code" text of
  // DescribeResponseCode.
  EXPECT_EQ(ResponseCodeName(k12, 0x7777), "");
}

}  // namespace
}  // namespace zulsim
