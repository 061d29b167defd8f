// The HTTP/1.1 response reader against scripted server bytes over loopback:
// status lines, header blocks, interim answers, the three body forms, the
// bounds, and the ways a connection ends.
#include "net/http_response.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using qdx::net::HttpFailure;
using qdx::net::HttpLimits;
using qdx::net::HttpResponse;
using Kind = HttpFailure::Kind;

struct Read {
  std::optional<HttpResponse> response;
  std::optional<HttpFailure> failure;
};

// Runs one scripted exchange and returns how the read ended. In the scripts a double backslash
// reaches the server as an escape that it turns into the byte, while a single \n ends a script
// line; a script ending in X closes the connection, X! resets it.
Read read_response(const std::string& script, std::size_t buffer, HttpLimits limits = {},
                   std::chrono::milliseconds deadline = 10s, const qdx::net::BeforeBody& before_body = {}) {
  qdx::test::FakeServer server(script);
  asio::io_context io;
  Read out;
  bool done = false;
  // Connected before the read starts: on loopback a blocking connect returns
  // with the handshake, so a script that resets at once cannot fail the
  // connect instead of the read.
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        qdx::net::Stream stream(std::move(sock));
        qdx::net::LineReader reader(buffer);
        auto r = co_await qdx::net::read_http_response(stream, reader, qdx::net::LineReader::Clock::now() + deadline,
                                                       limits, before_body);
        if (r)
          out.response = std::move(*r);
        else
          out.failure = r.error();
        done = true;
      },
      asio::detached);
  // Nothing in the coroutine runs before this call, which returns as soon as the work is done. Its
  // 20 s exceed the default deadline of 10 s, so a slow read ends as timed_out in the result, and
  // one that outlasts its deadline leaves done false.
  io.run_for(20s);
  EXPECT_TRUE(done);
  return out;
}

// Rows with a status use body and keep; rows with -1 use failure and detail and fill body and keep
// only to reach them.
struct Case {
  const char* name;
  std::string script;
  int status;  // -1: a failure is expected
  std::string body;
  bool keep = true;
  Kind failure = Kind::broken;
  std::string detail;
};

void run_cases(const std::vector<Case>& cases, HttpLimits limits = {}) {
  // Each case runs with a roomy buffer and with one of 3 bytes, where even the status line spans
  // many refills; the result must not depend on where the bytes are cut.
  for (std::size_t buffer : {std::size_t{8192}, std::size_t{3}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " (buffer " + std::to_string(buffer) + ")");
      Read r = read_response(c.script, buffer, limits);
      if (c.status < 0) {
        // A failed ASSERT returns from run_cases, so the cases after it are not run.
        ASSERT_TRUE(r.failure) << "status " << (r.response ? r.response->status : 0);
        EXPECT_EQ(r.failure->kind, c.failure);
        // Compared even when the row names no detail: such failures must carry an empty one.
        EXPECT_EQ(r.failure->detail, c.detail);
      } else {
        ASSERT_TRUE(r.response) << "failure " << static_cast<int>(r.failure->kind) << " " << r.failure->detail;
        EXPECT_EQ(r.response->status, c.status);
        EXPECT_EQ(r.response->body, c.body);
        EXPECT_EQ(r.response->keep, c.keep);
      }
    }
  }
}

