/*
 * Parses numbers, checks file options and writes the program's output. A path is checked while the
 * command line is parsed, so a bad one is refused before any work, and WriteOutput resolves it
 * again when the text is ready. Regular files are replaced through a temporary file, while devices
 * and FIFOs are written in place. Standard output is shared state: once ClaimStdout has run, "-"
 * writes to a kept copy of it and ordinary printing goes to standard error.
 */
#include "tools/zulsim/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace zulsim::tool {

namespace {

// A stream can fail without setting errno; zero would otherwise read as success in the message.
std::string ErrorText(int error) { return error != 0 ? std::strerror(error) : "write error"; }
std::string ErrorText() { return ErrorText(errno); }

// A path without a slash lies in ".", and "/name" lies in "/" and not in an empty string.
std::string Directory(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names once its symbolic links are followed (a dangling
// link names the file it would create); empty, with `error` set, when the
// chain cannot be followed.
std::string FollowLinks(const std::string &path, std::string &error) {
  std::string current = path;
  // The limit ends a cycle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      // A missing name is a valid result, since the output may be a new file. CheckOutputPath
      // checks its directory separately.
      if (errno == ENOENT) {
        return current;
      }
      error = ErrorText();
      return "";
    }
    if (!S_ISLNK(info.st_mode)) {
      return current;
    }
    // Some file systems report a size of 0 for a link, hence the fallback of 255. The extra byte
    // reveals truncation: readlink filling the whole buffer means the target is longer than
    // expected.
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      error = length < 0 ? ErrorText() : "a symbolic link that changed while read";
      return "";
    }
    const std::string next(target.data(), static_cast<size_t>(length));
    // A relative target counts from the link's own directory: /a/b pointing to c gives /a/c.
    current = next.front() == '/' ? next : Directory(current) + "/" + next;
  }
  error = "too many levels of symbolic links";
  return "";
}

// Where WriteOutput("-") writes: standard output, or the descriptor
// ClaimStdout kept of it.
int stdout_fd = STDOUT_FILENO;
// Empty until ClaimStdout succeeds, then the option that holds standard output, named when a
// second one asks for it.
std::string stdout_claimed_by;

// Continues after partial writes and interruptions. On failure errno holds the reason for the
// caller; a write of zero bytes sets none, so one is supplied.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      if (wrote == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Always returns false, so that callers can report and return in one statement. The error is
// passed by value because later calls may change errno.
bool Fail(const std::string &what, int error) {
  std::fprintf(stderr, "zulsim: cannot write %s: %s\n", what.c_str(), ErrorText(error).c_str());
  return false;
}

// Written in place: a device or a FIFO, opened as it is (never created,
// never truncated, never replaced).
bool WriteInPlace(const std::string &path, const std::string &file, const std::string &text) {
  const int fd = open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(path, errno);
  }
  const bool wrote = WriteAll(fd, text);
  // Saved before close, which may overwrite errno. An error from close is reported only if the
  // writing itself succeeded.
  const int error = errno;
  if (close(fd) != 0 && wrote) {
    return Fail(path, errno);
  }
  return wrote ? true : Fail(path, error);
}

// Written whole: a temporary file beside `file`, renamed over it.
bool WriteWhole(const std::string &path, const std::string &file, const struct stat *existing,
                const std::string &text) {
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // mkostemp replaces the X's in this string, which afterwards holds the real name.
  std::string temporary = Directory(file) + "/." + BaseName(file) + ".zulsim-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(path, errno);
  }
  // mkostemp creates the file with mode 0600, so both branches set the mode. The owner is changed
  // first, since fchown can clear the set-user-ID and set-group-ID bits. Failures here are ignored
  // and do not stop the output.
  if (existing != nullptr) {
    // The file keeps its mode (and, where we may, its owner).
    (void)!fchown(fd, existing->st_uid, existing->st_gid);
    (void)!fchmod(fd, existing->st_mode & 07777);
  } else {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives a
    // new file mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    (void)!fchmod(fd, 0666 & ~mask);
  }
  bool wrote = WriteAll(fd, text);
  int error = errno;
  if (close(fd) != 0 && wrote) {
    wrote = false;
    error = errno;
  }
  // Renaming comes only after a complete write and close, so a failure before it leaves the old
  // file untouched.
  if (wrote && rename(temporary.c_str(), file.c_str()) != 0) {
    wrote = false;
    error = errno;
  }
  if (!wrote) {
    unlink(temporary.c_str());
    return Fail(path, error);
  }
  return true;
}

// Never returns; the callers rely on the throw to stop.
void Refuse(const std::string &option, const std::string &message) {
  throw CLI::ValidationError(option, message);
}

}  // namespace

