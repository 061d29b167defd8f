// The IMAP client against the scripted fake server on loopback, on a
// one-thread loop of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/base64.h"
#include "mail/imap/client.h"
#include "net/tls.h"
#include "support/fake_server.h"
#include "support/test_ca.h"

namespace qdx::mail::imap {
namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using tcp = asio::ip::tcp;

// Before the first TLS connection of the process.
[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

constexpr auto kLong = 5s;    // deadlines that must not fire
constexpr auto kShort = 100ms;  // deadlines that the scripted server lets pass

class ImapClient : public ::testing::Test {
 protected:
  using Body = std::function<asio::awaitable<void>(Client&)>;

  // Runs `body` on a client connected to `server`, then checks that the
  // server played its script through.
  void run(FakeServer& server, Body body) {
    io_.restart();
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io_);
          co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()),
                                        asio::use_awaitable);
          Client client{Stream(std::move(socket))};
          co_await body(client);
        },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    io_.run_for(20s);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    }
    EXPECT_TRUE(done) << "scenario did not finish";
    EXPECT_TRUE(server.wait(10s)) << server.report();
    EXPECT_TRUE(server.failures().empty()) << server.report();
  }

  asio::io_context io_;
};

TEST_F(ImapClient, TagsMatchAndForeignResponsesAreQueued) {
  FakeServer server(
      "S: * OK [CAPABILITY IMAP4rev1] ready\n"
      "C: A1 UID FETCH 1:2 (FLAGS)\n"
      "S: * 1 FETCH (UID 1 FLAGS (\\Seen))\n"
      "S: * 3 EXISTS\n"
      "S: A0 OK stale\n"
      "S: * 2 FETCH (UID 2 FLAGS ())\n"
      "S: A1 OK done\n"
      "C: A2 UID STORE 1 +FLAGS (\\Deleted)\n"
      "S: A2 NO [CANNOT] read-only\n"
      "C: A3 NOOP\n"
      "S: * 4 EXISTS\n"
      "S: A3 OK\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto greeting = co_await c.read_response(kLong);
    EXPECT_TRUE(greeting && greeting->status() && greeting->status()->status == Status::Ok);

    auto r = co_await c.run("UID FETCH 1:2 (FLAGS)", kLong);
    CO_ASSERT(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->done.tag, "A1");
    CO_ASSERT(r->responses.size() == 2u);
    EXPECT_EQ(r->responses[1].get<FetchData>()->uid, 2u);
    auto queued = c.take_unsolicited();
    CO_ASSERT(queued.size() == 2u);
    EXPECT_EQ(describe(queued[0]), "EXISTS 3");
    EXPECT_EQ(describe(queued[1]), R"(A0 OK "stale")");

    auto refused = co_await c.run_ok("UID STORE 1 +FLAGS (\\Deleted)", kLong);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::No);
    EXPECT_EQ(refused.error().message, "read-only");
    EXPECT_EQ(refused.error().code.value_or(ResponseCode{}).name, "CANNOT");
    EXPECT_FALSE(c.broken());
    auto noop = co_await c.noop(kLong);
    EXPECT_TRUE(noop);
    EXPECT_EQ(c.unsolicited().size(), 1u);
  });
}

TEST_F(ImapClient, Literals) {
  FakeServer server(
      "C: A1 APPEND \"INBOX\" (\\Seen) {5}\n"
      "S: + go ahead\n"
      "C: hello\n"
      "S: A1 OK [APPENDUID 7 9] done\n"
      // Refused instead of "+": the message never goes out.
      "C: A2 APPEND \"Nope\" {5}\n"
      "S: A2 NO [TRYCREATE] no such mailbox\n"
      "C: A3 APPEND \"INBOX\" {2+}\n"
      "C: hi\n"
      "S: A3 OK\n"
      // A server literal split over several writes.
      "C: A4 UID FETCH 9 BODY.PEEK[]\n"
      "I: * 1 FETCH (UID 9 BODY[] {10}\\r\\n012\n"
      "W: 30\n"
      "I: 3456\n"
      "W: 30\n"
      "I: 789)\\r\\nA4 OK\\r\\n\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto a = co_await c.append("INBOX", "(\\Seen)", std::nullopt, "hello", LiteralMode::Sync, kLong);
    CO_ASSERT(a && a->done.code);
    EXPECT_EQ(a->done.code->kind, CodeKind::AppendUid);
    EXPECT_EQ(a->done.code->dest, (SequenceSet{{9, 9}}));
    auto b = co_await c.append("Nope", std::nullopt, std::nullopt, "hello", LiteralMode::Sync, kLong);
    CO_ASSERT(!b);
    EXPECT_EQ(b.error().code.value_or(ResponseCode{}).kind, CodeKind::TryCreate);
    EXPECT_FALSE(c.broken());
    auto p = co_await c.append("INBOX", std::nullopt, std::nullopt, "hi", LiteralMode::NonSync, kLong);
    EXPECT_TRUE(p);
    auto f = co_await c.run_ok("UID FETCH 9 BODY.PEEK[]", kLong);
    CO_ASSERT(f && f->responses.size() == 1u);
    const BodySection* s = f->responses[0].get<FetchData>()->find_section("");
    CO_ASSERT(s && s->data);
    EXPECT_EQ(*s->data, "0123456789");
  });
}

