// The names of the boot choices, one table per enum: each value once, found
// again by its name, and the names users type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/BootChoices.h"
#include "sim/Scenario.h"

namespace zulsim {
namespace {

using ::testing::ElementsAre;

// Checks each entry in both directions. A repeated name fails at insert(), whose second is then
// false. A value listed under two names fails too, because Name() can give back only one of them.
template <typename Value>
void ExpectEachValueOnceAndFoundByName(const NameTable<Value> &names) {
  std::set<std::string_view> seen;
  for (const auto &entry : names.entries()) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    EXPECT_FALSE(entry.help.empty()) << entry.name;
    EXPECT_EQ(names.Name(entry.value), entry.name);
    const std::optional<Value> found = names.Find(entry.name);
    // An assertion that returns, since the next line dereferences the optional. It leaves only
    // this helper, so the caller still checks the remaining tables.
    ASSERT_TRUE(found.has_value()) << entry.name;
    EXPECT_EQ(*found, entry.value) << entry.name;
  }
  EXPECT_EQ(names.Find("no-such-name"), std::nullopt);
}

TEST(BootChoices, EachTableNamesEachValueOnce) {
  ExpectEachValueOnceAndFoundByName(TpmChoiceNames());
  ExpectEachValueOnceAndFoundByName(InterfaceNames());
  ExpectEachValueOnceAndFoundByName(StartStateNames());
  ExpectEachValueOnceAndFoundByName(EngineNames());
  ExpectEachValueOnceAndFoundByName(BootModeNames());
}

TEST(BootChoices, TheNamesUsersType) {
  EXPECT_THAT(TpmChoiceNames().Names(), ElementsAre("2.0", "1.2", "none"));
  // The value here is itself an optional: the outer one says the name is known, the inner one is
  // empty because "none" stands for no TPM.
  ASSERT_TRUE(TpmChoiceNames().Find("none").has_value());
  EXPECT_FALSE(TpmChoiceNames().Find("none")->has_value());
  EXPECT_THAT(InterfaceNames().Names(), ElementsAre("fifo", "crb", "ptt"));
  EXPECT_THAT(StartStateNames().Names(),
              ElementsAre("fresh", "started", "s3-saved", "s3-lost", "failed"));
  EXPECT_THAT(EngineNames().Names(), ElementsAre("libtpms", "scripted", "swtpm"));
  EXPECT_EQ(BootModeNames().Find("normal"), 0x00u);
  EXPECT_EQ(BootModeNames().Find("s3"), 0x11u);
  EXPECT_EQ(BootModeText(0x11), "s3");
  // A mode without a name of its own comes out as hexadecimal text instead.
  EXPECT_EQ(BootModeText(0x20), "0x20");
}

}  // namespace
}  // namespace zulsim
