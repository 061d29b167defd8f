// What the fuzz targets share: a check that aborts with its line (so that
// libFuzzer records the input), and a socketpair whose far end has sent
// the server's bytes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define CHECK(c)                                                          \
  do {                                                                    \
    if (!(c)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #c, __LINE__); \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

namespace qdx::fuzz {

// The near end of a socketpair whose far end has sent `bytes` and then
// closed, or, with `far` given, only shut its writing side and kept
// reading (for a client that writes commands): `*far` is then the caller's
// to close.
inline int socket_with_bytes(const std::string& bytes, int* far = nullptr) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (far) ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(sv[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  if (far) {
    ::shutdown(sv[1], SHUT_WR);
    *far = sv[1];
  } else {
    ::close(sv[1]);
  }
  return sv[0];
}

}  // namespace qdx::fuzz