TEST_F(ImapClient, RefusedArgumentsWriteNothing) {
  FakeServer server("C: A1 NOOP\nS: A1 OK\nE\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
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
  FakeServer server(
      "C: A1 LOGIN \"j\xc3\xbcrgen\" \"p\\\\a\\\"ss\"\n"
      "S: A1 NO [AUTHENTICATIONFAILED] wrong\n"
      "C: A2 LOGIN \"u\" \"\"\n"
      "S: * CAPABILITY IMAP4rev1 IDLE\n"
      "S: A2 OK [CAPABILITY IMAP4rev1] in\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto no = co_await c.login("j\xc3\xbcrgen", "p\\a\"ss", kLong);
    EXPECT_TRUE(!no && no.error().kind == ErrorKind::No);
    auto yes = co_await c.login("u", "", kLong);
    CO_ASSERT(yes);
    EXPECT_EQ(yes->responses.size(), 1u) << "the CAPABILITY belongs to the login";
    EXPECT_TRUE(c.unsolicited().empty());
  });
}

TEST_F(ImapClient, Xoauth2) {
  const std::string initial = base64_encode(xoauth2_initial_response("me@example.org", "tok"));
  FakeServer server(
      "C: A1 AUTHENTICATE XOAUTH2\n"
      "I: + \\r\\n\n"
      "C: " + initial + "\n"
      "S: + eyJzdGF0dXMiOiI0MDEifQ==\n"
      "C:\n"
      "S: A1 NO [AUTHENTICATIONFAILED] invalid token\n"
      "C: A2 AUTHENTICATE XOAUTH2 " + initial + "\n"
      "S: A2 OK welcome\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto no = co_await c.authenticate_xoauth2("me@example.org", "tok", false, kLong);
    EXPECT_TRUE(!no && no.error().kind == ErrorKind::No);
    EXPECT_FALSE(c.broken());
    auto ir = co_await c.authenticate_xoauth2("me@example.org", "tok", true, kLong);
    EXPECT_TRUE(ir);
  });
}

TEST_F(ImapClient, CapabilityUnitesLinesWhateverTheStatus) {
  FakeServer server(
      "C: A1 CAPABILITY\n"
      "S: * CAPABILITY IMAP4rev1 IDLE\n"
      "S: * 2 EXISTS\n"
      "S: * CAPABILITY MOVE IDLE\n"
      "S: A1 BAD hm\n"
      "C: A2 LOGOUT\n"
      "S: * BYE logging out\n"
      "S: A2 OK\n"
      "X\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto caps = co_await c.capability(kLong);
    CO_ASSERT(caps);
    EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "IDLE", "MOVE"}));
    EXPECT_EQ(c.unsolicited().size(), 1u);
    auto out = co_await c.logout(kLong);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
  });
}