// Accepts digits only: a sign, a blank or a lone "0x" is not a number. Both limits are inclusive.
uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t min,
                     uint64_t max) {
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
    // Tests before multiplying, so value never wraps. For 18446744073709551616 the last digit is 6
    // and the limit (UINT64_MAX - 6) / 10 is 1844674407370955160, one less than the value so far.
    // The loop goes on, so a bad character later is still reported as not a number.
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

CLI::Option *AddOutputOption(CLI::App *command, const std::string &name, std::string &target,
                             const std::string &help) {
  // The callback runs during parsing, after this function has returned: name is captured by value,
  // and target must still exist then. It is assigned only once the path has passed.
  return command
      ->add_option_function<std::string>(
          name,
          [&target, name](const std::string &path) {
            CheckOutputPath(path, name);
            target = path;
          },
          help + " (- for standard output)")
      ->type_name("FILE");
}

CLI::Option *AddInputOption(CLI::App *command, const std::string &name, std::string &target,
                            const std::string &help) {
  return command
      ->add_option_function<std::string>(
          name,
          [&target, name](const std::string &path) {
            // Only an empty name is refused here; whether the file can be read is left to whoever
            // opens it.
            if (path.empty()) {
              Refuse(name, "needs a file name (or - for standard input)");
            }
            target = path;
          },
          help + " (- for standard input)")
      ->type_name("FILE");
}

void CheckOutputPath(const std::string &path, const std::string &option) {
  if (path.empty()) {
    Refuse(option, "needs a file name (or - for standard output)");
  }
  if (path == "-") {
    return;
  }
  std::string error;
  const std::string file = FollowLinks(path, error);
  if (file.empty()) {
    Refuse(option, "cannot write '" + path + "': " + error);
  }
  struct stat info {};
  if (stat(file.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      Refuse(option, "'" + path + "' is a directory");
    }
    if (S_ISSOCK(info.st_mode)) {
      Refuse(option, "'" + path + "' is a socket");
    }
    // Replacing a file by rename needs no write permission on the file itself, so without this
    // test a read-only file would be replaced.
    if (access(file.c_str(), W_OK) != 0) {
      Refuse(option, "cannot write '" + path + "': " + ErrorText());
    }
    if (!S_ISREG(info.st_mode)) {
      return;  // a device or a FIFO, written in place
    }
  }
  // Reached for new and for regular files: WriteWhole creates its temporary file in this
  // directory, so it must exist and be writable.
  const std::string directory = Directory(file);
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Refuse(option, "cannot write '" + path + "': no directory '" + directory + "'");
  }
  if (access(directory.c_str(), W_OK) != 0) {
    Refuse(option, "cannot write '" + path + "': directory '" + directory + "' is not writable");
  }
}

bool WriteOutput(const std::string &path, const std::string &text) {
  if (path == "-") {
    // Both buffers are emptied first, because WriteAll goes straight to the descriptor and would
    // overtake text printed earlier.
    std::cout.flush();
    std::fflush(stdout);
    return WriteAll(stdout_fd, text) ? true : Fail("the output", errno);
  }
  std::string error;
  const std::string file = FollowLinks(path, error);
  if (file.empty()) {
    std::fprintf(stderr, "zulsim: cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  struct stat info {};
  // No existing file is passed on, so WriteWhole gives the new one its mode from the umask.
  if (stat(file.c_str(), &info) != 0) {
    return WriteWhole(path, file, nullptr, text);
  }
  if (S_ISREG(info.st_mode)) {
    return WriteWhole(path, file, &info, text);
  }
  if (S_ISDIR(info.st_mode)) {
    return Fail(path, EISDIR);
  }
  return WriteInPlace(path, file, text);
}

void ClaimStdout(const std::string &option) {
  if (!stdout_claimed_by.empty()) {
    Refuse(option, "- is standard output, which " + stdout_claimed_by + " - already writes to");
  }
  // Text printed so far still belongs to the real standard output, so it must leave the buffers
  // before the descriptor is redirected.
  std::cout.flush();
  std::fflush(stdout);
  // Asks for a descriptor from 3 up, clear of the three standard ones, and not inherited by
  // programs started later.
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    Refuse(option, "cannot set standard output aside: " + ErrorText());
  }
  // Recorded only after both calls have succeeded, so a refused claim leaves WriteOutput's target
  // as it was.
  stdout_fd = kept;
  stdout_claimed_by = option;
}

// Buffered output may fail only when flushed, so both layers are flushed and checked; ferror also
// catches an earlier failure that the last flush would not show.
bool FinishStdout() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zulsim: cannot write the output: %s\n", ErrorText().c_str());
    return false;
  }
  return true;
}

}  // namespace zulsim::tool
