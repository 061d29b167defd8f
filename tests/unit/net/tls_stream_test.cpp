// The TLS stream against a blocking OpenSSL peer on loopback: bulk data both
// ways through small buffers and a full socket, the ways a stream ends, and
// a close while a read waits.
#include "net/tls_stream.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/stream.h"
#include "net/tls.h"
#include "support/openssl_owner.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using qdx::net::IoResult;
using qdx::net::TlsStream;
using tcp = asio::ip::tcp;

[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

// Bytes that show a reordering or a lost chunk.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// One blocking TLS connection on 127.0.0.1, served by `script` on a thread.
class Peer {
 public:
  explicit Peer(std::function<void(SSL*, int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      int fd = ::accept(listener_, nullptr, nullptr);
      qdx::test::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate_chain_file(ctx.get(), kTestCa.cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx.get(), kTestCa.key_file.c_str(), SSL_FILETYPE_PEM);
      qdx::test::SslPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) script(ssl.get(), fd);
      ::close(fd);
    });
  }
  ~Peer() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects to `peer`, shakes hands for "localhost" and runs `body`.
void with_stream(const Peer& peer, std::function<asio::awaitable<void>(TlsStream&)> body,
                 std::chrono::seconds limit = 60s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), peer.port()}, asio::use_awaitable);
        auto tls = co_await qdx::net::tls_handshake(std::move(socket), "localhost", 10s);
        EXPECT_TRUE(tls.ok());
        if (!tls.ok()) co_return;
        co_await body(**tls);
        finished = true;
      },
      asio::detached);
  io.run_for(limit);
  EXPECT_TRUE(finished);
}

std::string read_exactly(SSL* ssl, std::size_t n) {
  std::string got;
  char buf[7000];
  while (got.size() < n) {
    int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

TEST(TlsStream, BulkBothWaysThroughSmallBuffersAndAFullSocket) {
  const std::string up = pattern(16 << 20);
  const std::string down = pattern(5 << 20).substr(3);
  std::string peer_got;
  Peer peer([&](SSL* ssl, int) {
    // Late, so that the client's write fills the socket and has to wait.
    std::this_thread::sleep_for(300ms);
    peer_got = read_exactly(ssl, up.size());
    for (std::size_t at = 0; at < down.size(); at += 16000)
      SSL_write(ssl, down.data() + at, static_cast<int>(std::min<std::size_t>(16000, down.size() - at)));
    SSL_shutdown(ssl);
  });
  with_stream(peer, [&](TlsStream& s) -> asio::awaitable<void> {
    bool written = false;
    std::error_code write_ec;
    s.start_write(asio::buffer(up), [&](std::error_code ec, std::size_t n) {
      write_ec = ec;
      written = n == up.size();
    });
    EXPECT_FALSE(written) << "16 MiB cannot leave at once";
    std::string got;
    char buf[1000];  // smaller than a record: the rest stays in OpenSSL
    for (;;) {
      IoResult r = co_await s.read_some(asio::buffer(buf));
      if (r.ec) {
        EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
        break;
      }
      got.append(buf, r.bytes);
    }
    EXPECT_TRUE(written);
    EXPECT_FALSE(write_ec) << write_ec.message();
    EXPECT_TRUE(got == down) << "got " << got.size() << " of " << down.size() << " bytes";
  });
  EXPECT_TRUE(peer_got == up) << "peer got " << peer_got.size() << " of " << up.size() << " bytes";
}

// Records that came in one segment are all in OpenSSL after the first read;
// the socket has nothing more, so a wait for it would never end.
TEST(TlsStream, RecordsAlreadyReadAreNotWaitedFor) {
  Peer peer([](SSL* ssl, int) {
    SSL_write(ssl, "one", 3);
    SSL_write(ssl, "two", 3);
    read_exactly(ssl, 2);
    SSL_shutdown(ssl);
  });
  with_stream(
      peer,
      [](TlsStream& s) -> asio::awaitable<void> {
        asio::steady_timer both_in(s.get_executor(), 200ms);
        co_await both_in.async_wait(asio::use_awaitable);
        char buf[64];
        std::string got;
        while (got.size() < 6) {
          IoResult r = co_await s.read_some(asio::buffer(buf));
          if (r.ec) break;
          got.append(buf, r.bytes);
        }
        EXPECT_EQ(got, "onetwo");
        co_await s.write_all(asio::buffer("ok", 2));
      },
      5s);
}

TEST(TlsStream, EndsOfTheStream) {
  struct Case {
    const char* name;
    std::function<void(SSL*, int)> end;
    std::error_code want;
  };
  const Case cases[] = {
      {"close_notify, then the socket closed", [](SSL* ssl, int) { SSL_shutdown(ssl); }, asio::error::eof},
      {"the socket closed without close_notify", [](SSL*, int) {}, asio::ssl::error::stream_truncated},
      {"reset",
       [](SSL*, int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](SSL* ssl, int fd) {
      SSL_write(ssl, "hello", 5);
      c.end(ssl, fd);
    });
    with_stream(peer, [&](TlsStream& s) -> asio::awaitable<void> {
      char buf[64];
      std::string got;
      IoResult r;
      for (;;) {
        r = co_await s.read_some(asio::buffer(buf));
        if (r.ec) break;
        got.append(buf, r.bytes);
      }
      // A reset may take what was not read yet with it.
      if (c.want != asio::error::connection_reset) {
        EXPECT_EQ(got, "hello");
      }
      EXPECT_EQ(r.ec, c.want) << r.ec.message();
      EXPECT_EQ(qdx::net::is_end_of_stream(r.ec), c.want != asio::error::connection_reset);
      // Writing to a peer that is gone is an error, not SIGPIPE.
      // The peer's kernel answers the first bytes with a reset; until that
      // is back, writes still succeed.
      IoResult w;
      asio::steady_timer pause(s.get_executor());
      for (int i = 0; i < 500 && !w.ec; ++i) {
        w = co_await s.write_all(asio::buffer("x", 1));
        pause.expires_after(5ms);
        if (!w.ec) co_await pause.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(w.ec);
    });
  }
}

TEST(TlsStream, CloseWhileAReadWaits) {
  Peer peer([](SSL* ssl, int) { read_exactly(ssl, 1); });
  with_stream(peer, [](TlsStream& s) -> asio::awaitable<void> {
    asio::steady_timer later(s.get_executor(), 100ms);
    later.async_wait([&](std::error_code) { s.lowest_layer().close(); });
    char buf[64];
    IoResult r = co_await s.read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::operation_aborted) << r.ec.message();
    // The descriptor may be another file's by now: nothing reaches it.
    r = co_await s.read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::bad_descriptor) << r.ec.message();
    r = co_await s.write_all(asio::buffer("x", 1));
    EXPECT_EQ(r.ec, asio::error::bad_descriptor) << r.ec.message();
  });
}

// A hang-up from another thread shuts the socket down under a writer: the
// write fails with EPIPE, and the signal that comes with it must not end
// the program. (ECONNRESET when the peer's reset to the hang-up is in
// first: the socket's own error goes before the shutdown's.)
TEST(TlsStream, WriteAfterAHangUp) {
  Peer peer([](SSL* ssl, int) { read_exactly(ssl, 1); });
  with_stream(peer, [](TlsStream& s) -> asio::awaitable<void> {
    ::shutdown(s.lowest_layer().native_handle(), SHUT_RDWR);
    IoResult r = co_await s.write_all(asio::buffer("x", 1));
    EXPECT_TRUE(r.ec == asio::error::broken_pipe || r.ec == asio::error::connection_reset) << r.ec.message();
  });
}

}  // namespace
