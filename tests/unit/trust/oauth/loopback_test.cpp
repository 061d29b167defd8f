// The loopback receiver through its two commands, against curl and raw
// sockets: split request lines, silent visitors, a stream of visitors
// past the limit. Limits run at a fiftieth (300 s -> 6 s, 5 s -> 100 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "trust/oauth/commands.h"
#include "trust/oauth/loopback.h"
#include "support/command_output.h"
#include "support/file_setup.h"
#include "unit/trust/command_call.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qdx::test::CommandRunner;

// The bool is never read; it exists so that its initialiser hands the hook over before any test of
// this file calls overall_limit or a command.
[[maybe_unused]] const bool kScaled = qdx::test::before_file_tests(__FILE__, [] { ::setenv("QDX_TIME_SCALE", "0.02", 1); });
// The scaled limit: read once the scale is set.
auto overall_limit() { return qdx::trust::oauth::LoopbackLimits::standard().overall; }

// Built on first use, and that first use may come from the thread wait_for starts: the language
// makes the initialisation of a local static safe across threads.
CommandRunner& run() {
  static CommandRunner r{qdx::trust::oauth::command_rows()};
  return r;
}

std::uint16_t listen_port() {
  std::string a = run()("oauth_loopback_listen");
  // An answer such as "ok 49152" has its number from index 3 on. A failed check does not stop the
  // function, so on an "err" answer stoi throws and ends the test there.
  EXPECT_EQ(a.rfind("ok ", 0), 0u) << a;
  return static_cast<std::uint16_t>(std::stoi(a.substr(3)));
}

// The receiver itself with limits of the test's choosing, for the checks
// that must not race a tight receive time on a busy machine.
struct Served {
  // The future comes from std::async, so its destructor blocks until the serving thread ends. A
  // test that gives up early therefore still waits, at most until the receiver's overall limit.
  std::uint16_t port;
  std::future<std::string> answer;
};
// Opens a listener, takes its descriptor by port and serves it on a second thread. The answer
// copies the shape of the command's line but leaves the target unquoted: "ok /?code=1" here, "ok
// \"/?code=1\"" from the command.
Served serve(std::chrono::milliseconds receive, std::chrono::milliseconds overall = 20s) {
  auto port = qdx::trust::oauth::open_loopback_listener();
  EXPECT_TRUE(port.ok());
  auto fd = qdx::trust::oauth::take_loopback_listener(*port);
  EXPECT_TRUE(fd.ok());
  qdx::trust::oauth::LoopbackLimits limits{overall, 5ms, receive};
  // The descriptor moves into the closure and from there into the receiver, hence mutable. The
  // limits are copied because the thread goes on after this function's locals are gone.
  auto answer = std::async(std::launch::async, [fd = std::move(*fd), limits]() mutable {
    auto r = qdx::trust::oauth::serve_loopback_redirect(std::move(fd), limits);
    return r ? "ok " + *r : "err " + r.error();
  });
  return {*port, std::move(answer)};
}

// The wait's answer line, later.
std::future<std::string> wait_for(std::uint16_t port) {
  // The port is captured by value, since the parameter is gone once this function returns.
  return std::async(std::launch::async, [port] { return run()("oauth_loopback_wait", {{"port", port}}); });
}

