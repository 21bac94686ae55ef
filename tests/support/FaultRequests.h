// Fault requests for a test's configuration, from the command line's spelling
// (KNOB[@TRIGGER], sim/faults/FaultTrigger.h); a spelling that does not parse
// fails the test.
#ifndef ZUL_TESTS_SUPPORT_FAULTREQUESTS_H_
#define ZUL_TESTS_SUPPORT_FAULTREQUESTS_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults/FaultTrigger.h"

namespace faulttest {

inline zulsim::FaultRequest Request(std::string_view text) {
  std::string error;
  std::optional<zulsim::FaultRequest> request = zulsim::ParseFaultRequest(text, &error);
  EXPECT_TRUE(request.has_value()) << text << ": " << error;
  return request.value_or(zulsim::FaultRequest{std::string(text), {}});
}

inline std::vector<zulsim::FaultRequest> Requests(const std::vector<std::string> &texts) {
  std::vector<zulsim::FaultRequest> requests;
  for (const std::string &text : texts) {
    requests.push_back(Request(text));
  }
  return requests;
}

}  // namespace faulttest

#endif  // ZUL_TESTS_SUPPORT_FAULTREQUESTS_H_
