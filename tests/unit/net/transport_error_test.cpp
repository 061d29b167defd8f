// The category words of transport failures, as the Exchange relay names
// them in "Exchange-Server nicht erreichbar (...)".
#include "net/transport_error.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace {

using qdx::net::io_category_text;

TEST(TransportErrorCategory, SocketErrorsHaveTheirWords) {
  struct Row {
    int errnum;
    const char* words;
  } rows[] = {
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset"},
      {ETIMEDOUT, "timed out"},
      {EHOSTUNREACH, "host unreachable"},
      {ENETUNREACH, "network unreachable"},
      {ENETDOWN, "network down"},
      {ECONNABORTED, "connection aborted"},
      {ENOTCONN, "not connected"},
      {EADDRINUSE, "address in use"},
      {EADDRNOTAVAIL, "address not available"},
      {EPIPE, "broken pipe"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {EAGAIN, "operation would block"},
      {ENOENT, "entity not found"},
      {EIO, "other error"},
      {EPROTO, "other error"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(io_category_text(qdx::net::io_category_from_errno(r.errnum)), r.words) << r.errnum;
    // The networking library reports connect failures as system codes.
    const auto from_code = qdx::net::transport_error_from_code(std::error_code(r.errnum, std::system_category()));
    EXPECT_STREQ(io_category_text(from_code.category), r.words) << r.errnum;
    EXPECT_FALSE(from_code.tls_layer);
  }
}

}  // namespace
