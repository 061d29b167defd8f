// The IMAP client against a scripted server on loopback. A script is a list
// of steps: C the exact bytes the client must send, S bytes the server
// sends, W a pause, X close, TLS a server-side handshake, RAW bytes written
// under TLS straight onto the socket. After the last step the server
// expects the client to close without sending anything more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mail/imap/client.h"

#include "base/base64.h"

namespace qdx::mail::imap {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct Step {
  enum Kind { C, S, W, X, Tls, Raw } kind;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
Step C(std::string b) { return {Step::C, std::move(b)}; }
Step S(std::string b) { return {Step::S, std::move(b)}; }
Step W(int ms) { return {Step::W, {}, std::chrono::milliseconds(ms)}; }
Step X() { return {Step::X, {}}; }
Step TLS() { return {Step::Tls, {}}; }
Step RAW(std::string b) { return {Step::Raw, std::move(b)}; }

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT(cond)                        \
  if (!(cond)) {                               \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                 \
  }

constexpr auto kLong = 5s;  // deadlines that must not fire

// A throw-away CA-less self-signed certificate for "localhost".
struct TestCert {
  std::filesystem::path dir;
  std::filesystem::path cert, key;
  TestCert() {
    char tmpl[] = "/tmp/imap-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
  bool ok = false;
};

class ImapClient : public ::testing::Test {
 protected:
  using Body = std::function<asio::awaitable<void>(Client&)>;

  // Runs the scripted server and `body` on a client connected to it.
  void run(std::vector<Step> script, Body body) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    bool peer_done = false, client_done = false;
    std::exception_ptr failure;
    auto note = [&failure](std::exception_ptr e) {
      if (e && !failure) failure = e;
    };
    asio::co_spawn(io_, peer(acceptor, std::move(script)), [&](std::exception_ptr e) {
      note(e);
      peer_done = true;
    });
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io_);
          co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                        asio::use_awaitable);
          Client client{Stream(std::move(socket))};
          co_await body(client);
        },
        [&](std::exception_ptr e) {
          note(e);
          client_done = true;
        });
    io_.run_for(20s);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    }
    EXPECT_TRUE(peer_done && client_done) << "scenario did not finish";
    EXPECT_EQ(peer_error_, "");
  }

  asio::awaitable<void> peer(tcp::acceptor& acceptor, std::vector<Step> script) {
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    Stream stream{std::move(accepted)};
    std::string pending;  // bytes read but not yet matched
    char buf[4096];
    auto read_more = [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(io_, 5s);
      timer.async_wait([&](std::error_code ec) {
        if (!ec) stream.close();
      });
      IoResult r = co_await stream.read_some(asio::buffer(buf));
      timer.cancel();
      if (r.ec) co_return false;
      pending.append(buf, r.bytes);
      co_return true;
    };
    for (auto& step : script) {
      switch (step.kind) {
        case Step::C:
          while (pending.size() < step.bytes.size()) {
            bool more = co_await read_more();
            if (!more) break;
          }
          if (pending.compare(0, step.bytes.size(), step.bytes) != 0) {
            peer_error_ = "expected \"" + step.bytes + "\", got \"" + pending + "\"";
            stream.close();
            co_return;
          }
          pending.erase(0, step.bytes.size());
          break;
        case Step::S:
          co_await stream.write_all(asio::buffer(step.bytes));
          break;
        case Step::W: {
          asio::steady_timer t(io_, step.pause);
          co_await t.async_wait(asio::use_awaitable);
          break;
        }
        case Step::X:
          stream.close();
          co_return;
        case Step::Tls: {
          auto socket = stream.release_plain();
          server_ctx_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
          server_ctx_->use_certificate_chain_file(cert_.cert.string());
          server_ctx_->use_private_key_file(cert_.key.string(), asio::ssl::context::pem);
          auto tls = std::make_unique<Stream::TlsStream>(std::move(*socket), *server_ctx_);
          co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          raw_ = &tls->next_layer();
          stream = Stream(std::move(tls), server_ctx_);
          break;
        }
        case Step::Raw:
          co_await asio::async_write(*raw_, asio::buffer(step.bytes), asio::use_awaitable);
          break;
      }
    }
    // Nothing more may come: a refused or abandoned command sends nothing.
    for (;;) {
      bool more = co_await read_more();
      if (!more) break;
      if (!pending.empty()) {
        peer_error_ = "unexpected bytes after the script: \"" + pending + "\"";
        break;
      }
    }
    stream.close();
  }

  // Client side of the STARTTLS test: handshake over the handed-back socket.
  asio::awaitable<std::optional<Client>> tls_client(tcp::socket socket) {
    client_ctx_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_ctx_->load_verify_file(cert_.cert.string());
    auto tls = std::make_unique<Stream::TlsStream>(std::move(socket), *client_ctx_);
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification("localhost"));
    std::error_code ec;
    co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ADD_FAILURE() << "client handshake: " << ec.message();
      co_return std::nullopt;
    }
    co_return Client(Stream(std::move(tls), client_ctx_));
  }

  asio::io_context io_;
  std::string peer_error_;
  TestCert cert_;
  std::shared_ptr<asio::ssl::context> server_ctx_, client_ctx_;
  tcp::socket* raw_ = nullptr;
};

