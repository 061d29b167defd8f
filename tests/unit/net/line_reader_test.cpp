// The shared line reader over a real loopback connection: line ends, the
// byte bound, the end of the stream, silence.
#include "net/line_reader.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using qdx::net::LineError;
using qdx::net::LineReader;

struct Outcome {
  std::vector<std::string> lines;
  LineError::Kind end = LineError::Kind::transport;
};

// Reads lines until the first error, each with its own deadline.
Outcome read_all(const std::string& script, std::size_t max_bytes, std::size_t buffer_size,
                 std::chrono::milliseconds per_line = 10s) {
  qdx::test::FakeServer server(script);
  asio::io_context io;
  Outcome out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket sock(io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
        qdx::net::Stream stream(std::move(sock));
        LineReader reader(buffer_size);
        for (int i = 0; i < 1000; ++i) {
          auto line = co_await reader.read_line(stream, max_bytes, LineReader::Clock::now() + per_line);
          if (!line) {
            out.end = line.error().kind;
            break;
          }
          out.lines.push_back(std::move(*line));
        }
        done = true;
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_TRUE(done);
  return out;
}

TEST(LineReader, LinesAndEnds) {
  using K = LineError::Kind;
  struct Case {
    const char* name;
    const char* script;
    std::size_t max_bytes;
    std::size_t buffer;
    std::vector<std::string> lines;
    K end;
  };
  const Case cases[] = {
      {"CR LF, bare LF and CR CR LF end a line alike", "I: a\\r\\nb\\nc\\r\\r\\n\nX", 100, 8192, {"a", "b", "c"}, K::closed},
      {"empty lines are lines", "I: \\r\\n\\n+OK\\r\\n\nX", 100, 8192, {"", "", "+OK"}, K::closed},
      {"bytes before the end of the stream are a last line", "I: one\\r\\ntail\nX", 100, 8192, {"one", "tail"}, K::closed},
      {"a lone CR at the end of the stream is an empty last line", "I: x\\n\\r\nX", 100, 8192, {"x", ""}, K::closed},
      {"lines across buffer fills, a 4-byte buffer", "I: hello world\\r\\n+OK fine\\r\\n\nX", 100, 4,
       {"hello world", "+OK fine"}, K::closed},
      {"a CR in the middle stays", "I: a\\rb\\r\\n\nX", 100, 8192, {"a\rb"}, K::closed},
      {"a NUL byte stays", "I: a\\x00b\\r\\n\nX", 100, 8192, {std::string("a\0b", 3)}, K::closed},
      {"a line of exactly the bound with its CR LF", "I: 12345678\\r\\n\nX", 10, 8192, {"12345678"}, K::closed},
      {"one byte over the bound", "I: 123456789\\r\\n\nX", 10, 8192, {}, K::too_long},
      {"over the bound across fills, before any LF", "I: 0123456789abcdef\nW: 3000\nX", 10, 4, {}, K::too_long},
      {"a good line, then one over the bound", "I: ok\\r\\n0123456789abc\\r\\n\nX", 10, 8192, {"ok"}, K::too_long},
      {"nothing at all: closed", "X", 100, 8192, {}, K::closed},
      {"silence: the deadline", "I: +OK\\r\\n\nW: 3000\nX", 100, 8192, {"+OK"}, K::timed_out},
      {"half a line, then silence", "I: +O\nW: 3000\nX", 100, 8192, {}, K::timed_out},
      {"a reset is a transport error", "I: a\\r\\n\nX!", 100, 8192, {"a"}, K::transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = read_all(c.script, c.max_bytes, c.buffer, 300ms);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(c.end));
  }
}

TEST(LineReader, ManyLinesThroughASmallBufferKeepEveryByte) {
  std::string script = "I: ";
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    want.push_back(std::to_string(i) + std::string(i % 37, 'x'));
    script += want.back() + "\\r\\n";
  }
  script += "\nX";
  Outcome got = read_all(script, 1000, 7);
  EXPECT_EQ(got.lines, want);
  EXPECT_EQ(got.end, LineError::Kind::closed);
}

TEST(LineReader, StripLineEnd) {
  EXPECT_EQ(qdx::net::strip_line_end("a\r\n\r\r\n"), "a");
  EXPECT_EQ(qdx::net::strip_line_end("\r\n"), "");
  EXPECT_EQ(qdx::net::strip_line_end("a\rb"), "a\rb");
}

}  // namespace