// A command whose deadline passed is only given up: its untagged answers
// become unsolicited, its completion is dropped by its tag whenever it
// comes, and the next command works.
TEST_F(ImapClient, GivenUpCommandLeavesTheNextOneWorking) {
  struct Case {
    const char* name;
    std::string script;
    bool open_gate;  // the late answer comes before the next command
  };
  const Case cases[] = {
      {"late answer before the next command",
       "C: A1 NOOP\nG: late\nS: * 1 FETCH (FLAGS ())\nS: A1 OK late\nM: answered\nC: A2 NOOP\nS: A2 OK\nE\n", true},
      {"late answer after the next command went out",
       "C: A1 NOOP\nC: A2 NOOP\nS: * 1 FETCH (FLAGS ())\nS: A1 OK late\nS: A2 OK\nE\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server(k.script);
    run(server, [&](Client& c) -> asio::awaitable<void> {
      auto first = co_await c.run("NOOP", kShort);
      CO_ASSERT(!first);
      EXPECT_EQ(first.error().kind, ErrorKind::Timeout);
      EXPECT_EQ(first.error().io, std::errc::timed_out);
      EXPECT_FALSE(first.error().breaks_connection());
      EXPECT_FALSE(c.broken());
      if (k.open_gate) {
        server.open_gate("late");
        EXPECT_TRUE(server.wait_mark("answered"));
      }
      auto second = co_await c.run("NOOP", kLong);
      CO_ASSERT(second);
      EXPECT_EQ(second->done.tag, "A2");
      EXPECT_TRUE(second->ok());
      EXPECT_EQ(c.dropped_completions(), 1u);
      auto queued = c.take_unsolicited();
      CO_ASSERT(queued.size() == 1u);
      EXPECT_EQ(queued[0].get<FetchData>()->seq, 1u);
    });
  }
}

// A MOVE or EXPUNGE of a whole folder brings one EXPUNGE per message, and
// with CONDSTORE a STORE .SILENT one FETCH per message: the command counts
// them instead of holding a million responses (FETCH answers only when
// asked to); the rest of its answers are kept, and what belongs to no
// command is still queued.
TEST_F(ImapClient, CountedAnswersAreNotHeld) {
  FakeServer server(
      "C: A1 MOVE 1:* \"Ziel\"\n"
      "S: * OK [COPYUID 9 1:3 7:9] moved\n"
      "S: * 1 EXPUNGE\nS: * 1 EXPUNGE\nS: * 1 EXPUNGE\n"
      "S: A1 OK done\n"
      "S: * 1 EXPUNGE\n"
      "C: A2 UID STORE 1:2 +FLAGS.SILENT (\\Deleted)\n"
      "S: * 1 FETCH (UID 1 MODSEQ (5))\nS: * 2 FETCH (UID 2 MODSEQ (6))\n"
      "S: A2 OK\n"
      "C: A3 UID STORE 1 +FLAGS.SILENT (\\Seen)\n"
      "S: * 1 FETCH (UID 1 MODSEQ (7))\n"
      "S: A3 OK\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    Command move("MOVE");
    move.sequence_set(SequenceSet{{1, kSeqStar}}).encoded_mailbox("Ziel");
    auto r = co_await c.run(std::move(move), kLong);
    CO_ASSERT(r && r->ok());
    EXPECT_EQ(r->expunged, 3u);
    CO_ASSERT(r->responses.size() == 1u);
    EXPECT_TRUE(r->responses[0].status());

    Command counted("UID STORE");
    const std::uint32_t two[] = {1, 2};
    counted.uid_set(two).fixed("+FLAGS.SILENT (\\Deleted)").count_fetches();
    auto stored = co_await c.run(std::move(counted), kLong);
    CO_ASSERT(stored && stored->ok());
    EXPECT_EQ(stored->fetches, 2u);
    EXPECT_EQ(stored->expunged, 0u);
    EXPECT_TRUE(stored->responses.empty());
    EXPECT_EQ(c.unsolicited().size(), 1u) << "the EXPUNGE after the MOVE's completion";

    auto kept = co_await c.run("UID STORE 1 +FLAGS.SILENT (\\Seen)", kLong);
    CO_ASSERT(kept && kept->ok());
    EXPECT_EQ(kept->fetches, 0u);
    EXPECT_EQ(kept->responses.size(), 1u) << "kept unless asked";
  });
}

