// The POSIX pieces the engines that run a TPM in another process share: a
// file descriptor that closes itself, whole reads and writes over sockets
// (never SIGPIPE), passing a descriptor along, and a child's clean start.
#ifndef ZULSIM_PROCESSIO_H_
#define ZULSIM_PROCESSIO_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace zulsim {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A connected pair of AF_UNIX stream sockets, both close-on-exec; false (and
// errno set) when the system refuses.
bool SocketPair(UniqueFd &first, UniqueFd &second);

// All `size` bytes, or false (the peer has gone, or an error), over a socket
// or a pipe. Interrupted calls are resumed; a write to a closed socket fails
// instead of raising SIGPIPE.
bool WriteAll(int fd, const void *data, size_t size);
bool ReadExactly(int fd, void *data, size_t size);

// Over a socket: writes `size` bytes with `pass` attached (SCM_RIGHTS); -1 passes nothing.
bool WriteWithDescriptor(int fd, const void *data, size_t size, int pass);
// Reads exactly `size` bytes; a descriptor attached to them lands in `received`.
bool ReadWithDescriptor(int fd, void *data, size_t size, UniqueFd &received);

// In a child process: closes every descriptor from 3 up except those in `keep`.
void CloseDescriptorsExcept(std::initializer_list<int> keep);

// Everything a file holds, read from its start (a memfd log, say); empty for -1.
std::string ReadWholeFile(int fd);

// "what: strerror(errno)".
std::string SystemError(const std::string &what);

}  // namespace zulsim

#endif  // ZULSIM_PROCESSIO_H_
