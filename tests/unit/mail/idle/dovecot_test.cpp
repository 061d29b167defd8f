// The IDLE watcher against a real Dovecot (tests/peers/dovecot.sh), through
// a loopback relay the test can cut and hold closed: mail delivered while
// the watcher is away must still reach the page. Skipped without root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/idle/watcher.h"
#include "mail/model/account_key.h"
#include "support/dovecot_peer.h"

// Named, so that the folder's batched build keeps it apart from the fake
// server tests.
namespace idle_dovecot {

using namespace std::chrono_literals;
using qdx::test::capture;
using qdx::test::shell_quote;

// Bytes both ways between a client and 127.0.0.1:target. cut() ends every
// open connection (the client sees the server close); while held, a new
// connection is accepted and closed at once, as by a server that is down.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: no listener");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    done_ = true;
    acceptor_.join();
    cut();
    ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  void hold(bool on) { held_ = on; }
  void cut() {
    std::vector<std::unique_ptr<Pipe>> pipes;
    {
      std::lock_guard lock(mu_);
      pipes.swap(pipes_);
    }
    for (auto& p : pipes) {
      ::shutdown(p->client, SHUT_RDWR);
      ::shutdown(p->server, SHUT_RDWR);
      p->pump.join();
      ::close(p->client);
      ::close(p->server);
    }
  }
  std::size_t accepted() const { return accepted_; }

 private:
  struct Pipe {
    int client = -1, server = -1;
    std::thread pump;
  };

  void accept_loop() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      if (held_) {
        ::close(c);
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) ::close(s);
        ::close(c);
        continue;
      }
      auto pipe = std::make_unique<Pipe>();
      pipe->client = c;
      pipe->server = s;
      pipe->pump = std::thread([c, s] { pump(c, s); });
      std::lock_guard lock(mu_);
      pipes_.push_back(std::move(pipe));
    }
  }
  // Until either side ends; then both are shut, so the other side sees it.
  static void pump(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) ended = true;
        for (ssize_t off = 0; n > 0 && off < n && !ended;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) ended = true;
          else off += w;
        }
      }
      if (ended) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> done_{false}, held_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

enum class Gap { cut, kicked };

struct GapCase {
  const char* name;
  Gap how;
  bool pushed_before;  // a delivery during IDLE, pushed, before the gap
  bool delivered;      // a delivery during the gap
  std::uint64_t pushes_after;
};

class IdleDovecot : public qdx::test::DovecotTest {
 protected:
  std::string doveadm(const std::string& args) {
    auto out = capture("doveadm -c " + shell_quote(env("DOVECOT_CONF")) + " " + args);
    return out ? *out : std::string("doveadm failed");
  }
  bool deliver(const std::string& user, const std::string& subject) {
    std::string msg = "From: a@example.test\r\nTo: " + user + "\r\nSubject: " + subject +
                      "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHallo\r\n";
    return capture("printf %s " + shell_quote(msg) + " | doveadm -c " + shell_quote(env("DOVECOT_CONF")) +
                   " save -u " + shell_quote(user) + " -m INBOX")
        .has_value();
  }
};

// After a dropped connection, or a server that ended the session, the
// watcher comes back; mail that came in between gets one push, and a gap
// in which nothing came gets none.
TEST_F(IdleDovecot, MailDeliveredWhileTheWatcherWasAwayIsPushedOnce) {
  const GapCase cases[] = {
      {"cut, mail in the gap", Gap::cut, false, true, 1},
      {"server ended the session, mail in the gap", Gap::kicked, false, true, 1},
      {"cut, nothing in the gap", Gap::cut, false, false, 0},
      {"mail pushed before the cut, nothing in the gap", Gap::cut, true, false, 0},
  };
  int n = 0;
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = peer().run("user", {"idlegap" + std::to_string(n++)});
    ASSERT_TRUE(made);
    auto user = qdx::test::parse_assignments(*made);
    ASSERT_TRUE(deliver(user["USER"], "first"));

    Relay relay(port("IMAPS_PORT"));
    qdx::mail::Account a;
    a.user = user["USER"];
    a.pass = user["PASS"];
    a.imap = {env("TLS_HOST"), relay.port(), true};
    a.smtp = {env("TLS_HOST"), 465, true};
    qdx::mail::SessionLimits session_limits;
    session_limits.backoff_scale = 0.01;  // about 20 ms, 40 ms, ...
    qdx::mail::IdleLimits limits;
    limits.pause = 10ms;
    qdx::mail::Watchers watchers(limits, session_limits);
    std::mutex mu;
    std::vector<std::string> events;
    auto id = watchers.watch(a, true, [&](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    });
    ASSERT_TRUE(id);
    auto state = [&] { return watchers.state(*id); };
    auto idle_waiting = [&] { return eventually([&] { return state() && state()->active && state()->idle_waiting; }); };
    ASSERT_TRUE(idle_waiting()) << (state() && state()->error ? *state()->error : "");

    if (c.pushed_before) {
      ASSERT_TRUE(deliver(a.user, "during"));
      ASSERT_TRUE(eventually([&] { return state()->pushes == 1; }));
      ASSERT_TRUE(idle_waiting());
    }

    relay.hold(true);
    if (c.how == Gap::cut) relay.cut();
    else doveadm("kick " + shell_quote(a.user));
    ASSERT_TRUE(eventually([&] { return state()->error && !state()->active; }));
    const std::uint64_t before = state()->pushes;
    if (c.delivered) {
      ASSERT_TRUE(deliver(a.user, "gap"));
    }
    // Let an attempt or two meet the closed door, as with a server that is down.
    const std::size_t refused = relay.accepted();
    ASSERT_TRUE(eventually([&] { return relay.accepted() > refused; }));
    relay.hold(false);

    // The push, when there is one, goes out before the entry shows the
    // connection back.
    ASSERT_TRUE(idle_waiting()) << (state()->error ? *state()->error : "");
    EXPECT_EQ(state()->pushes - before, c.pushes_after);
    EXPECT_FALSE(state()->error);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(events.size(), state()->pushes);
      for (const auto& e : events) EXPECT_EQ(e, "mail-imap-push \"" + *id + "\"");
    }
    EXPECT_TRUE(watchers.forget(*id));
    EXPECT_TRUE(eventually([&] { return watchers.live_tasks() == 0; }));
  }
}

}  // namespace idle_dovecot