// A command under a silence limit runs as long as the server keeps
// sending something, here for four times the limit; the plain limit still
// counts from the start, and a silence limit ends once the talking stops.
TEST_F(ImapClient, SilenceLimitRestartsWithEveryByteFromTheServer) {
  constexpr auto kLimit = 300ms;
  std::string talking;
  for (int i = 0; i < 12; ++i) talking += "W: 100\nS: * OK Hang in there..\n";
  std::string trickle;  // one completion, a byte at a time
  for (char ch : std::string("A1 OK done")) trickle += "W: 100\nI: " + std::string(1, ch) + "\n";
  trickle += "I: \\r\\n\n";
  const std::string copy = "C: A1 COPY 1:* \"Ziel\"\n";
  // A command given up leaves the connection working.
  const std::string next = "C: A2 NOOP\nS: A2 OK\nE\n";
  struct Case {
    const char* name;
    std::string script;
    bool silence_limit;
    bool completes;
  };
  const Case cases[] = {
      {"server keeps talking", copy + talking + "S: A1 OK copied\nE\n", true, true},
      {"completion arriving byte by byte", copy + "S: * OK [COPYUID 1 1:9 1:9]\n" + trickle + "E\n", true, true},
      {"whole-command limit", copy + talking + "S: A1 OK late\n" + next, false, false},
      {"server falls silent", copy + talking.substr(0, talking.size() / 3) + next, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server(k.script);
    run(server, [&](Client& c) -> asio::awaitable<void> {
      Command command("COPY");
      command.sequence_set(SequenceSet{{1, kSeqStar}}).encoded_mailbox("Ziel");
      const auto start = Clock::now();
      Result<CommandResult, Error> r = err(Error{});
      if (k.silence_limit)
        r = co_await c.run_until_silent(std::move(command), kLimit);
      else
        r = co_await c.run(std::move(command), kLimit);
      const auto took = Clock::now() - start;
      if (k.completes) {
        CO_ASSERT(r);
        EXPECT_TRUE(r->ok());
        EXPECT_GT(took, 3 * kLimit) << "outlasted the limit";
        co_return;
      }
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
      EXPECT_FALSE(r.error().breaks_connection()) << "only given up";
      if (k.silence_limit) {
        EXPECT_GT(took, 2 * kLimit) << "cut only after the talking stopped";
      }
      auto again = co_await c.run("NOOP", kLong);
      EXPECT_TRUE(again && again->ok());
    });
  }
}

// Giving a command up while the server still waits for more of it (a
// literal, a SASL answer, IDLE) leaves nothing the next command could be
// sent after: the connection ends, and every later operation fails at once.
TEST_F(ImapClient, GivingUpWhileTheServerWaitsForUsEndsTheConnection) {
  struct Case {
    const char* name;
    std::string script;
    std::function<asio::awaitable<Error>(Client&)> op;
    ErrorKind want;
  };
  const Case cases[] = {
      {"literal never asked for", "C: A1 APPEND \"INBOX\" {5}\nE\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto r = co_await c.append("INBOX", std::nullopt, std::nullopt, "hello", LiteralMode::Sync, kShort);
         co_return r ? Error{} : r.error();
       },
       ErrorKind::Timeout},
      {"challenge that is not base64", "C: A1 AUTHENTICATE XOAUTH2\nS: + not base64 at all\nE\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto r = co_await c.authenticate_xoauth2("u", "t", false, kLong);
         co_return r ? Error{} : r.error();
       },
       ErrorKind::Parse},
      {"IDLE without its continuation", "C: A1 IDLE\nE\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto r = co_await c.idle_start(kShort);
         co_return r ? Error{} : r.error();
       },
       ErrorKind::Timeout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server(k.script);
    run(server, [&](Client& c) -> asio::awaitable<void> {
      Error e = co_await k.op(c);
      EXPECT_EQ(e.kind, k.want);
      EXPECT_TRUE(e.breaks_connection());
      EXPECT_TRUE(c.broken());
      auto again = co_await c.run("NOOP", kLong);
      EXPECT_TRUE(!again && again.error().kind == ErrorKind::Closed);
    });
  }
}

// One response that cannot be read fails the command that waits for it;
// the stream is still in step, so the next command works.
TEST_F(ImapClient, UnreadableResponseFailsOnlyItsCommand) {
  FakeServer server("C: A1 NOOP\nS: A1 MAYBE\nC: A2 NOOP\nS: A2 OK\nE\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto r = co_await c.run("NOOP", kLong);
    EXPECT_TRUE(!r && r.error().kind == ErrorKind::Parse);
    EXPECT_FALSE(r.error().breaks_connection());
    EXPECT_FALSE(c.broken());
    auto next = co_await c.noop(kLong);
    EXPECT_TRUE(next);
  });
}

// The server ending the connection fails whoever waits, with its BYE text
// when it gave one, and every operation after that at once.
TEST_F(ImapClient, ServerClosingFailsTheWaiterAndEveryLaterOperation) {
  struct Case {
    const char* name;
    std::string script;
    std::function<asio::awaitable<Error>(Client&)> wait;
    const char* text;  // in the error's message
  };
  const Case cases[] = {
      {"BYE while a command runs", "C: A1 UID FETCH 1 BODY.PEEK[]\nS: * BYE shutting down\nX\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto r = co_await c.run("UID FETCH 1 BODY.PEEK[]", kLong);
         co_return r ? Error{} : r.error();
       },
       "shutting down"},
      {"closed in the middle of a response", "C: A1 UID FETCH 1 BODY.PEEK[]\nI: * 1 FETCH (UID 1 BODY[] {100}\\r\\nabc\nX\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto r = co_await c.run("UID FETCH 1 BODY.PEEK[]", kLong);
         co_return r ? Error{} : r.error();
       },
       "closed"},
      {"BYE greeting, then the login", "S: * BYE too many connections\nX\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto greeting = co_await c.read_response(kLong);
         EXPECT_TRUE(greeting && greeting->status()->status == Status::Bye);
         auto r = co_await c.login("u", "p", kLong);
         co_return r ? Error{} : r.error();
       },
       "too many connections"},
      {"closed while IDLE waits", "C: A1 IDLE\nS: + idling\nX\n",
       [](Client& c) -> asio::awaitable<Error> {
         auto started = co_await c.idle_start(kLong);
         EXPECT_TRUE(started);
         auto r = co_await c.idle_wait(kLong);
         co_return r ? Error{} : r.error();
       },
       "closed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server(k.script);
    run(server, [&](Client& c) -> asio::awaitable<void> {
      Error e = co_await k.wait(c);
      EXPECT_EQ(e.kind, ErrorKind::Closed);
      EXPECT_NE(e.message.find(k.text), std::string::npos) << e.message;
      EXPECT_TRUE(c.broken());
      auto again = co_await c.run("NOOP", kLong);
      CO_ASSERT(!again);
      EXPECT_EQ(again.error().message, e.message);
    });
  }
}