TEST(HttpResponse, StatusLines) {
  // The status is the second field, read as a 16-bit number, so 65535 passes and 65536 does not; a
  // plus sign is accepted and the reason is optional. Kind lost means no usable status line came,
  // be it a close, a reset or bytes that are not UTF-8.
  run_cases({
      {"a plain 200", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok\nW: 3000", 200, "ok"},
      {"the version is not looked at", "I: XYZ 200\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000", 200, ""},
      {"a leading plus", "I: HTTP/1.1 +404 Gone\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000", 404, ""},
      {"a bare LF ends lines too", "I: HTTP/1.1 200 OK\\nContent-Length: 1\\n\\nx\nW: 3000", 200, "x"},
      {"status 65535", "I: HTTP/1.1 65535 x\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000", 65535, ""},
      {"status 65536", "I: HTTP/1.1 65536 x\\r\\n\\r\\n\nX", -1, "", true, Kind::bad_status},
      {"no status field", "I: HTTP/1.1\\r\\n\\r\\n\nX", -1, "", true, Kind::bad_status},
      {"a word as status", "I: HTTP/1.1 OK 200\\r\\n\\r\\n\nX", -1, "", true, Kind::bad_status},
      {"nothing before the close", "X", -1, "", true, Kind::lost},
      {"a status line that is not UTF-8", "I: HTTP/1.1 200 \\xff\\r\\n\\r\\n\nX", -1, "", true, Kind::lost},
      {"reset before the status line", "X!", -1, "", true, Kind::lost},
  });
}

TEST(HttpResponse, HeaderBlocks) {
  // After the status line these failures are broken, with the cause in detail. Lines are trimmed,
  // so one of blanks alone ends the block. \xc3 opens a two-byte UTF-8 sequence that the CR behind
  // it cannot complete.
  run_cases({
      // The connection must not end inside the header block, whatever the
      // status: a status line and a close is no response.
      {"a status line and a close", "I: HTTP/1.1 200 OK\\r\\n\nX", -1, "", true, Kind::broken,
       "unexpected end of file"},
      {"a 204 cut inside its headers", "I: HTTP/1.1 204 No Content\\r\\nDate: x\\r\\n\nX", -1, "", true, Kind::broken,
       "unexpected end of file"},
      {"reset inside the headers", "I: HTTP/1.1 200 OK\\r\\nDate: x\\r\\n\nX!", -1, "", true, Kind::broken,
       "connection reset"},
      {"a header line that is not UTF-8", "I: HTTP/1.1 200 OK\\r\\nX-A: \\xc3\\r\\n\\r\\n\nX", -1, "", true,
       Kind::broken, "invalid data"},
      {"a line without a colon is ignored", "I: HTTP/1.1 200 OK\\r\\nnonsense\\r\\nContent-Length: 1\\r\\n\\r\\nz\nW: 3000",
       200, "z"},
      {"white space around names and values", "I: HTTP/1.1 200 OK\\r\\n  Content-Length :  1  \\r\\n\\r\\nz\nW: 3000",
       200, "z"},
      {"a line of blanks ends the block", "I: HTTP/1.1 204 x\\r\\n   \\r\\n\nW: 3000", 204, ""},
  });
}

TEST(HttpResponse, RepeatedNamesAreJoinedAndLowerCased) {
  // Both spellings land under one lower-case name, joined by a comma and a blank in order of
  // arrival. Blanks around a value are cut, the one before the semicolon stays.
  Read r = read_response(
      "I: HTTP/1.1 401 Unauthorized\\r\\nWWW-Authenticate: NTLM\\r\\nwww-authenticate: Negotiate\\r\\n"
      "Content-Type:  text/xml ; charset=utf-8 \\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000",
      8192);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 401);
  ASSERT_TRUE(r.response->header("www-authenticate"));
  EXPECT_EQ(*r.response->header("www-authenticate"), "NTLM, Negotiate");
  EXPECT_EQ(*r.response->header("content-type"), "text/xml ; charset=utf-8");
  EXPECT_EQ(r.response->headers.size(), 3u);
}

// Content-Length is one of the distinct names, hence distinct - 1 numbered ones: 200 gives X-0 to
// X-198. With repeats above 0, X-Same adds one name more.
std::string many_headers(int distinct, int repeats) {
  std::string s = "I: HTTP/1.1 200 OK\\r\\n";
  for (int i = 0; i < distinct - 1; ++i) s += "X-" + std::to_string(i) + ": v\\r\\n";
  for (int i = 0; i < repeats; ++i) s += "X-Same: v\\r\\n";
  s += "Content-Length: 0\\r\\n\\r\\n\nW: 3000";
  return s;
}

