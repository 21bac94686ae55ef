// One table of names per enum: each value once, with the name the command
// line, the JSON report, the replay line, the matrix and the soak all use,
// and a line of help.
#ifndef ZULSIM_NAMES_H_
#define ZULSIM_NAMES_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zulsim {

template <typename Value>
struct Named {
  Value value;
  std::string_view name;
  std::string_view help;
};

template <typename Value>
class NameTable {
 public:
  template <size_t N>
  constexpr explicit NameTable(const Named<Value> (&entries)[N]) : entries_(entries, N) {}

  std::span<const Named<Value>> entries() const { return entries_; }

  // The value's name; empty when the table does not name it.
  std::string_view Name(const Value &value) const {
    for (const Named<Value> &entry : entries_) {
      if (entry.value == value) {
        return entry.name;
      }
    }
    return {};
  }

  std::optional<Value> Find(std::string_view name) const {
    for (const Named<Value> &entry : entries_) {
      if (entry.name == name) {
        return entry.value;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Named<Value> &entry : entries_) {
      names.emplace_back(entry.name);
    }
    return names;
  }

  // "fresh (needs Startup), started (...)": every name with its help, for --help.
  std::string Describe() const {
    std::string text;
    for (const Named<Value> &entry : entries_) {
      text += text.empty() ? "" : ", ";
      text += entry.name;
      if (!entry.help.empty()) {
        text += " (" + std::string(entry.help) + ")";
      }
    }
    return text;
  }

 private:
  std::span<const Named<Value>> entries_;
};

}  // namespace zulsim

#endif  // ZULSIM_NAMES_H_