TEST_F(ImapClient, Idle) {
  FakeServer server(
      "C: A1 IDLE\n"
      "S: * 4 EXISTS\n"
      "S: + idling\n"
      "W: 20\n"
      "S: * OK still here\n"
      "W: 20\n"
      "S: * 5 EXISTS\n"
      "C: DONE\n"
      "S: * 6 EXISTS\n"
      "S: A1 OK IDLE terminated\n"
      "C: A2 NOOP\n"
      "S: A2 OK\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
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

// Changes in the same packet as IDLE's continuation are the IDLE waiter's,
// not lost to the queue; what nobody waited for goes there with DONE.
TEST_F(ImapClient, IdleGetsChangesThatCameWithItsContinuation) {
  FakeServer server(
      "C: A1 IDLE\n"
      "I: + idling\\r\\n* 7 EXISTS\\r\\n* 1 RECENT\\r\\n\n"
      "C: DONE\n"
      "S: A1 OK done\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto start = co_await c.idle_start(kLong);
    CO_ASSERT(start);
    auto change = co_await c.idle_wait(kLong);
    EXPECT_TRUE(change && *change && describe(**change) == "EXISTS 7");
    auto done = co_await c.idle_done(kLong);
    EXPECT_TRUE(done);
    auto queued = c.take_unsolicited();
    CO_ASSERT(queued.size() == 1u);
    EXPECT_EQ(describe(queued[0]), "RECENT 1");
  });
}

// What a body sink received: the sections it saw and their bytes.
struct Sunk {
  std::vector<SinkSection> sections;
  std::string bytes;
  bool in_order = true;  // every chunk started where the last one ended
  std::uint64_t next = 0;
  // Fails once this many bytes have come (0: never).
  std::size_t fail_after = 0;

  BodySink sink(std::uint64_t threshold) {
    return BodySink{[this](const SinkSection& s, std::uint64_t offset, std::string_view b) -> std::error_code {
                      if (offset == 0) {
                        sections.push_back(s);
                        next = 0;
                      }
                      in_order = in_order && offset == next;
                      next = offset + b.size();
                      bytes.append(b);
                      if (fail_after && bytes.size() >= fail_after) return std::make_error_code(std::errc::no_space_on_device);
                      return {};
                    },
                    threshold};
  }
};

asio::awaitable<Result<CommandResult, Error>> run_maybe_sunk(Client& c, Command command, Duration timeout,
                                                             std::optional<BodySink> sink) {
  if (!sink) co_return co_await c.run(std::move(command), timeout);
  co_return co_await c.run(std::move(command), timeout, std::move(*sink));
}

TEST_F(ImapClient, BodySinkTakesLargeSectionsInOrder) {
  FakeServer server(
      "C: A1 UID FETCH 9 (BODY.PEEK[] BODY.PEEK[HEADER])\n"
      "I: * 3 FETCH (UID 9 BODY[HEADER] {4}\\r\\nab\\r\\n BODY[] {20}\\r\\n0123\n"
      "W: 20\n"
      "I: 456789\n"
      "W: 20\n"
      "I: abcdefghij)\\r\\n* 4 EXISTS\\r\\nA1 OK done\\r\\n\n"
      // The sink was the last command's only: the next one holds its literal.
      "C: A2 UID FETCH 9 BODY.PEEK[]\n"
      "I: * 3 FETCH (UID 9 BODY[] {20}\\r\\n0123456789abcdefghij)\\r\\nA2 OK\\r\\n\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    Sunk got;
    auto r = co_await c.run("UID FETCH 9 (BODY.PEEK[] BODY.PEEK[HEADER])", kLong, got.sink(10));
    CO_ASSERT(r && r->ok());
    EXPECT_EQ(r->sunk_bytes, 20u);
    EXPECT_EQ(got.bytes, "0123456789abcdefghij");
    EXPECT_TRUE(got.in_order);
    CO_ASSERT(got.sections.size() == 1u);
    EXPECT_EQ(got.sections[0].seq, 3u);
    EXPECT_EQ(got.sections[0].uid, 9u);
    EXPECT_EQ(got.sections[0].name, "BODY");
    EXPECT_EQ(got.sections[0].size, 20u);
    CO_ASSERT(r->responses.size() == 1u);
    const FetchData* f = r->responses[0].get<FetchData>();
    const BodySection* body = f->find_section("");
    CO_ASSERT(body);
    EXPECT_FALSE(body->data);
    EXPECT_EQ(body->sink_bytes, 20u);
    const BodySection* header = f->find_section("HEADER");
    CO_ASSERT(header && header->data);
    EXPECT_EQ(*header->data, "ab\r\n") << "below the threshold: held";
    EXPECT_EQ(c.unsolicited().size(), 1u);

    auto plain = co_await c.run("UID FETCH 9 BODY.PEEK[]", kLong);
    CO_ASSERT(plain && plain->responses.size() == 1u);
    EXPECT_EQ(plain->sunk_bytes, 0u);
    EXPECT_EQ(got.bytes.size(), 20u);
    const BodySection* held = plain->responses[0].get<FetchData>()->find_section("");
    CO_ASSERT(held && held->data);
    EXPECT_EQ(*held->data, "0123456789abcdefghij");
  });
}

