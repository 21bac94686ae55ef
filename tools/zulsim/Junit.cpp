/*
 * Writes test results as a JUnit XML document and reads such a document back. SetFailure fills in
 * a case from its violations, JunitXml renders the cases with their totals, and ParseJunitXml has
 * XmlReader build a tree of elements, which it then maps onto a JunitSuite. The reader refuses
 * elements the writer does not produce, so a new element has to be added on both sides. Failures
 * come back as nullopt with a message in *error, which must therefore point to a string.
 */
#include "tools/zulsim/Junit.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zulsim::tool {

namespace {

// Microseconds as JUnit's time attribute holds them: seconds, six decimals
// (whole microseconds, so that a file read back sums to the same total).
std::string Seconds(uint64_t us) {
  // The zero padding carries the value: 42 microseconds must give 0.000042, as 0.42 would read
  // back as 420000.
  char text[40];
  std::snprintf(text, sizeof(text), "%llu.%06llu", static_cast<unsigned long long>(us / 1'000'000),
                static_cast<unsigned long long>(us % 1'000'000));
  return text;
}

// Seconds with up to six decimals back to microseconds; nullopt when not one.
std::optional<uint64_t> ParseSeconds(const std::string &text) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Twelve digits of seconds keep the result below 10^18, which fits in 64 bits. Testing for
  // digits first matters because stoull would accept a sign or leading blanks. "5." passes as 5
  // seconds; ".5" is refused.
  if (whole.empty() || whole.size() > 12 || fraction.size() > 6 ||
      whole.find_first_not_of("0123456789") != std::string::npos ||
      fraction.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Pads on the right to whole microseconds: "1.5" has the fraction "5", which becomes "500000",
  // so the result is 1500000.
  fraction.resize(6, '0');
  return std::stoull(whole) * 1'000'000 + std::stoull(fraction);
}

}  // namespace