TEST(HttpResponse, HeaderNameCount) {
  // The bound of 200 counts names after joining, not lines: the last row has 1001 header lines but
  // two names.
  run_cases({
      {"200 distinct names", many_headers(200, 0), 200, ""},
      {"201 distinct names", many_headers(201, 0), -1, "", true, Kind::too_many_headers},
      {"one name a thousand times", many_headers(1, 1000), 200, ""},
  });
}

TEST(HttpResponse, InterimAnswers) {
  // An interim answer is read with its headers and dropped, and the reader goes on to the next
  // status line; this may happen more than once. 101 is the exception, because after it the
  // connection no longer speaks HTTP/1.1.
  run_cases({
      {"100 Continue before the answer",
       "I: HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok\nW: 3000", 200, "ok"},
      {"103 Early Hints with headers, then 102",
       "I: HTTP/1.1 103 Early Hints\\r\\nLink: </a>\\r\\n\\r\\nHTTP/1.1 102 Processing\\r\\n\\r\\n"
       "HTTP/1.1 201 Created\\r\\nContent-Length: 1\\r\\n\\r\\nc\nW: 3000",
       201, "c"},
      {"101 Switching Protocols is refused", "I: HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: h2c\\r\\n\\r\\n\nW: 3000",
       -1, "", true, Kind::bad_status},
      // The server saw the request: this is no lost attempt to repeat.
      {"a close after 100 Continue", "I: HTTP/1.1 100 Continue\\r\\n\\r\\n\nX", -1, "", true, Kind::broken,
       "unexpected end of file"},
  });
  Read r = read_response(
      "I: HTTP/1.1 103 Early Hints\\r\\nLink: </a>\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000",
      8192);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->header("link"), nullptr) << "the interim answer's headers are dropped";
}

// The headers decide how the body ends: chunked beats a length, a numeric Content-Length comes
// next, and otherwise the body runs to the close, except that 204 and 304 without a length have
// none. A body read to the close sets keep to false, as the connection is used up; 5x is no number
// and lands there with all seven bytes. The gzip coding is not undone.
TEST(HttpResponse, Bodies) {
  // A chunk size is hex, so A means ten; a plus may lead it and an extension starts at the
  // semicolon, but a blank before that spoils it. The 17-digit size is 2^64 and does not parse,
  // while sixteen F fit and fail on the size bound instead. A stream ending where a size belongs
  // is bad_chunk, one ending inside data is broken, and one ending after the last chunk is
  // complete. 62914561 is 60 MiB plus one, refused without a body byte sent.
  run_cases({
      {"chunked with extensions and trailers",
       "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3;name=value\\r\\nabc\\r\\n"
       "A;x\\r\\n0123456789\\r\\n0\\r\\nX-Trailer: 1\\r\\nX-Other: 2\\r\\n\\r\\n\nW: 3000",
       200, "abc0123456789"},
      {"gzip listed before chunked is chunked",
       "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: gzip, CHUNKED\\r\\n\\r\\n+2\\r\\nhi\\r\\n0\\r\\n\\r\\n\nW: 3000", 200,
       "hi"},
      {"chunked wins over a length",
       "I: HTTP/1.1 200 OK\\r\\nContent-Length: 99\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nq\\r\\n0\\r\\n\\r\\n\nW: "
       "3000",
       200, "q"},
      {"a close after the last chunk", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nq\\r\\n0\\r\\n\nX",
       200, "q"},
      {"an unreadable chunk size", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nzz\\r\\n\nX", -1, "", true,
       Kind::bad_chunk},
      {"white space before a chunk extension", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1 ;x\\r\\n\nX",
       -1, "", true, Kind::bad_chunk},
      {"a chunk size of a plus alone", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n+\\r\\n\nX", -1, "",
       true, Kind::bad_chunk},
      {"a chunk size past 64 bits",
       "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n10000000000000000\\r\\n\nX", -1, "", true,
       Kind::bad_chunk},
      {"a chunk size near the largest 64-bit value",
       "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nFFFFFFFFFFFFFFFF\\r\\n\nX", -1, "", true,
       Kind::too_large},
      {"the stream ends where a chunk size belongs",
       "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nq\\r\\n\nX", -1, "", true, Kind::bad_chunk},
      {"a chunk cut short", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nab\nX", -1, "", true,
       Kind::broken, "unexpected end of file"},
      {"a length body cut short", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nab\nX", -1, "", true, Kind::broken,
       "unexpected end of file"},
      {"a length with letters counts as absent", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 5x\\r\\n\\r\\nabcdefg\nX", 200,
       "abcdefg", false},
      {"neither length nor chunks: to the end", "I: HTTP/1.1 200 OK\\r\\n\\r\\nall of it\nX", 200, "all of it", false},
      {"204 without a length answers at once", "I: HTTP/1.1 204 No Content\\r\\n\\r\\n\nW: 3000", 204, ""},
      {"304 without a length answers at once", "I: HTTP/1.1 304 Not Modified\\r\\n\\r\\n\nW: 3000", 304, ""},
      {"Connection: close in any case", "I: HTTP/1.1 200 OK\\r\\nConnection: cLoSe\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000",
       200, "", false},
      {"close with another token keeps",
       "I: HTTP/1.1 200 OK\\r\\nConnection: close, keep-alive\\r\\nContent-Length: 0\\r\\n\\r\\n\nW: 3000", 200, ""},
      {"a length above the default bound is refused before reading",
       "I: HTTP/1.1 200 OK\\r\\nContent-Length: 62914561\\r\\n\\r\\n\nW: 3000", -1, "", true, Kind::too_large},
  });
}