// A command given up leaves its answer on the way. Whatever comes before
// its completion is its own: it never reaches the next command's sink nor
// its responses; a literal of the given-up command itself is read to its
// end and dropped.
TEST_F(ImapClient, BodySinkNeverGetsAnotherCommandsAnswer) {
  struct Case {
    const char* name;
    std::string script;
    bool first_sinks;       // the given-up command had a sink of its own
    std::string first_got;  // what that sink got before the command was given up
    std::size_t queued;     // the late answers in the unsolicited queue
  };
  const Case cases[] = {
      {"late answer after the next command went out",
       "C: A1 UID FETCH 1 BODY.PEEK[]\n"
       "C: A2 UID FETCH 2 BODY.PEEK[]\n"
       "I: * 1 FETCH (UID 1 BODY[] {12}\\r\\nfirst-answer)\\r\\nA1 OK\\r\\n\n"
       "I: * 2 FETCH (UID 2 BODY[] {13}\\r\\nsecond-answer)\\r\\nA2 OK\\r\\n\n"
       "E\n",
       false, "", 1},
      {"given up in the middle of its own sunk literal",
       "C: A1 UID FETCH 1 BODY.PEEK[]\n"
       "I: * 1 FETCH (UID 1 BODY[] {12}\\r\\nfirst-\n"
       "C: A2 UID FETCH 2 BODY.PEEK[]\n"
       "I: answer)\\r\\nA1 OK\\r\\n\n"
       "I: * 2 FETCH (UID 2 BODY[] {13}\\r\\nsecond-answer)\\r\\nA2 OK\\r\\n\n"
       "E\n",
       true, "first-", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server(k.script);
    run(server, [&](Client& c) -> asio::awaitable<void> {
      Sunk first, second;
      std::optional<BodySink> own;
      if (k.first_sinks) own = first.sink(4);
      auto given_up = co_await run_maybe_sunk(c, "UID FETCH 1 BODY.PEEK[]", kShort, own);
      CO_ASSERT(!given_up && given_up.error().is_timeout());
      EXPECT_FALSE(given_up.error().breaks_connection());
      auto r = co_await c.run("UID FETCH 2 BODY.PEEK[]", kLong, second.sink(4));
      CO_ASSERT(r && r->ok());
      EXPECT_EQ(second.bytes, "second-answer");
      EXPECT_EQ(r->sunk_bytes, 13u);
      CO_ASSERT(r->responses.size() == 1u);
      EXPECT_EQ(r->responses[0].get<FetchData>()->uid, 2u);
      EXPECT_EQ(first.bytes, k.first_got);
      EXPECT_EQ(c.dropped_completions(), 1u);
      EXPECT_EQ(c.unsolicited().size(), k.queued);
    });
  }
}

TEST_F(ImapClient, FailingBodySinkEndsTheCommandAndTheConnection) {
  FakeServer server(
      "C: A1 UID FETCH 1 BINARY.PEEK[1]\n"
      "I: * 1 FETCH (UID 1 BINARY[1] ~{10}\\r\\n01234\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    Sunk got;
    got.fail_after = 1;
    auto r = co_await c.run("UID FETCH 1 BINARY.PEEK[1]", kLong, got.sink(4));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().io, std::errc::no_space_on_device);
    EXPECT_TRUE(r.error().breaks_connection());
    EXPECT_TRUE(c.broken());
    EXPECT_EQ(got.sections.size(), 1u);
    auto again = co_await c.noop(kLong);
    EXPECT_TRUE(!again && again.error().io == std::errc::no_space_on_device);
  });
}

// A server that completes a command before one given up earlier: the
// answers held back as the given-up one's may have been this one's, so the
// command fails rather than come back short; the connection stays.
TEST_F(ImapClient, CompletionBeforeAnEarlierGivenUpOneFailsTheCommand) {
  FakeServer server(
      "C: A1 UID FETCH 1 (FLAGS)\n"
      "C: A2 UID FETCH 2 (FLAGS)\n"
      "S: * 2 FETCH (UID 2 FLAGS ())\n"
      "S: A2 OK\n"
      "C: A3 NOOP\n"
      "S: A1 OK late\n"
      "S: A3 OK\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto first = co_await c.run("UID FETCH 1 (FLAGS)", kShort);
    CO_ASSERT(!first && first.error().is_timeout());
    auto second = co_await c.run("UID FETCH 2 (FLAGS)", kLong);
    CO_ASSERT(!second);
    EXPECT_EQ(second.error().kind, ErrorKind::Parse);
    EXPECT_FALSE(second.error().breaks_connection());
    EXPECT_FALSE(c.broken());
    auto third = co_await c.noop(kLong);
    EXPECT_TRUE(third);
  });
}