TEST_F(ImapClient, TagsMatchAndForeignResponsesAreQueued) {
  run({S("* OK [CAPABILITY IMAP4rev1] ready\r\n"),
       C("A1 UID FETCH 1:2 (FLAGS)\r\n"),
       S("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 3 EXISTS\r\nA0 OK stale\r\n* 2 FETCH (UID 2 FLAGS ())\r\n"
         "A1 OK done\r\n"),
       C("A2 UID STORE 1 +FLAGS (\\Deleted)\r\n"), S("A2 NO [CANNOT] read-only\r\n"),
       C("A3 NOOP\r\n"), S("* 4 EXISTS\r\nA3 OK\r\n")},
      [](Client& c) -> asio::awaitable<void> {
        auto greeting = co_await c.read_response(kLong);
        EXPECT_TRUE(greeting && greeting->status() && greeting->status()->status == Status::Ok);

        auto r = co_await c.run("UID FETCH 1:2 (FLAGS)", kLong);
        if (!r) {
          ADD_FAILURE() << r.error().message;
          co_return;
        }
        EXPECT_TRUE(r->ok());
        EXPECT_EQ(r->done.tag, "A1");
        CO_ASSERT(r->responses.size() == 2u);
        EXPECT_EQ(r->responses[1].get<FetchData>()->uid, 2u);
        auto queued = c.take_unsolicited();
        CO_ASSERT(queued.size() == 2u);
        EXPECT_EQ(describe(queued[0]), "EXISTS 3");
        EXPECT_EQ(describe(queued[1]), R"(A0 OK "stale")");

        auto refused = co_await c.run_ok("UID STORE 1 +FLAGS (\\Deleted)", kLong);
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().kind, ErrorKind::No);
          EXPECT_EQ(refused.error().message, "read-only");
          EXPECT_EQ(refused.error().code.value_or(ResponseCode{}).name, "CANNOT");
        }
        EXPECT_FALSE(c.broken());
        auto noop = co_await c.noop(kLong);
        EXPECT_TRUE(noop);
        EXPECT_EQ(c.unsolicited().size(), 1u);
      });
}

