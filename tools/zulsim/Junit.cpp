/*
 * Builds a JUnit document as one string. A caller names each case and then either sets its skip
 * reason or passes its violations to SetFailure; JunitXml chooses the elements by which of those
 * strings are empty. Cases hold plain text, since escaping happens only while the XML is written.
 */
#include "tools/zulsim/Junit.h"

#include <cstdio>

namespace zulsim::tool {

std::string XmlEscape(const std::string &text) {
  std::string out;
  // As unsigned values, UTF-8 bytes from 0x80 up pass through unchanged; as a signed char they
  // would be negative and fall under the 0x20 test below.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Tab, newline and carriage return are the only characters below 0x20 that XML 1.0 allows.
        // Byte 0x1B, for example, becomes the four characters \x1B.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void SetFailure(JunitCase &junit_case, const nlohmann::json &violations, const std::string &replay) {
  if (violations.empty()) {
    return;
  }
  // The first violation supplies the type and headline, while the details list all of them.
  junit_case.failure_type = violations[0]["id"].get<std::string>();
  junit_case.failure = junit_case.failure_type + ": " + violations[0]["message"].get<std::string>();
  for (const nlohmann::json &violation : violations) {
    junit_case.details += violation["id"].get<std::string>() + ": " +
                          violation["message"].get<std::string>() + "\n";
  }
  junit_case.details += "replay: " + replay + "\n";
}

std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases) {
  size_t failures = 0;
  size_t skipped = 0;
  // A non-empty message is what marks a failure or a skip. Both elements get the same counts
  // because there is a single suite.
  for (const JunitCase &c : cases) {
    failures += c.failure.empty() ? 0 : 1;
    skipped += c.skipped.empty() ? 0 : 1;
  }
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(skipped) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"" + XmlEscape(suite) + "\"" + counts + ">\n";
  xml += "  <testsuite name=\"" + XmlEscape(suite) + "\"" + counts + ">\n";
  for (const JunitCase &c : cases) {
    xml += "    <testcase classname=\"" + XmlEscape(suite) + "\" name=\"" + XmlEscape(c.name) + "\"";
    if (c.failure.empty() && c.skipped.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (!c.skipped.empty()) {
      xml += "      <skipped message=\"" + XmlEscape(c.skipped) + "\"/>\n";
    }
    if (!c.failure.empty()) {
      xml += "      <failure message=\"" + XmlEscape(c.failure) + "\" type=\"" +
             XmlEscape(c.failure_type) + "\">" + XmlEscape(c.details) + "</failure>\n";
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace zulsim::tool