// A command given up stays owed only what it can get: after a silent
// CAPABILITY, a SELECT's, LIST's and FETCH's answers (and a body sink)
// are theirs at once. A notice waits for nobody; the late CAPABILITY
// line, if it ever comes, is unsolicited.
TEST_F(ImapClient, GivenUpCommandHoldsBackOnlyWhatItCouldGet) {
  FakeServer server(
      "C: A1 CAPABILITY\n"
      "C: A2 SELECT \"INBOX\"\n"
      "S: * FLAGS (\\Seen)\n"
      "S: * 3 EXISTS\n"
      "S: * OK [UIDVALIDITY 5] ok\n"
      "S: * OK Still here\n"
      "S: A2 OK [READ-WRITE] done\n"
      "C: A3 LIST \"\" \"*\"\n"
      "S: * LIST () \"/\" INBOX\n"
      "S: A3 OK\n"
      "C: A4 CAPABILITY\n"
      "C: A5 UID FETCH 1 BODY.PEEK[]\n"
      "I: * CAPABILITY IMAP4rev1\\r\\n* 1 FETCH (UID 1 BODY[] {6}\\r\\nbody-1)\\r\\nA5 OK\\r\\n\n"
      "E\n");
  run(server, [](Client& c) -> asio::awaitable<void> {
    auto silent = co_await c.capability(kShort);
    CO_ASSERT(!silent && silent.error().is_timeout());
    auto sel = co_await c.run(select_command("INBOX"), kLong);
    CO_ASSERT(sel && sel->ok());
    MailboxState st = mailbox_state(sel->responses, &sel->done);
    EXPECT_EQ(st.exists, 3u);
    EXPECT_EQ(st.uidvalidity, 5u);
    EXPECT_EQ(st.flags, std::vector<std::string>{"\\Seen"});
    Command list_all("LIST");
    list_all.quoted("").quoted("*");
    auto list = co_await c.run(std::move(list_all), kLong);
    CO_ASSERT(list && list->ok());
    EXPECT_EQ(list->responses.size(), 1u);
    auto again = co_await c.capability(kShort);
    CO_ASSERT(!again && again.error().is_timeout());
    Sunk got;
    auto f = co_await c.run("UID FETCH 1 BODY.PEEK[]", kLong, got.sink(4));
    CO_ASSERT(f && f->ok());
    EXPECT_EQ(got.bytes, "body-1");
    CO_ASSERT(f->responses.size() == 1u);
    EXPECT_EQ(f->responses[0].get<FetchData>()->uid, 1u);
    // The notice and the CAPABILITY line.
    EXPECT_EQ(c.unsolicited().size(), 2u);
    EXPECT_FALSE(c.broken());
  });
}