TEST_F(ImapClient, Literals) {
  run({C("A1 APPEND \"INBOX\" (\\Seen) {5}\r\n"), S("+ go ahead\r\n"), C("hello\r\n"),
       S("A1 OK [APPENDUID 7 9] done\r\n"),
       // Refused instead of "+": the message never goes out.
       C("A2 APPEND \"Nope\" {5}\r\n"), S("A2 NO [TRYCREATE] no such mailbox\r\n"),
       C("A3 APPEND \"INBOX\" {2+}\r\nhi\r\n"), S("A3 OK\r\n"),
       // A server literal split over several writes.
       C("A4 UID FETCH 9 BODY.PEEK[]\r\n"), S("* 1 FETCH (UID 9 BODY[] {10}\r\n012"), W(30), S("3456"), W(30),
       S("789)\r\nA4 OK\r\n")},
      [](Client& c) -> asio::awaitable<void> {
        auto a = co_await c.append("INBOX", "(\\Seen)", std::nullopt, "hello", LiteralMode::Sync, kLong);
        EXPECT_TRUE(a);
        if (a) {
          CO_ASSERT(a->done.code);
          EXPECT_EQ(a->done.code->kind, CodeKind::AppendUid);
          EXPECT_EQ(a->done.code->dest, (SequenceSet{{9, 9}}));
        }
        auto b = co_await c.append("Nope", std::nullopt, std::nullopt, "hello", LiteralMode::Sync, kLong);
        EXPECT_FALSE(b);
        if (!b) {
          EXPECT_EQ(b.error().code.value_or(ResponseCode{}).kind, CodeKind::TryCreate);
        }
        EXPECT_FALSE(c.broken());
        auto p = co_await c.append("INBOX", std::nullopt, std::nullopt, "hi", LiteralMode::NonSync, kLong);
        EXPECT_TRUE(p);
        auto f = co_await c.run_ok("UID FETCH 9 BODY.PEEK[]", kLong);
        EXPECT_TRUE(f);
        if (f) {
          CO_ASSERT(f->responses.size() == 1u);
          const BodySection* s = f->responses[0].get<FetchData>()->find_section("");
          CO_ASSERT(s && s->data);
          EXPECT_EQ(*s->data, "0123456789");
        }
      });
}

TEST_F(ImapClient, RefusedArgumentsWriteNothing) {
  run({C("A1 NOOP\r\n"), S("A1 OK\r\n")}, [](Client& c) -> asio::awaitable<void> {
    auto inj = co_await c.run("NOOP\r\nA9 DELETE INBOX", kLong);
    EXPECT_TRUE(!inj && inj.error().kind == ErrorKind::InvalidArgument);
    auto login = co_await c.login("user", "pa\nss", kLong);
    EXPECT_TRUE(!login && login.error().kind == ErrorKind::InvalidArgument);
    auto box = co_await c.append("a\rb", std::nullopt, std::nullopt, "x", LiteralMode::Sync, kLong);
    EXPECT_TRUE(!box && box.error().kind == ErrorKind::InvalidArgument);
    EXPECT_FALSE(c.broken());
    // The refusals used no tag: the next command is still A1.
    auto ok = co_await c.noop(kLong);
    EXPECT_TRUE(ok);
  });
}

TEST_F(ImapClient, LoginQuotesUserAndPassword) {
  run({C("A1 LOGIN \"j\xc3\xbcrgen\" \"p\\\\a\\\"ss\"\r\n"), S("A1 NO [AUTHENTICATIONFAILED] wrong\r\n"),
       C("A2 LOGIN \"u\" \"\"\r\n"), S("* CAPABILITY IMAP4rev1 IDLE\r\nA2 OK [CAPABILITY IMAP4rev1] in\r\n")},
      [](Client& c) -> asio::awaitable<void> {
        auto no = co_await c.login("j\xc3\xbcrgen", "p\\a\"ss", kLong);
        EXPECT_TRUE(!no && no.error().kind == ErrorKind::No);
        auto yes = co_await c.login("u", "", kLong);
        EXPECT_TRUE(yes);
        if (yes) {
          EXPECT_EQ(yes->responses.size(), 1u);
        }  // the CAPABILITY belongs to the login
        EXPECT_TRUE(c.unsolicited().empty());
      });
}