TEST(HttpResponse, BodyBounds) {
  HttpLimits small;
  small.max_body = 10;
  // 32 leaves room for Transfer-Encoding: chunked with its 26 characters; the X-Long line has 48.
  small.max_line = 32;
  // The chunk total is checked on the size line: 6 + 5 is 11 and is refused though no data of the
  // second chunk was sent, 6 + 4 is exactly 10. A body read to the end has no announced size and
  // fails on its eleventh byte. A line over max_line is reported as bad_status even among the
  // headers.
  run_cases(
      {
          {"a length of exactly the bound", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\n0123456789\nW: 3000", 200,
           "0123456789"},
          {"a length one past the bound", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 11\\r\\n\\r\\n\nW: 3000", -1, "", true,
           Kind::too_large},
          {"to the end, exactly the bound", "I: HTTP/1.1 200 OK\\r\\n\\r\\n0123456789\nX", 200, "0123456789", false},
          {"to the end, one past the bound", "I: HTTP/1.1 200 OK\\r\\n\\r\\n0123456789A\nX", -1, "", true,
           Kind::too_large},
          {"chunks that pass the bound together",
           "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n6\\r\\n012345\\r\\n5\\r\\n\nW: 3000", -1, "", true,
           Kind::too_large},
          {"chunks that fill the bound",
           "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n6\\r\\n012345\\r\\n4\\r\\n6789\\r\\n0\\r\\n\\r\\n\nW: "
           "3000",
           200, "0123456789"},
          {"a header line over the line bound",
           "I: HTTP/1.1 200 OK\\r\\nX-Long: 0123456789012345678901234567890123456789\\r\\n\\r\\n\nW: 3000", -1, "", true,
           Kind::bad_status},
      },
      small);
}

