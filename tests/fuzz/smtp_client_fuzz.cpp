// The SMTP client's reply loop over a stream: the server's bytes go through
// a socketpair to a Client that sends NOOP after NOOP, read through an
// 8 KiB buffer and through a tiny one. Both must agree with a plain reader
// written here (the bytes split at LF, trailing CRs and LFs dropped, lines
// of 8 KiB refused, the same ReplyParser): the same replies in order, and
// the same end (a bad reply, a line too long, the stream closed). A second
// connection runs a whole mail transaction over the same bytes, which may
// fail but must not crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "fuzz_check.h"
#include "mail/smtp/client.h"
#include "mail/smtp/reply.h"
#include "fuzz_target.h"

namespace smtp_client_target {

using namespace qdx::mail::smtp;

namespace {

constexpr std::size_t kMaxReplyLine = 8192;  // as in client.cpp
constexpr int kMaxCommands = 16;

struct Outcome {
  std::vector<std::string> replies;  // code and lines
  int end = -1;                      // SmtpErrorKind of the failure; -1: all commands answered
  bool operator==(const Outcome&) const = default;
};

std::string render(const Reply& r) {
  std::string out = std::to_string(r.code);
  for (const auto& l : r.lines) out += "|" + l;
  return out;
}

Outcome model(std::string_view in) {
  Outcome out;
  for (int i = 0; i < kMaxCommands; ++i) {
    ReplyParser parser;
    for (;;) {
      std::size_t lf = in.find('\n');
      std::string_view line;
      if (lf == std::string_view::npos) {
        if (in.size() >= kMaxReplyLine) {
          out.end = static_cast<int>(SmtpErrorKind::response);
          return out;
        }
        if (in.empty()) {
          out.end = static_cast<int>(SmtpErrorKind::network);
          return out;
        }
        line = in;
        in = {};
      } else {
        if (lf + 1 > kMaxReplyLine) {
          out.end = static_cast<int>(SmtpErrorKind::response);
          return out;
        }
        line = in.substr(0, lf);
        in.remove_prefix(lf + 1);
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      auto step = parser.feed(line);
      if (step == ReplyParser::Step::bad) {
        out.end = static_cast<int>(SmtpErrorKind::response);
        return out;
      }
      if (step == ReplyParser::Step::done) {
        out.replies.push_back(render(parser.take()));
        break;
      }
    }
  }
  return out;
}

// The client end of a socketpair whose other end has sent `bytes` and
// shut its writing side; it keeps reading what the client writes.
struct Pair {
  int server = -1;
  int client = -1;
  ~Pair() {
    if (server >= 0) ::close(server);
  }
};

void open_pair(Pair& p, const std::string& bytes) { p.client = qdx::fuzz::socket_with_bytes(bytes, &p.server); }

TransportConfig config() {
  TransportConfig c;
  c.host = "smtp.example.org";
  c.port = 25;
  c.hello_name = "[127.0.0.1]";
  return c;
}

Outcome noops(const std::string& bytes, std::size_t buffer) {
  Pair p;
  open_pair(p, bytes);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), p.client);
  Client client(config(), qdx::net::Stream(std::move(s)), buffer);
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kMaxCommands; ++i) {
          auto r = co_await client.noop();
          if (!r) {
            out.end = static_cast<int>(r.error().kind);
            co_return;
          }
          CHECK(r->code >= 200 && r->code <= 599);
          out.replies.push_back(render(*r));
        }
      },
      asio::detached);
  io.run();
  return out;
}

void transaction(const std::string& bytes) {
  Pair p;
  open_pair(p, bytes);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), p.client);
  Client client(config(), qdx::net::Stream(std::move(s)));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Envelope e{"a@example.org", {"b@example.org", "c@example.org"}};
        auto sent = co_await client.send(e, "Subject: x\r\n\r\n.\r\nText\r\n");
        if (sent) (void)co_await client.quit();
      },
      asio::detached);
  io.run();
}

}  // namespace

QDX_FUZZ_TARGET(smtp_client) {
  if (size < 1) return 0;
  const std::size_t tiny = 1 + data[0] % 7;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome want = model(bytes);
  CHECK(noops(bytes, 0) == want);
  CHECK(noops(bytes, tiny) == want);
  transaction(bytes);
  return 0;
}

}  // namespace smtp_client_target