// Returns a connected socket that the caller closes, or -1 when nobody listens there.
int connect_to(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends when the other side closes the connection or the read fails, so a caller is held for as
// long as the receiver keeps the visitor.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends the pieces with a pause between them and reads the answer to its end.
std::string visit(std::uint16_t port, std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms) {
  // A failed connection gives a text no HTTP answer can equal, so tests can tell a closed port
  // from a refusal page.
  int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return "(refused)";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause lies between two pieces, not before the first or after the last. The sending side
    // is not shut down afterwards, so the receiver sees a visitor who has fallen silent rather
    // than the end of the input.
    if (i) std::this_thread::sleep_for(pause);
    // The receiver may close before everything is sent. Without MSG_NOSIGNAL that would raise
    // SIGPIPE and kill the test process; here the loop stops and the answer is still read.
    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// With a format, the body is thrown away and the output is the formatted text alone; without one
// it is the body. The single quotes keep the shell from acting on the & and ? of a URL.
std::string curl(const std::string& url, const std::string& format = "") {
  std::string cmd = "curl -s --max-time 10 ";
  if (!format.empty()) cmd += "-o /dev/null -w '" + format + "' ";
  cmd += "'" + url + "'";
  return qdx::test::run_command(cmd).out;
}

const std::string kRefusal = std::string(qdx::trust::oauth::loopback_refusal_answer());

TEST(LoopbackAnswers, FixedTexts) {
  auto page = qdx::trust::oauth::loopback_success_page();
  EXPECT_EQ(page.size(), 253u);
  std::size_t chars = 0;
  // Counts the bytes that start a UTF-8 character. For ü, C3 & C0 is C0 and counts, BC & C0 is 80
  // and does not. 253 bytes and 250 characters thus mean three continuation bytes, and
  // Content-Length has to give the bytes.
  for (unsigned char c : page) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 250u);
  EXPECT_EQ(qdx::trust::oauth::loopback_success_answer(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 253\r\n"
            "Connection: close\r\n\r\n" + std::string(page));
  EXPECT_EQ(kRefusal.size(), 64u);
}

TEST(LoopbackAnswers, RequestTarget) {
  struct Row {
    const char* what;
    std::string in, target;
  } rows[] = {
      {"request line", "GET /?code=1&state=s HTTP/1.1\r\nHost: x\r\n\r\n", "/?code=1&state=s"},
      {"nothing", "", ""},
      {"method alone", "GET\r\n", ""},
      {"leading and repeated blanks", "  GET \t  /a  HTTP/1.1", "/a"},
      {"no-break space separates", "GET\xc2\xa0/b HTTP/1.1", "/b"},
      {"ideographic space separates", "GET\xe3\x80\x80/c", "/c"},
      {"invalid UTF-8 replaced", "GET /\xff?code=1 HTTP/1.1", "/\xef\xbf\xbd?code=1"},
      {"line feed only", "GET\n/d\n", "/d"},
  };
  // The target is the second word, with Unicode blanks separating as well, and it is empty when
  // there is no second word. The lone byte FF is no blank: it becomes the three bytes of U+FFFD
  // and stays inside the target.
  for (const auto& r : rows) EXPECT_EQ(qdx::trust::oauth::loopback_request_target(r.in), r.target) << r.what;
}

TEST(Loopback, TwoListenersOnLoopbackOnly) {
  std::uint16_t a = listen_port(), b = listen_port();
  EXPECT_NE(a, b);
  int fd = connect_to("127.0.0.2", a);
  EXPECT_LT(fd, 0) << "reachable on another address than 127.0.0.1";
  if (fd >= 0) ::close(fd);
  // No wait is running for this port: the kernel completes the connection for a listening socket
  // before anyone accepts it.
  fd = connect_to("127.0.0.1", b);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(Loopback, BrowserAsksForIconFirst) {
  std::uint16_t port = listen_port();
  auto answer = wait_for(port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(curl(base + "/favicon.ico", "%{http_code}"), "404");
  EXPECT_EQ(curl(base + "/?code=4%2F0Ab&state=xyz"), std::string(qdx::trust::oauth::loopback_success_page()));
  // The target comes back as it was sent: %2F is not decoded, and the quotes are those of a JSON
  // string.
  EXPECT_EQ(answer.get(), "ok \"/?code=4%2F0Ab&state=xyz\"");
  EXPECT_EQ(visit(port, {"GET /?code=2 HTTP/1.1\r\n\r\n"}), "(refused)") << "the port is closed once served";
  EXPECT_EQ(run()("oauth_loopback_wait", {{"port", port}}), "err \"Kein Anmeldeport\"");
}

TEST(Loopback, WhatEndsTheWait) {
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::string target;
  } rows[] = {
      {"provider refused", {"GET /?error=access_denied&state=s HTTP/1.1\r\n\r\n"}, "/?error=access_denied&state=s"},
      {"code= in the path", {"GET /cb/code=9 HTTP/1.1\r\n\r\n"}, "/cb/code=9"},
      {"any method", {"POST /?code=5 HTTP/1.0\r\n\r\n"}, "/?code=5"},
      {"request line in two writes", {"GET /?co", "de=7 HTTP/1.1\r\n\r\n"}, "/?code=7"},
      {"three writes, no CRLF before the end", {"GET ", "/?error=x", " HTTP/1.1\r\n"}, "/?error=x"},
  };
  for (const auto& r : rows) {
    // Each row needs a receiver of its own, since the first visitor with a result ends the
    // serving. Three seconds of receive time leave ample room for the 20 ms pauses.
    auto [port, answer] = serve(3s);
    EXPECT_EQ(visit(port, r.pieces, 20ms), qdx::trust::oauth::loopback_success_answer()) << r.what;
    EXPECT_EQ(answer.get(), "ok " + r.target) << r.what;
  }
}

TEST(Loopback, RefusedVisitorsAndServingGoesOn) {
  // One receiver takes all five visits, so each refusal also proves that the one before it did not
  // end the serving. The default overall limit of 20 s is far above the two silences of 300 ms.
  auto [port, answer] = serve(300ms);
  auto started = Clock::now();
  EXPECT_EQ(visit(port, {}), kRefusal) << "silent visitor";
  EXPECT_GE(Clock::now() - started, 300ms) << "refused before its receive time ran out";
  EXPECT_EQ(visit(port, {"GET /?co"}), kRefusal) << "half a line, then silence";
  EXPECT_EQ(visit(port, {"GET /?state=only HTTP/1.1\r\n\r\n"}), kRefusal);
  // "GET /", the 8,300 letters and the question mark fill 8,306 bytes, so code= starts beyond the
  // part that is looked at.
  EXPECT_EQ(visit(port, {"GET /" + std::string(8300, 'a') + "?code=1 HTTP/1.1\r\n"}), kRefusal)
      << "code= past the first 8,192 bytes";
  EXPECT_EQ(visit(port, {"GET /?code=1 HTTP/1.1\r\n\r\n"}), qdx::trust::oauth::loopback_success_answer());
  EXPECT_EQ(answer.get(), "ok /?code=1");
}

TEST(Loopback, NobodyComes) {
  std::uint16_t port = listen_port();
  auto started = Clock::now();
  EXPECT_EQ(run()("oauth_loopback_wait", {{"port", port}}), "err \"Zeitüberschreitung bei der Anmeldung\"");
  auto took = Clock::now() - started;
  EXPECT_GE(took, overall_limit());
  // At the scaled limit of 6 s the wait has to end between 6 s and 7 s; the extra second is for a
  // busy machine.
  EXPECT_LT(took, overall_limit() + 1s);
  EXPECT_EQ(visit(port, {"GET /?code=1 HTTP/1.1\r\n\r\n"}), "(refused)");
}

// Silent visitors, three at a time, so that one is always waiting while
// another's receive time runs: the limit used to be looked at only when
// nobody was waiting.
TEST(Loopback, StreamOfVisitorsDoesNotHoldTheLimit) {
  std::uint16_t port = listen_port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> visitors;
  for (int i = 0; i < 3; ++i)
    visitors.emplace_back([&] {
      while (!stop) {
        int fd = connect_to("127.0.0.1", port);
        if (fd < 0) return;  // closed: the wait is over
        // Sends nothing and returns once the receiver gives this visitor up; the loop then
        // connects again at once and refills the queue.
        read_all(fd);
        ::close(fd);
      }
    });
  auto started = Clock::now();
  EXPECT_EQ(run()("oauth_loopback_wait", {{"port", port}}, 30s), "err \"Zeitüberschreitung bei der Anmeldung\"");
  EXPECT_LT(Clock::now() - started, overall_limit() + 1s);
  // Set before the joins, because a visitor leaves its loop only on this flag or on a refused
  // connection.
  stop = true;
  for (auto& t : visitors) t.join();
}

TEST(Loopback, PortArguments) {
  // Port 1 is a valid number without a listener, so the command itself answers. 65536 is one past
  // the 16-bit range, and the text "80" is not converted; both fail while the arguments are read.
  EXPECT_EQ(run()("oauth_loopback_wait", {{"port", 1}}), "err \"Kein Anmeldeport\"");
  EXPECT_NE(run()("oauth_loopback_wait", {{"port", 65536}}).find("invalid args `port`"), std::string::npos);
  EXPECT_NE(run()("oauth_loopback_wait", {{"port", "80"}}).find("invalid args `port`"), std::string::npos);
  EXPECT_NE(run()("oauth_loopback_wait").find("missing required key port"), std::string::npos);
}

}  // namespace