// A refusal that comes in the same read as bytes that end the stream (a
// literal beyond every cap): the error says the connection ended with it,
// as the client does, so that a pool drops the session.
TEST_F(ImapClient, RefusalBesideTheEndOfTheStreamSaysTheConnectionEnded) {
  struct Case {
    const char* name;
    std::string command;  // the client's line
    std::function<asio::awaitable<Result<CommandResult, Error>>(Client&)> op;
  };
  const Case cases[] = {
      {"NOOP", "A1 NOOP", [](Client& c) { return c.noop(kLong); }},
      {"LOGIN", "A1 LOGIN \"u\" \"p\"", [](Client& c) { return c.login("u", "p", kLong); }},
      {"AUTHENTICATE", "A1 AUTHENTICATE XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==",
       [](Client& c) { return c.authenticate_xoauth2("u", "t", true, kLong); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server("C: " + k.command + "\nI: A1 NO not now\\r\\n* 1 FETCH (BODY[] {99999999999}\\r\\n\nE\n");
    run(server, [&](Client& c) -> asio::awaitable<void> {
      auto r = co_await k.op(c);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::No);
      EXPECT_TRUE(c.broken());
      EXPECT_TRUE(r.error().breaks_connection());
    });
  }
}

// LITERAL- takes non-synchronising literals up to 4096 bytes; a longer
// one waits for the server's "+".
TEST_F(ImapClient, NonSyncLiteralsBeyondTheLimitSynchronise) {
  const std::string small(4096, 's'), large(4097, 'l');
  FakeServer server("C: A1 APPEND \"INBOX\" {4096+}\n"
                    "C: " + small + "\n"
                    "S: A1 OK\n"
                    "C: A2 APPEND \"INBOX\" {4097}\n"
                    "S: + go ahead\n"
                    "C: " + large + "\n"
                    "S: A2 OK\n"
                    "E\n");
  run(server, [&](Client& c) -> asio::awaitable<void> {
    c.limit_nonsync_literals(4096);
    auto a = co_await c.append("INBOX", std::nullopt, std::nullopt, small, LiteralMode::NonSync, kLong);
    EXPECT_TRUE(a);
    auto b = co_await c.append("INBOX", std::nullopt, std::nullopt, large, LiteralMode::NonSync, kLong);
    EXPECT_TRUE(b);
  });
}

// What the IDLE watcher puts back goes through the queue's cap, oldest
// dropped first, as the reader's own responses do.
TEST_F(ImapClient, RequeuedResponsesKeepTheCap) {
  ClientOptions options;
  options.max_unsolicited = 2;
  Client c{Stream(tcp::socket(io_)), options};
  ResponseDecoder d;
  d.feed("* 1 EXISTS\r\n* 2 EXISTS\r\n* 3 EXISTS\r\n");
  for (int i = 0; i < 3; ++i) {
    auto r = d.next();
    ASSERT_TRUE(r && *r);
    c.requeue(std::move(**r));
  }
  ASSERT_EQ(c.unsolicited().size(), 2u);
  EXPECT_EQ(c.unsolicited().front().get<ExistsData>()->count, 2u);
  EXPECT_EQ(c.dropped_unsolicited(), 1u);
  c.clear_unsolicited();
  EXPECT_TRUE(c.unsolicited().empty());
}

// Bytes sent in plain text after the STARTTLS OK could have been put there
// by anyone on the path; they must never show up as responses of the
// encrypted session, nor reach the TLS handshake, and the reader must not
// be reading the plain socket when it is handed back.
TEST_F(ImapClient, StartTlsDiscardsBytesAfterTheOk) {
  FakeServer server(
      "S: * OK plain greeting\n"
      "C: A1 STARTTLS\n"
      "S: A1 OK begin TLS\n"
      "I: * CAPABILITY IMAP4rev1 AUTH=PLAIN INJECTED\\r\\n\n"
      "T\n"
      "C: A1 CAPABILITY\n"
      "S: * CAPABILITY IMAP4rev1 AUTH=XOAUTH2\n"
      "S: A1 OK\n"
      "C: A2 NOOP\n"
      // Plain bytes where TLS records belong: the read fails in the TLS layer.
      "P: * 1 EXISTS\\r\\n\n",
      qdx::test::ca_tls(false));
  run(server, [](Client& plain) -> asio::awaitable<void> {
    auto greeting = co_await plain.read_response(kLong);
    EXPECT_TRUE(greeting);
    auto socket = co_await plain.starttls(kLong);
    CO_ASSERT(socket);
    EXPECT_TRUE(plain.unsolicited().empty());
    auto tls = co_await net::tls_handshake(std::move(*socket), "localhost", kLong);
    CO_ASSERT(tls);
    Client secure{Stream(std::move(*tls))};
    auto caps = co_await secure.capability(kLong);
    CO_ASSERT(caps);
    EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "AUTH=XOAUTH2"}));
    EXPECT_TRUE(secure.unsolicited().empty());
    auto broken = co_await secure.noop(kLong);
    EXPECT_TRUE(!broken && broken.error().kind == ErrorKind::Io && broken.error().tls)
        << (broken ? "ok" : broken.error().message);
  });
}

// A fault before the STARTTLS OK fails the command, but the reader has
// stopped at that OK: the connection must end with it, or every later
// command waits for answers that are never read.
TEST_F(ImapClient, StartTlsFailedBeforeItsOkEndsTheConnection) {
  struct Case {
    const char* name;
    std::string before_ok;
  };
  const Case cases[] = {
      {"unasked continuation", "+ go on"},
      {"unreadable response", "A1 MAYBE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer server("S: * OK plain greeting\n"
                      "C: A1 STARTTLS\n"
                      "S: " + k.before_ok + "\n"
                      "S: A1 OK begin TLS\n"
                      "E\n");
    run(server, [](Client& c) -> asio::awaitable<void> {
      auto greeting = co_await c.read_response(kLong);
      EXPECT_TRUE(greeting);
      auto socket = co_await c.starttls(kLong);
      CO_ASSERT(!socket);
      EXPECT_TRUE(socket.error().breaks_connection()) << socket.error().message;
      EXPECT_TRUE(c.broken());
      auto next = co_await c.run("NOOP", kLong);
      CO_ASSERT(!next);
      EXPECT_NE(next.error().kind, ErrorKind::Timeout);
      EXPECT_TRUE(next.error().breaks_connection());
      c.close();
    });
  }
}

}  // namespace
}  // namespace qdx::mail::imap
