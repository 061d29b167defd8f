// The HTTP/1.1 response reader over a socketpair: the input is what the
// server sends before it closes. Every input is read twice, through an
// 8 KiB buffer and through a tiny one, and both runs must see the same
// responses and the same end: a split line or chunk must not change the
// outcome. Bounds are checked on every response.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net/http_response.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace http_response_target {

namespace {

using qdx::net::HttpLimits;

struct Run {
  std::vector<std::string> seen;  // status, headers and body of each response
  int end = -1;                   // the failure kind that ended the run
  std::string detail;
};

Run read_all(const std::string& bytes, std::size_t buffer, const HttpLimits& limits) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(sv[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  ::close(sv[1]);
  asio::io_context io;
  Run out;
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), sv[0]);
  qdx::net::Stream stream(std::move(s));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        qdx::net::LineReader reader(buffer);
        for (int i = 0; i < 64; ++i) {
          auto r = co_await qdx::net::read_http_response(stream, reader,
                                                         qdx::net::LineReader::Clock::now() + std::chrono::seconds(10),
                                                         limits);
          if (!r) {
            out.end = static_cast<int>(r.error().kind);
            out.detail = r.error().detail;
            co_return;
          }
          CHECK(r->body.size() <= limits.max_body);
          CHECK(r->headers.size() <= limits.max_header_names);
          std::string one = std::to_string(r->status) + (r->keep ? " keep\n" : " close\n");
          for (const auto& [name, value] : r->headers) {
            for (char c : name) CHECK(!(c >= 'A' && c <= 'Z'));
            one += name + ": " + value + "\n";
          }
          out.seen.push_back(one + "\n" + r->body);
          if (!r->keep) {
            co_return;
          }
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(http_response) {
  if (size < 1) return 0;
  HttpLimits limits;
  limits.max_body = 1 + data[0] * 64;
  limits.max_line = 64 + data[0] * 4;
  limits.max_header_names = 8;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Run a = read_all(bytes, 8192, limits);
  Run b = read_all(bytes, 1 + data[0] % 7, limits);
  CHECK(a.seen == b.seen);
  CHECK(a.end == b.end);
  CHECK(a.detail == b.detail);
  return 0;
}

}  // namespace http_response_target