TEST_F(ImapClient, Xoauth2) {
  const std::string initial = base64_encode(xoauth2_initial_response("me@example.org", "tok"));
  run({C("A1 AUTHENTICATE XOAUTH2\r\n"), S("+ \r\n"), C(initial + "\r\n"),
       S("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), C("\r\n"), S("A1 NO [AUTHENTICATIONFAILED] invalid token\r\n"),
       C("A2 AUTHENTICATE XOAUTH2 " + initial + "\r\n"), S("A2 OK welcome\r\n")},
      [](Client& c) -> asio::awaitable<void> {
        auto no = co_await c.authenticate_xoauth2("me@example.org", "tok", false, kLong);
        EXPECT_TRUE(!no && no.error().kind == ErrorKind::No);
        EXPECT_FALSE(c.broken());
        auto ir = co_await c.authenticate_xoauth2("me@example.org", "tok", true, kLong);
        EXPECT_TRUE(ir);
      });
}

TEST_F(ImapClient, ChallengeThatIsNotBase64EndsWithParseError) {
  run({C("A1 AUTHENTICATE XOAUTH2\r\n"), S("+ not base64 at all\r\n")}, [](Client& c) -> asio::awaitable<void> {
    auto r = co_await c.authenticate_xoauth2("u", "t", false, kLong);
    EXPECT_TRUE(!r && r.error().kind == ErrorKind::Parse);
    EXPECT_TRUE(c.broken());
  });
}

TEST_F(ImapClient, DeadlineBreaksTheConnection) {
  run({C("A1 NOOP\r\n"), W(400)}, [](Client& c) -> asio::awaitable<void> {
    auto r = co_await c.run("NOOP", 100ms);
    EXPECT_TRUE(!r && r.error().kind == ErrorKind::Timeout);
    if (!r) {
      EXPECT_EQ(r.error().io, std::errc::timed_out);
    }
    EXPECT_TRUE(c.broken());
    // Refused at once; the server sees no second command.
    auto again = co_await c.run("NOOP", kLong);
    EXPECT_TRUE(!again && again.error().kind == ErrorKind::Closed);
  });
}

TEST_F(ImapClient, CloseInTheMiddleOfAResponse) {
  run({C("A1 UID FETCH 1 BODY.PEEK[]\r\n"), S("* 1 FETCH (UID 1 BODY[] {100}\r\nabc"), X()},
      [](Client& c) -> asio::awaitable<void> {
        auto r = co_await c.run("UID FETCH 1 BODY.PEEK[]", kLong);
        EXPECT_TRUE(!r && (r.error().kind == ErrorKind::Closed || r.error().kind == ErrorKind::Io));
        EXPECT_TRUE(c.broken());
      });
}

TEST_F(ImapClient, ByeThenCloseIsClosedWithTheServersText) {
  run({S("* BYE too many connections\r\n"), X()}, [](Client& c) -> asio::awaitable<void> {
    auto greeting = co_await c.read_response(kLong);
    EXPECT_TRUE(greeting && greeting->status()->status == Status::Bye);
    auto r = co_await c.login("u", "p", kLong);
    EXPECT_TRUE(!r && r.error().kind == ErrorKind::Closed);
    if (!r) {
      EXPECT_NE(r.error().message.find("too many connections"), std::string::npos);
    }
  });
}

TEST_F(ImapClient, MalformedResponseBreaksTheConnection) {
  run({C("A1 NOOP\r\n"), S("A1 MAYBE\r\n")}, [](Client& c) -> asio::awaitable<void> {
    auto r = co_await c.run("NOOP", kLong);
    EXPECT_TRUE(!r && r.error().kind == ErrorKind::Parse);
    EXPECT_TRUE(c.broken());
  });
}

TEST_F(ImapClient, CapabilityUnitesLinesWhateverTheStatus) {
  run({C("A1 CAPABILITY\r\n"), S("* CAPABILITY IMAP4rev1 IDLE\r\n* 2 EXISTS\r\n* CAPABILITY MOVE IDLE\r\nA1 BAD hm\r\n"),
       C("A2 LOGOUT\r\n"), S("* BYE logging out\r\n"), X()},
      [](Client& c) -> asio::awaitable<void> {
        auto caps = co_await c.capability(kLong);
        EXPECT_TRUE(caps);
        if (caps) {
          EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "IDLE", "MOVE"}));
        }
        EXPECT_EQ(c.unsolicited().size(), 1u);
        auto out = co_await c.logout(kLong);
        EXPECT_TRUE(out) << (out ? "" : out.error().message);
      });
}

