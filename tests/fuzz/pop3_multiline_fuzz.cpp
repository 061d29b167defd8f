// POP3 multi-line reading over a stream: the server's bytes after a "+OK"
// go through a socketpair into pop3_read_multiline, read through the
// session's 8 KiB buffer and through a tiny one, under a byte limit the
// first input byte picks. Both runs must agree with a plain reader written
// here over the same bytes (split at LF, trailing CRs and LFs dropped,
// the answer budget of reply.h): the same lines, and the same end (the
// lone ".", too large, or the stream closed). The joined and the line by
// line readers must give the same answer.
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
#include "mail/pop3/reply.h"
#include "mail/pop3/session.h"
#include "mail/session/session.h"
#include "fuzz_target.h"

// The session layer's TLS opening lives with the IMAP sessions; a session
// made over a socketpair here never opens one.
asio::awaitable<qdx::Result<std::unique_ptr<qdx::net::TlsStream>, qdx::mail::MailError>> qdx::mail::tls_connect(
    asio::ip::tcp::socket, std::string, std::chrono::milliseconds) {
  std::abort();
}

namespace pop3_multiline_target {

using namespace qdx::mail;
using namespace qdx::mail::pop3;

namespace {

enum class End { dot, too_large, other };

struct Outcome {
  std::vector<std::string> lines;
  std::string joined;
  End end = End::other;
  bool operator==(const Outcome&) const = default;
};

End end_of(const MailError& e) { return e == pop3_too_large_error() ? End::too_large : End::other; }

Outcome model(std::string_view in, std::uint64_t limit) {
  Outcome out;
  Pop3AnswerBudget budget(limit);
  for (;;) {
    std::size_t bound = budget.next_line_bound();
    std::size_t lf = in.find('\n');
    std::string_view line;
    if (lf == std::string_view::npos) {
      if (in.size() >= bound) {
        out.end = End::too_large;
        return out;
      }
      if (in.empty()) return out;  // closed
      line = in;
      in = {};
    } else {
      if (lf + 1 > bound) {
        out.end = End::too_large;
        return out;
      }
      line = in.substr(0, lf);
      in.remove_prefix(lf + 1);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view text;
    switch (budget.take(line, text)) {
      case Pop3AnswerBudget::Step::end:
        out.end = End::dot;
        out.joined = pop3_join_lines(out.lines);
        return out;
      case Pop3AnswerBudget::Step::too_large:
        out.end = End::too_large;
        return out;
      case Pop3AnswerBudget::Step::line:
        out.lines.emplace_back(text);
        break;
    }
  }
}

Pop3Session session_over(asio::io_context& io, const std::string& bytes, std::size_t buffer) {
  int fd = qdx::fuzz::socket_with_bytes(bytes);
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), fd);
  Pop3Session session(qdx::net::Stream(std::move(s)), Pop3Limits::standard());
  if (buffer) session.reader = qdx::net::LineReader(buffer);
  return session;
}

Outcome over_stream(const std::string& bytes, std::uint64_t limit, std::size_t buffer) {
  asio::io_context io;
  Outcome out;
  Pop3Session a = session_over(io, bytes, buffer);
  Pop3Session b = session_over(io, bytes, buffer);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lines = co_await pop3_read_multiline(a, limit);
        auto joined = co_await pop3_read_multiline_joined(b, limit);
        CHECK(lines.ok() == joined.ok());
        if (lines) {
          out.lines = std::move(*lines);
          out.joined = std::move(*joined);
          CHECK(out.joined == pop3_join_lines(out.lines));
          out.end = End::dot;
        } else {
          CHECK(lines.error() == joined.error());
          out.end = end_of(lines.error());
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(pop3_multiline) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[0] == 0xff ? pop3::capa_max : std::uint64_t{data[0]} * 8;
  const std::size_t tiny = 1 + data[1] % 7;
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  Outcome want = model(bytes, limit);
  Outcome whole = over_stream(bytes, limit, 0);
  Outcome small = over_stream(bytes, limit, tiny);
  if (want.end != End::dot) {
    // Lines taken before a failure are not part of the answer.
    want.lines.clear();
    want.joined.clear();
  }
  CHECK(whole == want);
  CHECK(small == want);
  return 0;
}

}  // namespace pop3_multiline_target
