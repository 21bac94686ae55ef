// JUnit XML for CI consumers (matrix --junit, soak --junit): one <testsuite>
// in <testsuites>, one <testcase> per row or boot, a <failure> with the
// replay command for each broken one, <skipped> for rows a fault does not
// apply to. No times: the file is the same on every run.
#ifndef ZULSIM_TOOL_JUNIT_H_
#define ZULSIM_TOOL_JUNIT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zulsim::tool {

struct JunitCase {
  std::string name;
  std::string failure;       // the failure's message (first broken invariant); empty: passed
  std::string failure_type;  // the invariant's id
  std::string details;       // the failure's text: every violation and the replay command
  std::string skipped;       // why it did not run; empty: it ran
};

// Marks the case failed by a boot's violations (a JSON list of {id, message},
// as the reports give them); nothing when the list is empty.
void SetFailure(JunitCase &junit_case, const nlohmann::json &violations, const std::string &replay);

std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases);

// Text as XML character data or an attribute value: markup escaped, and
// characters XML 1.0 cannot hold shown as \xNN.
std::string XmlEscape(const std::string &text);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_JUNIT_H_