TEST_F(ImapClient, Idle) {
  run({C("A1 IDLE\r\n"), S("* 4 EXISTS\r\n+ idling\r\n"), W(20), S("* OK still here\r\n"), W(20),
       S("* 5 EXISTS\r\n"), C("DONE\r\n"), S("* 6 EXISTS\r\nA1 OK IDLE terminated\r\n"), C("A2 NOOP\r\n"),
       S("A2 OK\r\n")},
      [](Client& c) -> asio::awaitable<void> {
        auto start = co_await c.idle_start(kLong);
        EXPECT_TRUE(start);
        EXPECT_TRUE(c.idling());
        auto busy = co_await c.run("NOOP", kLong);
        EXPECT_TRUE(!busy && busy.error().kind == ErrorKind::InvalidArgument);
        auto keepalive = co_await c.idle_wait(kLong);
        EXPECT_TRUE(keepalive && *keepalive && (*keepalive)->status());
        auto change = co_await c.idle_wait(kLong);
        EXPECT_TRUE(change && *change && describe(**change) == "EXISTS 5");
        // Quiet: the wait ends without a response and the connection lives on.
        auto quiet = co_await c.idle_wait(50ms);
        EXPECT_TRUE(quiet && !*quiet);
        EXPECT_FALSE(c.broken());
        auto done = co_await c.idle_done(kLong);
        EXPECT_TRUE(done);
        EXPECT_FALSE(c.idling());
        auto queued = c.take_unsolicited();
        CO_ASSERT(queued.size() == 2u);
        EXPECT_EQ(describe(queued[0]), "EXISTS 4");
        EXPECT_EQ(describe(queued[1]), "EXISTS 6");
        auto noop = co_await c.noop(kLong);
        EXPECT_TRUE(noop);
      });
}

// Bytes sent in plain text after the STARTTLS OK could have been put there
// by anyone on the path; they must never show up as responses of the
// encrypted session, nor reach the TLS handshake.
TEST_F(ImapClient, StartTlsDiscardsBytesAfterTheOk) {
  ASSERT_TRUE(cert_.ok) << "openssl could not make a test certificate";
  run({S("* OK plain greeting\r\n"), C("A1 STARTTLS\r\n"),
       S("A1 OK begin TLS\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN INJECTED\r\n"), TLS(), C("A1 CAPABILITY\r\n"),
       S("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\nA1 OK\r\n"), C("A2 NOOP\r\n"),
       // Plain bytes where TLS records belong: the read fails in the TLS layer.
       RAW("* 1 EXISTS\r\n")},
      [this](Client& plain) -> asio::awaitable<void> {
        auto greeting = co_await plain.read_response(kLong);
        EXPECT_TRUE(greeting);
        auto socket = co_await plain.starttls(kLong);
        if (!socket) {
          ADD_FAILURE() << socket.error().message;
          co_return;
        }
        EXPECT_TRUE(plain.unsolicited().empty());
        auto secure = co_await tls_client(std::move(*socket));
        if (!secure) co_return;
        auto caps = co_await secure->capability(kLong);
        EXPECT_TRUE(caps);
        if (caps) {
          EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "AUTH=XOAUTH2"}));
        }
        EXPECT_TRUE(secure->unsolicited().empty());
        auto broken = co_await secure->noop(kLong);
        EXPECT_TRUE(!broken && broken.error().kind == ErrorKind::Io && broken.error().tls)
            << (broken ? "ok" : broken.error().message);
      });
}

}  // namespace
}  // namespace qdx::mail::imap
