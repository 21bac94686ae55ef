/*
 * Validates numbers and output paths given as options, and writes results so that a failed write
 * is reported. Bad option values throw CLI::ValidationError under the option's name, while the
 * writers print to stderr and return false. The path check creates nothing, so the later write
 * still handles its own failures.
 */
#include "tools/zulsim/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

namespace zulsim::tool {

namespace {

// A stream can fail without setting errno, hence the fallback text.
std::string ErrorText() { return errno != 0 ? std::strerror(errno) : "write error"; }

// "a/b.json" gives "a", "/b.json" gives "/" and "b.json" gives ".".
std::string Directory(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t min,
                     uint64_t max) {
  // A bare "0x" is too short to count as hexadecimal, so it is refused at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const unsigned base = hex ? 16 : 10;
  bool ok = !digits.empty();
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      ok = false;
      break;
    }
    // Tested before multiplying, since the product would wrap. With 1844674407370955161 read so
    // far, a decimal digit 5 still fits and 6 overflows. The loop goes on so that a later bad
    // character is still reported as not a number.
    if (value > (UINT64_MAX - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  if (!ok) {
    throw CLI::ValidationError(what, "'" + text + "' is not a number (decimal, or hexadecimal "
                                     "with 0x)");
  }
  if (overflow || value < min || value > max) {
    throw CLI::ValidationError(what, "'" + text + "' is not in range " + std::to_string(min) +
                                         " to " + std::to_string(max));
  }
  return value;
}

void CheckOutputPath(const std::string &path, const std::string &option) {
  if (path.empty()) {
    throw CLI::ValidationError(option, "needs a file name");
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      throw CLI::ValidationError(option, "'" + path + "' is a directory");
    }
  }
  const std::string directory = Directory(path);
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw CLI::ValidationError(option, "cannot write '" + path + "': no directory '" +
                                           directory + "'");
  }
  // The directory must be writable because WriteFileWhole creates its temporary file there.
  if (access(directory.c_str(), W_OK) != 0) {
    throw CLI::ValidationError(option, "cannot write '" + path + "': directory '" + directory +
                                           "' is not writable");
  }
}

bool WriteFileWhole(const std::string &path, const std::string &text) {
  // Staying in the target's directory lets rename replace the target in one step, so readers never
  // see half a file. The process id keeps concurrent runs apart.
  const std::string temporary = path + ".part-" + std::to_string(getpid());
  errno = 0;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered data may fail only when flushed, so this precedes the check.
    out.flush();
    if (!out) {
      std::fprintf(stderr, "zulsim: cannot write %s: %s\n", path.c_str(), ErrorText().c_str());
      out.close();
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "zulsim: cannot write %s: %s\n", path.c_str(), ErrorText().c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool FinishStdout() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zulsim: cannot write the output: %s\n", ErrorText().c_str());
    return false;
  }
  return true;
}

}  // namespace zulsim::tool