std::string XmlEscape(const std::string &text) {
  std::string out;
  // Unsigned, so that the bytes of a UTF-8 sequence, 0x80 and up, do not turn negative and fall
  // under the control character test.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 cannot hold these characters, not even as references, so they are written as
        // visible text: byte 0x1B becomes the four characters \x1B. This goes one way only, as the
        // reader returns those four characters and not the byte.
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

// The first violation supplies the type and the headline, and the details list them all, followed
// by the replay command. Details are appended to, so text already there stays on top. Without
// violations the case is left as it is, and JunitXml takes its empty `failure` as passed.
void SetFailure(JunitCase &junit_case, std::span<const Violation> violations,
                const std::string &replay) {
  if (violations.empty()) {
    return;
  }
  junit_case.failure_type = std::string(violations[0].id);
  junit_case.failure = junit_case.failure_type + ": " + violations[0].message;
  for (const Violation &violation : violations) {
    junit_case.details += std::string(violation.id) + ": " + violation.message + "\n";
  }
  junit_case.details += "replay: " + replay + "\n";
}

std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases,
                     const JunitProperties &properties) {
  size_t failures = 0;
  size_t skipped = 0;
  uint64_t time_us = 0;
  // The totals stand in the opening tags, so they are summed before any case is written. A case
  // with both a failure and a skip reason counts in both.
  for (const JunitCase &c : cases) {
    failures += c.failure.empty() ? 0 : 1;
    skipped += c.skipped.empty() ? 0 : 1;
    time_us += c.time_us;
  }
  // Used for both <testsuites> and <testsuite>, which agree because there is just one suite.
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(skipped) + "\" time=\"" + Seconds(time_us) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"" + XmlEscape(suite) + "\"" + counts + ">\n";
  xml += "  <testsuite name=\"" + XmlEscape(suite) + "\"" + counts + ">\n";
  if (!properties.empty()) {
    xml += "    <properties>\n";
    for (const auto &[name, value] : properties) {
      xml += "      <property name=\"" + XmlEscape(name) + "\" value=\"" + XmlEscape(value) +
             "\"/>\n";
    }
    xml += "    </properties>\n";
  }
  for (const JunitCase &c : cases) {
    xml += "    <testcase classname=\"" + XmlEscape(suite) + "\" name=\"" + XmlEscape(c.name) +
           "\" time=\"" + Seconds(c.time_us) + "\"";
    if (c.failure.empty() && c.skipped.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (!c.skipped.empty()) {
      xml += "      <skipped message=\"" + XmlEscape(c.skipped) + "\"/>\n";
    }
    // The headline goes in an attribute and the longer details in the element's text, where
    // ParseJunitXml looks for them.
    if (!c.failure.empty()) {
      xml += "      <failure message=\"" + XmlEscape(c.failure) + "\" type=\"" +
             XmlEscape(c.failure_type) + "\">" + XmlEscape(c.details) + "</failure>\n";
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

namespace {

// A reader of the XML JunitXml writes and of nothing more: elements with
// attributes in double quotes, character data, the five entities, and the
// XML declaration.
class XmlReader {
 public:
  // `text` gathers the character data directly inside the element, including the line breaks and
  // indentation between its children.
  struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;
    std::string text;

    // Points into this element, so the result is valid only while the element lives. The first of
    // two attributes with the same name wins, and nullptr means there is none.
    const std::string *Attribute(const std::string &key) const {
      for (const auto &[name, value] : attributes) {
        if (name == key) return &value;
      }
      return nullptr;
    }
  };

  // Keeps a reference and no copy: the text must outlive the reader.
  explicit XmlReader(const std::string &text) : text_(text) {}

  // Accepts one root element, with an optional declaration before it and only blanks around it.
  // Empty input fails in ReadElement with "no element".
  std::optional<Element> Document(std::string *error) {
    SkipBlanks();
    if (text_.compare(at_, 5, "<?xml") == 0) {
      const size_t end = text_.find("?>", at_);
      if (end == std::string::npos) return Fail(error, "an XML declaration without its end");
      at_ = end + 2;
    }
    SkipBlanks();
    std::optional<Element> root = ReadElement(error, 0);
    if (!root) return std::nullopt;
    SkipBlanks();
    if (at_ != text_.size()) return Fail(error, "text after the document's end");
    return root;
  }

 private:
  // Returns nullopt so that a caller can report and leave in one statement. The position is
  // wherever reading stopped, so at_ must not be moved before the call.
  std::optional<Element> Fail(std::string *error, const std::string &what) {
    *error = what + " (at byte " + std::to_string(at_) + ")";
    return std::nullopt;
  }
  void SkipBlanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  static bool NameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
  }
  std::string ReadName() {
    const size_t start = at_;
    while (at_ < text_.size() && NameChar(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // Character data up to `stop`, entities replaced; false for a bare '<',
  // an unknown entity or no `stop`.
  bool ReadText(char stop, std::string *out) {
    // Stops on `stop` without consuming it: the attribute loop steps over the closing quote
    // itself, and the content loop needs the '<' still in place. For `a &lt; b` the output is `a <
    // b`.
    while (at_ < text_.size() && text_[at_] != stop) {
      const char c = text_[at_];
      if (c == '<') return false;
      if (c != '&') {
        *out += c;
        ++at_;
        continue;
      }
      static constexpr std::pair<const char *, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto &[entity, character] : kEntities) {
        const std::string_view name(entity);
        // Compares at most what is left of the text, so an entity cut off at the end simply does
        // not match.
        if (text_.compare(at_, name.size(), name) == 0) {
          *out += character;
          at_ += name.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    return at_ < text_.size();
  }
  std::optional<Element> ReadElement(std::string *error, int depth) {
    // Bounds the recursion, and so the stack, on nested input. The writer's own deepest elements,
    // <property> and <failure>, are at depth 3.
    if (depth > 8) return Fail(error, "elements nested too deep");
    if (at_ >= text_.size() || text_[at_] != '<') return Fail(error, "no element");
    ++at_;
    Element element;
    element.name = ReadName();
    if (element.name.empty()) return Fail(error, "an element without a name");
    for (;;) {
      SkipBlanks();
      if (text_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return element;
      }
      if (at_ < text_.size() && text_[at_] == '>') {
        ++at_;
        break;
      }
      std::string key = ReadName();
      // The equals sign and the quote must follow the name directly; blanks around them are
      // refused. An empty name also ends up here, so each pass either moves forward or returns.
      if (key.empty() || text_.compare(at_, 2, "=\"") != 0) {
        return Fail(error, "a malformed attribute in <" + element.name + ">");
      }
      at_ += 2;
      std::string value;
      if (!ReadText('"', &value)) return Fail(error, "a malformed attribute value");
      ++at_;
      element.attributes.emplace_back(std::move(key), std::move(value));
    }
    for (;;) {
      // Alternates between text and markup until the end tag. Comments and CDATA sections begin
      // with "<!", so they reach ReadElement and fail there for want of a name.
      if (!ReadText('<', &element.text)) return Fail(error, "<" + element.name + "> not closed");
      if (text_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        if (ReadName() != element.name || at_ >= text_.size() || text_[at_] != '>') {
          return Fail(error, "<" + element.name + "> closed by another element");
        }
        ++at_;
        return element;
      }
      std::optional<Element> child = ReadElement(error, depth + 1);
      // The child has already set the message, and reporting again here would replace the exact
      // cause with a vaguer one.
      if (!child) return std::nullopt;
      element.children.push_back(std::move(*child));
    }
  }

  const std::string &text_;
  // A byte offset that never passes text_.size(): text_.compare(at_, ...) throws std::out_of_range
  // beyond that, while at the very end it just compares unequal.
  size_t at_ = 0;
};

}  // namespace

std::optional<JunitSuite> ParseJunitXml(const std::string &text, std::string *error) {
  XmlReader reader(text);
  const std::optional<XmlReader::Element> root = reader.Document(error);
  if (!root) return std::nullopt;
  auto fail = [error](const std::string &what) -> std::optional<JunitSuite> {
    *error = what;
    return std::nullopt;
  };
  // The size is tested before children[0] is touched.
  if (root->name != "testsuites" || root->children.size() != 1 ||
      root->children[0].name != "testsuite") {
    return fail("not one <testsuite> in <testsuites>");
  }
  const XmlReader::Element &suite = root->children[0];
  JunitSuite result;
  if (const std::string *name = suite.Attribute("name")) result.suite = *name;
  // Properties and test cases may come in any order. The totals in the tags are not read, so they
  // are not checked against the cases found.
  for (const XmlReader::Element &child : suite.children) {
    if (child.name == "properties") {
      for (const XmlReader::Element &property : child.children) {
        const std::string *name = property.Attribute("name");
        const std::string *value = property.Attribute("value");
        if (property.name != "property" || name == nullptr || value == nullptr) {
          return fail("a <properties> entry that is not a named <property> with a value");
        }
        result.properties.emplace_back(*name, *value);
      }
      continue;
    }
    const std::string *name = child.Attribute("name");
    if (child.name != "testcase" || name == nullptr) {
      return fail("a <testsuite> child that is not a named <testcase>");
    }
    JunitCase junit_case;
    junit_case.name = *name;
    // A case without a time keeps the default of JunitCase; a time that is present but malformed
    // fails the whole document.
    if (const std::string *time = child.Attribute("time")) {
      const std::optional<uint64_t> us = ParseSeconds(*time);
      if (!us) {
        return fail("test case '" + *name + "' has time '" + *time + "', not seconds");
      }
      junit_case.time_us = *us;
    }
    // A case may hold both kinds of part, and if one is repeated the last wins. A part without a
    // message, or a failure without a type, is refused like an unknown element.
    for (const XmlReader::Element &part : child.children) {
      const std::string *message = part.Attribute("message");
      if (part.name == "skipped" && message != nullptr) {
        junit_case.skipped = *message;
      } else if (part.name == "failure" && message != nullptr && part.Attribute("type")) {
        junit_case.failure = *message;
        junit_case.failure_type = *part.Attribute("type");
        junit_case.details = part.text;
      } else {
        return fail("test case '" + *name + "' holds something other than <skipped>/<failure>");
      }
    }
    result.cases.push_back(std::move(junit_case));
  }
  return result;
}

}  // namespace zulsim::tool
