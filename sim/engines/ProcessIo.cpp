/*
 * Moves bytes and descriptors between processes, and closes what a child should not inherit. The
 * four functions that read or write an exact size share one loop, Transfer, and differ in the step
 * they hand it: one system call that may move fewer bytes than asked. Failure is a plain false
 * with the cause in errno, so SystemError has to be called before anything else changes errno.
 */
#include "sim/engines/ProcessIo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zulsim {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

bool SocketPair(UniqueFd &first, UniqueFd &second) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return false;
  }
  first.Reset(fds[0]);
  second.Reset(fds[1]);
  return true;
}

namespace {

// Moves all `size` bytes, `step` at a time (a read or write of up to the
// given count: the bytes moved, 0 at the peer's end, -1 with errno): false
// when the peer ended first or a call failed other than by an interrupt.
template <typename Step>
bool Transfer(char *bytes, size_t size, Step step) {
  while (size > 0) {
    const ssize_t moved = step(bytes, size);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      // A peer's orderly end leaves errno untouched, so one is set for callers that format it. A
      // size of 0 never gets here: it succeeds without a call.
      if (moved == 0) {
        errno = EPIPE;
      }
      return false;
    }
    bytes += moved;
    size -= static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace

bool WriteWithDescriptor(int fd, const void *data, size_t size, int pass) {
  return Transfer(const_cast<char *>(static_cast<const char *>(data)), size,
                  [&](char *bytes, size_t left) {
                    iovec io = {bytes, left};
                    msghdr message = {};
                    message.msg_iov = &io;
                    message.msg_iovlen = 1;
                    // Aligned as a cmsghdr because CMSG_FIRSTHDR returns a pointer into this
                    // buffer.
                    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                    if (pass >= 0) {
                      message.msg_control = control;
                      message.msg_controllen = sizeof control;
                      cmsghdr *header = CMSG_FIRSTHDR(&message);
                      header->cmsg_level = SOL_SOCKET;
                      header->cmsg_type = SCM_RIGHTS;
                      header->cmsg_len = CMSG_LEN(sizeof(int));
                      std::memcpy(CMSG_DATA(header), &pass, sizeof(int));
                    }
                    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
                    // The lambda holds pass by reference, so after a short write the remaining
                    // bytes go without a second copy of the descriptor. An interrupted call
                    // returns -1 and keeps pass for the retry.
                    if (sent > 0) {
                      pass = -1;  // gone with the first bytes
                    }
                    return sent;
                  });
}

bool WriteAll(int fd, const void *data, size_t size) {
  return Transfer(const_cast<char *>(static_cast<const char *>(data)), size,
                  [&](char *bytes, size_t left) {
                    const ssize_t sent = send(fd, bytes, left, MSG_NOSIGNAL);
                    // send works on sockets only: on a pipe it fails with ENOTSOCK, having written
                    // nothing, and write takes over.
                    return sent < 0 && errno == ENOTSOCK ? write(fd, bytes, left) : sent;
                  });
}

bool ReadWithDescriptor(int fd, void *data, size_t size, UniqueFd &received) {
  return Transfer(static_cast<char *>(data), size, [&](char *bytes, size_t left) {
    iovec io = {bytes, left};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
          header->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(header), sizeof(int));
        // Reset closes a descriptor taken earlier in the same transfer, so the last one to arrive
        // is kept.
        received.Reset(passed);
      }
    }
    return got;
  });
}

bool ReadExactly(int fd, void *data, size_t size) {
  return Transfer(static_cast<char *>(data), size,
                  [&](char *bytes, size_t left) { return read(fd, bytes, left); });
}

// Closes the gaps between the kept descriptors in ascending order: {5, 9} closes 3 to 4, 6 to 8,
// then 10 and up. Duplicates and values below 3 fall under `from` and are skipped.
void CloseDescriptorsExcept(std::initializer_list<int> keep) {
  std::vector<int> kept(keep.begin(), keep.end());
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (int fd : kept) {
    if (fd < static_cast<int>(from)) {
      continue;
    }
    if (static_cast<unsigned>(fd) > from) {
      close_range(from, static_cast<unsigned>(fd) - 1, 0);
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, UINT_MAX, 0);
}

std::string ReadWholeFile(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  // pread leaves the file position alone, which matters when another process writes through the
  // same open file. A read error ends the loop like the end of the file.
  for (ssize_t got; fd >= 0 && (got = pread(fd, chunk, sizeof chunk, offset)) > 0; offset += got) {
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace zulsim
