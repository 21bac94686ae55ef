// PEI dependency expressions: results over one installed and one missing
// PPI, and every way an expression can be malformed.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/Depex.h"
#include "tests/foundation/VolumeBuilder.h"

namespace {

using fvtest::Bytes;

constexpr EFI_GUID kInstalled = {0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
constexpr EFI_GUID kMissing = {0x6EE1B483, 0xA9B8, 0x4EAF, {0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B}};

// The GUIDs the evaluator asked about, in order and with repeats, copied so that they do not
// depend on the expression's buffer.
struct Queries {
  std::vector<EFI_GUID> asked;
};

// Plays the PPI lookup for DepexEvaluate, which hands back the context given by the test, here a
// Queries. Casting away const is allowed because the tests pass Queries objects that are not const
// themselves.
BOOLEAN OnlyKInstalled(const VOID *context, const EFI_GUID *guid) {
  static_cast<Queries *>(const_cast<VOID *>(context))->asked.push_back(*guid);
  return GuidEquals(*guid, kInstalled);
}

// Gives 17 bytes, the opcode and then the 16-byte GUID; the case with a GUID cut short drops the
// last of them.
Bytes Push(const EFI_GUID &g) {
  Bytes e = {EFI_DEP_PUSH};
  Bytes gb = fvtest::GuidBytes(g);
  e.insert(e.end(), gb.begin(), gb.end());
  return e;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes A = Push(kInstalled);
const Bytes M = Push(kMissing);
const Bytes AND = {EFI_DEP_AND}, OR = {EFI_DEP_OR}, NOT = {EFI_DEP_NOT}, END = {EFI_DEP_END};
const Bytes T = {EFI_DEP_TRUE}, F = {EFI_DEP_FALSE};

struct Case {
  const char *what;
  Bytes expression;
  EFI_STATUS status;
  // Compared only when status is EFI_SUCCESS; in the failing rows it is a filler.
  bool result;
};

class DepexCases : public ::testing::TestWithParam<Case> {};

TEST_P(DepexCases, Evaluate) {
  const Case &c = GetParam();
  Queries queries;
  // 2 is neither TRUE nor FALSE, so a write of either on a failing expression shows, and so does
  // success without a write.
  BOOLEAN result = 2;
  EXPECT_EQ(DepexEvaluate(c.expression.data(), c.expression.size(), OnlyKInstalled, &queries,
                          &result),
            c.status)
      << c.what;
  if (c.status == EFI_SUCCESS) EXPECT_EQ(result, c.result ? TRUE : FALSE) << c.what;
  else EXPECT_EQ(result, 2) << c.what << ": result written on failure";
}

Bytes Repeat(const Bytes &b, int n) {
  Bytes out;
  for (int i = 0; i < n; i++) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Operands come before their operator, as on a stack. For not (installed and not missing): push 1,
// push 0, NOT makes the 0 a 1, AND gives 1, NOT gives 0. At the depth limit, 64 pushes and 63 ANDs
// leave one value for END; with 65 pushes the ANDs balance as well, so only the depth can make
// that row fail.
INSTANTIATE_TEST_SUITE_P(
    Depex, DepexCases,
    ::testing::Values(
        Case{"installed", Cat({A, END}), EFI_SUCCESS, true},
        Case{"missing", Cat({M, END}), EFI_SUCCESS, false},
        Case{"true", Cat({T, END}), EFI_SUCCESS, true},
        Case{"false", Cat({F, END}), EFI_SUCCESS, false},
        Case{"installed and missing", Cat({A, M, AND, END}), EFI_SUCCESS, false},
        Case{"installed and true", Cat({A, T, AND, END}), EFI_SUCCESS, true},
        Case{"installed or missing", Cat({A, M, OR, END}), EFI_SUCCESS, true},
        Case{"missing or false", Cat({M, F, OR, END}), EFI_SUCCESS, false},
        Case{"not missing", Cat({M, NOT, END}), EFI_SUCCESS, true},
        Case{"not (installed and not missing)", Cat({A, M, NOT, AND, NOT, END}), EFI_SUCCESS, false},
        Case{"64 values, the stack's depth", Cat({Repeat(T, 64), Repeat(AND, 63), END}), EFI_SUCCESS,
             true},
        Case{"65 values overflow the stack", Cat({Repeat(T, 65), Repeat(AND, 64), END}),
             EFI_INVALID_PARAMETER, false},
        Case{"empty", {}, EFI_INVALID_PARAMETER, false},
        Case{"END alone", END, EFI_INVALID_PARAMETER, false},
        Case{"no END", A, EFI_INVALID_PARAMETER, false},
        Case{"GUID cut short", Bytes(A.begin(), A.end() - 1), EFI_INVALID_PARAMETER, false},
        Case{"AND of one value", Cat({A, AND, END}), EFI_INVALID_PARAMETER, false},
        Case{"OR of nothing", Cat({OR, END}), EFI_INVALID_PARAMETER, false},
        Case{"NOT of nothing", Cat({NOT, END}), EFI_INVALID_PARAMETER, false},
        Case{"two values at END", Cat({A, M, END}), EFI_INVALID_PARAMETER, false},
        Case{"bytes after END", Cat({A, END, T}), EFI_INVALID_PARAMETER, false},
        Case{"unknown opcode", Cat({A, {0x0A}, END}), EFI_INVALID_PARAMETER, false},
        Case{"BEFORE is not PEI's", Cat({{EFI_DEP_BEFORE}, fvtest::GuidBytes(kInstalled), END}),
             EFI_UNSUPPORTED, false},
        Case{"AFTER is not PEI's", Cat({{EFI_DEP_AFTER}, fvtest::GuidBytes(kInstalled), END}),
             EFI_UNSUPPORTED, false},
        Case{"SOR is not PEI's", Cat({{EFI_DEP_SOR}, A, END}), EFI_UNSUPPORTED, false}));

// The buffer's first byte is skipped, so the GUIDs lie at offsets 2 and 19, neither of them a
// multiple of four. Reading them in place as an EFI_GUID would assume an alignment they lack.
TEST(Depex, AsksForTheGuidAsWrittenAtAnyAlignment) {
  // One byte of offset puts the GUID operand at an odd address.
  Bytes e = Cat({{0x00}, Push(kMissing), A, OR, END});
  Queries queries;
  BOOLEAN result = FALSE;
  ASSERT_EQ(DepexEvaluate(e.data() + 1, e.size() - 1, OnlyKInstalled, &queries, &result),
            EFI_SUCCESS);
  EXPECT_TRUE(result);
  // Both GUIDs must be asked for, in the order written, since each push comes before the OR.
  ASSERT_EQ(queries.asked.size(), 2u);
  // Data1 and the last byte of Data4 are the two ends of the 16 bytes, so a read shifted by one
  // byte would show.
  EXPECT_EQ(queries.asked[0].Data1, 0x6EE1B483u);
  EXPECT_EQ(queries.asked[0].Data4[7], 0x6B);
  EXPECT_TRUE(GuidEquals(queries.asked[1], kInstalled));
}

}  // namespace