// A caller's head in front of the body is kept and not counted by the bounds.
TEST(HttpResponse, BodyBehindTheCallersHead) {
  HttpLimits small;
  small.max_body = 10;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::uint64_t> length;  // as the hook saw it
    std::string body;                     // -: refused
  };
  // Only the Content-Length body has a length to tell the hook; the other rows give none, even the
  // 204. Size B is 11, one over the bound.
  const Case cases[] = {
      {"by length", "I: HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\n0123456789\nW: 3000", 10, "0123456789"},
      {"by chunks", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n6\\r\\n012345\\r\\n4\\r\\n6789\\r\\n0\\r\\n\\r\\n\nW: 3000",
       std::nullopt, "0123456789"},
      {"to the end", "I: HTTP/1.1 200 OK\\r\\n\\r\\n0123456789\nX", std::nullopt, "0123456789"},
      {"none", "I: HTTP/1.1 204 x\\r\\n\\r\\n\nW: 3000", std::nullopt, ""},
      {"chunks past the bound", "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nB\\r\\n\nW: 3000",
       std::nullopt, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::optional<std::uint64_t> seen;
    // The hook runs once the headers are in and before the body is read. What it puts in h.body
    // stays in front, and the body is added behind it.
    Read r = read_response(c.script, 8192, small, 10s, [&](HttpResponse& h, std::optional<std::uint64_t> length) {
      ++calls;
      seen = length;
      h.body = "HEAD:";
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, c.length);
    if (c.body == "-") {
      ASSERT_TRUE(r.failure);
      EXPECT_EQ(r.failure->kind, Kind::too_large);
      continue;
    }
    ASSERT_TRUE(r.response);
    // With a ten-byte body this makes 15 bytes under a bound of 10, so the five of the head were
    // not counted.
    EXPECT_EQ(r.response->body, "HEAD:" + c.body);
    EXPECT_EQ(r.response->body_bytes(), c.body);
  }
  int calls = 0;
  Read refused = read_response("I: HTTP/1.1 200 OK\\r\\nContent-Length: 11\\r\\n\\r\\n\nW: 3000", 8192, small, 10s,
                               [&](HttpResponse&, std::optional<std::uint64_t>) { ++calls; });
  EXPECT_TRUE(refused.failure);
  EXPECT_EQ(calls, 0) << "a length past the bound is refused before the hook";
}

TEST(HttpResponse, SilenceRunsIntoTheDeadline) {
  // Two of five promised bytes arrive and the connection stays open, so the 300 ms deadline has to
  // end the read; a close would have given broken.
  Read r = read_response("I: HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nab\nW: 3000", 8192, {}, 300ms);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, Kind::timed_out);
}

TEST(HttpResponse, ResponsesFollowEachOtherOnOneConnection) {
  // The literals join into one script line, so several responses may already sit in the reader's
  // buffer while the first is parsed. Each must be consumed to its exact end, including the blank
  // line after the last chunk, or the next status line is misread.
  qdx::test::FakeServer server(
      "I: HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\none"
      "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\ntwo\\r\\n0\\r\\n\\r\\n"
      "HTTP/1.1 204 x\\r\\n\\r\\n"
      "HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nthree\nW: 3000");
  asio::io_context io;
  std::vector<std::string> bodies;
  // Connected before the read starts: on loopback a blocking connect returns
  // with the handshake, so a script that resets at once cannot fail the
  // connect instead of the read.
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        qdx::net::Stream stream(std::move(sock));
        // One reader serves all four rounds: bytes it has buffered beyond a response belong to the
        // next, and a fresh reader would lose them.
        qdx::net::LineReader reader;
        for (int i = 0; i < 4; ++i) {
          auto r = co_await qdx::net::read_http_response(stream, reader, qdx::net::LineReader::Clock::now() + 5s);
          // A failure just ends the loop; the missing bodies then show in the comparison.
          if (!r) break;
          bodies.push_back(r->body);
        }
      },
      asio::detached);
  io.run_for(10s);
  // The empty third entry is the 204, which must take nothing from the response behind it.
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "", "three"}));
}

}  // namespace
