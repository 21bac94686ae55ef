// JUnit XML for CI consumers (matrix --junit, soak --junit): one <testsuite>
// in <testsuites>, one <testcase> per row or boot, a <failure> with the
// replay command for each broken one, <skipped> for rows a fault does not
// apply to. Each case's time is its boot's virtual time in seconds (0 for a
// skipped row), the suite's their sum: the file is the same on every run,
// and a boot that got slower on the simulated platform shows as one.
#ifndef ZULSIM_TOOL_JUNIT_H_
#define ZULSIM_TOOL_JUNIT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/check/BootInvariants.h"

namespace zulsim::tool {

struct JunitCase {
  std::string name;
  std::string failure;       // the failure's message (first broken invariant); empty: passed
  std::string failure_type;  // the invariant's id
  std::string details;       // the failure's text: every violation and the replay command
  std::string skipped;       // why it did not run; empty: it ran
  uint64_t time_us = 0;      // the boot's virtual time, in whole microseconds
};

// Marks the case failed by a boot's violations; nothing when there is none.
void SetFailure(JunitCase &junit_case, std::span<const Violation> violations,
                const std::string &replay);

// Properties, when there are any, go in one <properties> element of the
// testsuite, in the order given.
using JunitProperties = std::vector<std::pair<std::string, std::string>>;

std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases,
                     const JunitProperties &properties = {});

// What JunitXml wrote, read back; JunitXml(suite, cases, properties) gives the
// same text again.
struct JunitSuite {
  std::string suite;
  JunitProperties properties;
  std::vector<JunitCase> cases;
};

// Reads a document JunitXml wrote; nullopt, and what is wrong in `error`, for
// anything else.
std::optional<JunitSuite> ParseJunitXml(const std::string &text, std::string *error);

// Text as XML character data or an attribute value: markup escaped, and
// characters XML 1.0 cannot hold shown as \xNN.
std::string XmlEscape(const std::string &text);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_JUNIT_H_
