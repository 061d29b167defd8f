// The IMAP client against a real Dovecot (tests/peers/dovecot.sh) over
// TLS: a message of several MiB fetched into a body sink arrives whole and
// in order, and a sink that fails ends its command and the connection.
// Skipped without root.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/imap/client.h"
#include "net/tls.h"
#include "support/dovecot_peer.h"

namespace qdx::mail::imap {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// A message of `size` bytes: header, then base64-like lines of 76
// characters that differ from line to line, so that a byte out of place
// shows.
std::string big_message(std::size_t size) {
  std::string m =
      "From: a@example.test\r\nTo: b@example.test\r\nSubject: big\r\nMessage-ID: <big@example.test>\r\n\r\n";
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t x = 12345;
  while (m.size() + 78 <= size) {
    for (int i = 0; i < 76; ++i) {
      x = x * 1103515245u + 12345u;
      m += alphabet[(x >> 16) & 63];
    }
    m += "\r\n";
  }
  while (m.size() < size) m += m.size() + 2 == size ? '\r' : (m.size() + 1 == size ? '\n' : 'x');
  return m;
}

class DovecotClient : public qdx::test::DovecotTest {
 protected:
  using Body = std::function<asio::awaitable<void>(Client&)>;

  // `body` on a client logged in as bob over IMAPS, on a loop of the test's own.
  void run(Body body) {
    asio::io_context io(1);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::resolver resolver(io);
          auto found = co_await resolver.async_resolve(env("IMAP_HOST"), env("IMAPS_PORT"), asio::use_awaitable);
          tcp::socket socket(io);
          co_await asio::async_connect(socket, found, asio::use_awaitable);
          auto tls = co_await net::tls_handshake(std::move(socket), env("TLS_HOST"), 10s);
          CO_ASSERT(tls);
          Client client{Stream(std::move(*tls))};
          auto greeting = co_await client.read_response(10s);
          CO_ASSERT(greeting);
          auto login = co_await client.login(env("BOB_USER"), env("BOB_PASS"), 10s);
          CO_ASSERT(login);
          co_await body(client);
        },
        [&](std::exception_ptr e) {
          done = true;
          if (e) ADD_FAILURE() << "the scenario threw";
        });
    io.run_for(60s);
    EXPECT_TRUE(done) << "scenario did not finish";
  }
};

TEST_F(DovecotClient, LargeMessageReachesTheSinkWholeAndInOrder) {
  const std::string message = big_message(5u << 20);
  run([&](Client& c) -> asio::awaitable<void> {
    Command create("CREATE");
    create.mailbox("sink-test");
    auto created = co_await c.run_ok(std::move(create), 10s);
    CO_ASSERT(created);
    auto appended = co_await c.append("sink-test", std::nullopt, std::nullopt, message, LiteralMode::NonSync, 30s);
    CO_ASSERT(appended && appended->done.code && appended->done.code->kind == CodeKind::AppendUid);
    Command select("SELECT");
    select.mailbox("sink-test");
    auto selected = co_await c.run_ok(std::move(select), 10s);
    CO_ASSERT(selected);

    struct Case {
      const char* name;
      Command fetch;
    };
    const Case cases[] = {
        {"BODY.PEEK[]", Command("UID FETCH 1:* (UID BODY.PEEK[])")},
        {"BINARY.PEEK[]", Command("UID FETCH 1:* (UID BINARY.PEEK[])")},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      std::string got;
      std::uint64_t expect_offset = 0;
      bool in_order = true;
      BodySink sink{[&](const SinkSection& s, std::uint64_t offset, std::string_view b) -> std::error_code {
                      in_order = in_order && offset == expect_offset && s.size == message.size() && s.uid == 1u;
                      expect_offset = offset + b.size();
                      got.append(b);
                      return {};
                    },
                    64 * 1024};
      auto r = co_await c.run(k.fetch, 30s, std::move(sink));
      CO_ASSERT(r && r->ok());
      EXPECT_EQ(r->sunk_bytes, message.size());
      EXPECT_TRUE(in_order);
      EXPECT_TRUE(got == message) << "got " << got.size() << " bytes";
      CO_ASSERT(r->responses.size() == 1u);
      const FetchData* f = r->responses[0].get<FetchData>();
      CO_ASSERT(f && !f->sections.empty());
      EXPECT_FALSE(f->sections[0].data);
      EXPECT_EQ(f->sections[0].sink_bytes, message.size());
    }

    // A sink that fails a MiB in: the command ends with its error, and so
    // does the connection (the rest of the literal is never read).
    std::size_t seen = 0;
    BodySink failing{[&](const SinkSection&, std::uint64_t, std::string_view b) -> std::error_code {
                       seen += b.size();
                       return seen >= (1u << 20) ? std::make_error_code(std::errc::no_space_on_device)
                                                 : std::error_code();
                     },
                     64 * 1024};
    auto failed = co_await c.run("UID FETCH 1 BODY.PEEK[]", 30s, std::move(failing));
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().io, std::errc::no_space_on_device);
    EXPECT_TRUE(failed.error().breaks_connection());
    EXPECT_LT(seen, message.size());
    EXPECT_TRUE(c.broken());
  });
}

}  // namespace
}  // namespace qdx::mail::imap
