// The POP3 routes against the scripted server: the fetch loop's budget,
// count and size rules, deletion and QUIT, header-hash identifiers, LIST
// and UIDL edge cases, and refusals.
#include "mail/pop3/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "support/fake_server.h"
#include "support/route_fixture.h"
#include "support/test_ca.h"

namespace qdx::mail::pop3 {
namespace {

using Json = nlohmann::json;
using qdx::test::FakeServer;

// The initializer calls test_ca() during start-up, ahead of the tests that open TLS connections.
// The reference itself is not read, hence the attribute.
[[maybe_unused]] const auto& kTestCa = qdx::test::test_ca();

// Greeting, CAPA (with UIDL) and USER/PASS over implicit TLS.
const std::string kOpen =
    "S: +OK ready\nC: CAPA\nS: +OK\nS: UIDL\nS: .\nC: USER alice\nS: +OK\nC: PASS secret\nS: +OK\n";

// User and password must match the USER and PASS lines in kOpen, because the scripted server
// compares what it receives with them. The flag true selects TLS from the first byte.
Account account_for(std::uint16_t port) {
  Account a;
  a.user = "alice";
  a.pass = "secret";
  a.pop = ServerSettings{"127.0.0.1", port, true};
  return a;
}

// Runs one route against one script and checks both sides: the route's result goes back to the
// caller, while a client that leaves the script is reported here. These checks are EXPECT, so the
// caller still gets the result to examine after a mismatch.
Result<Json, MailError> call(const std::string& route, const Json& body, const std::string& script) {
  FakeServer server(script, qdx::test::ca_tls(true));
  auto got = qdx::test::run_task<Result<Json, MailError>>([&]() -> asio::awaitable<Result<Json, MailError>> {
    // The temporary account lives until the whole co_await expression has finished, so it outlasts
    // the suspensions of the route.
    auto r = co_await run_pop3_route(route, body, account_for(server.port()));
    co_return r;
  });
  // The script must have ended before its failures are read, or a late mismatch could be missed.
  EXPECT_TRUE(server.wait());
  EXPECT_TRUE(server.failures().empty()) << server.report();
  return got;
}

// "S:" lines of a multi-line answer and its end.
std::string answer(const std::vector<std::string>& lines) {
  // Lines are sent as given, without adding dots, so a caller has to stuff them itself: "..dot" in
  // a script stands for ".dot" in the message. An empty list gives the status line followed at
  // once by the closing dot.
  std::string out = "S: +OK\n";
  for (const std::string& l : lines) out += "S: " + l + "\n";
  return out + "S: .\n";
}

// Identifier and decoded bytes are put into one string per message, so a single comparison covers
// order, pairing and content.
std::vector<std::string> raws(const Json& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) out.push_back(m["uidl"].get<std::string>() + "=" + *base64_decode(m["raw"].get<std::string>()));
  return out;
}

TEST(Pop3Routes, FetchInRequestOrderWithDeletes) {
  // The script is the expected order of commands. "x" is unknown and "big" is 26214401 bytes, one
  // over 25 MiB, so neither gets a RETR; "b" is asked for twice and fetched twice. Deletions
  // follow once all fetches are done.
  const std::string script = kOpen + "C: LIST\n" + answer({"1 10", "2 20", "3 26214401"}) + "C: UIDL\n" +
                             answer({"1 a", "2 b", "3 big"}) +
                             "C: RETR 2\n" + answer({"Subject: b", "", "..dot"}) +
                             "C: RETR 1\n" + answer({}) +
                             "C: RETR 2\n" + answer({"Subject: b", "", "..dot"}) +
                             "C: DELE 1\nS: +OK\nC: DELE 2\nS: +OK\nC: QUIT\nS: +OK\nE\n";
  const Json body = {{"uidls", {"b", "x", "a", "big", "b"}}, {"delete", {"a", "a", "zz", "b"}}};
  auto got = call("pop3fetch", body, script);
  ASSERT_TRUE(got) << got.error();
  // The repeated "a" is deleted and reported once. "zz" is not on the server and needs no DELE,
  // but still counts as deleted, since the wanted state is already reached.
  EXPECT_EQ((*got)["deleted"], Json({"a", "zz", "b"}));
  EXPECT_EQ((*got)["missing"], Json({"x"}));
  EXPECT_EQ((*got)["tooLarge"], Json({"big"}));
  // One more CR LF after the joined lines; an empty answer is CR LF alone.
  EXPECT_EQ(raws((*got)["messages"]),
            (std::vector<std::string>{"b=Subject: b\r\n\r\n.dot\r\n", "a=\r\n", "b=Subject: b\r\n\r\n.dot\r\n"}));
  // Comparing Json values ignores the order of keys, so the first 12 characters of the text are
  // checked to show that "deleted" comes first.
  EXPECT_EQ(got->dump().substr(0, 12), R"({"deleted":[)");
}

TEST(Pop3Routes, FetchBudgetAndEnds) {
  struct Case {
    const char* name;
    Json body;
    std::string list;      // LIST lines, ";"-separated
    std::string retrs;     // message numbers fetched, in order
    std::string quit;      // the QUIT answer
    Json want;             // the answer without "messages"
    std::size_t fetched;
  };
  // Splits at ";" and drops empty pieces, so an empty string yields no lines at all instead of one
  // empty line.
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
      std::size_t j = s.find(';', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  // Each scripted message is "xxx" plus CR LF, 5 raw bytes whatever LIST says. Before a further
  // fetch, the bytes so far plus the listed size of the next must fit. With maxBytes 9, message 1
  // brings 5, and 5 + 4 = 9 still admits message 2; the total is then 10 and the loop ends at
  // message 3. The first message is exempt from this check, but not from the 25 MiB limit. When
  // QUIT is refused, "deleted" is empty even for "q", which was never on the server.
  const Case cases[] = {
      {"maxBytes 1: the first is fetched, the loop ends at the next",
       {{"uidls", {"a", "b", "c"}}, {"maxBytes", 1}}, "1 100;2 1;3 1", "1", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 1},
      {"after the end nothing more is reported; missing before it is",
       {{"uidls", {"x", "a", "b", "y"}}, {"maxBytes", 5}}, "1 3;2 3;3 3", "1", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array({"x"})}, {"tooLarge", Json::array()}}, 1},
      {"a size of exactly 25 MiB is fetched as the first", {{"uidls", {"a", "b"}}, {"maxBytes", 1}}, "1 26214400;2 1", "1", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 1},
      {"the budget counts the raw bytes fetched, the size of the next",
       {{"uidls", {"a", "b", "c"}}, {"maxBytes", 9}}, "1 1;2 4;3 1", "1 2", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 2},
      {"UIDL names a message LIST does not: size 0", {{"uidls", {"d"}}}, "1 1", "4", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 1},
      {"QUIT refused: nothing counts as deleted", {{"uidls", {"a"}}, {"delete", {"a", "q"}}}, "1 1", "1", "-ERR no",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 1},
      {"empty lists still LIST, UIDL and QUIT", Json::object(), "1 1;2 2", "", "+OK",
       {{"deleted", Json::array()}, {"missing", Json::array()}, {"tooLarge", Json::array()}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = kOpen + "C: LIST\n" + answer(lines(c.list)) + "C: UIDL\n" +
                         answer({"1 a", "2 b", "3 c", "4 d"});
    for (const std::string& n : lines(std::string(c.retrs) == "" ? "" : c.retrs)) {
      // Splits the message numbers at blanks: "1 2" becomes a RETR 1 and a RETR 2, in that order.
      for (std::size_t i = 0; i < n.size();) {
        std::size_t j = n.find(' ', i);
        if (j == std::string::npos) j = n.size();
        script += "C: RETR " + n.substr(i, j - i) + "\n" + answer({"xxx"});
        i = j + 1;
      }
    }
    // The one case with deletions names "a", which is message 1, and "q", which the server does
    // not have, so one DELE is expected.
    if (c.body.contains("delete")) script += "C: DELE 1\nS: +OK\n";
    script += "C: QUIT\nS: " + c.quit + "\nE\n";
    auto got = call("pop3fetch", c.body, script);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["messages"].size(), c.fetched);
    // With the messages removed, the rest is compared as a whole, so an unexpected extra key would
    // fail the test too.
    Json rest = *got;
    rest.erase("messages");
    EXPECT_EQ(rest, c.want);
  }
}

TEST(Pop3Routes, FetchStopsAfterAHundred) {
  std::vector<std::string> list, uidl;
  Json wanted = Json::array();
  // Sizes are tiny on purpose: a hundred messages of 3 raw bytes come to 300 bytes, far below the
  // default budget, so the count alone can end the loop.
  for (int i = 1; i <= 101; ++i) {
    list.push_back(std::to_string(i) + " 1");
    uidl.push_back(std::to_string(i) + " u" + std::to_string(i));
    wanted.push_back("u" + std::to_string(i));
  }
  wanted.push_back("gone");
  std::string script = kOpen + "C: LIST\n" + answer(list) + "C: UIDL\n" + answer(uidl);
  // The script holds 100 RETR commands for 101 identifiers that exist; a further RETR would not
  // match the QUIT expected next.
  for (int i = 1; i <= 100; ++i) script += "C: RETR " + std::to_string(i) + "\n" + answer({"m"});
  script += "C: QUIT\nS: +OK\nE\n";
  auto got = call("pop3fetch", {{"uidls", wanted}}, script);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["messages"].size(), 100u);
  EXPECT_EQ((*got)["missing"], Json::array());  // "gone" lies past the end
}

TEST(Pop3Routes, FetchEdges) {
  // Exactly 5,000 identifiers are taken; none is on the server.
  Json many = Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back("id" + std::to_string(i));
  // Both lists hold 5,000 entries in the same call, 10,000 together, and it is accepted: the limit
  // applies to each list by itself.
  auto all_missing = call("pop3fetch", {{"uidls", many}, {"delete", many}},
                          kOpen + "C: LIST\n" + answer({"1 1"}) + "C: UIDL\n" + answer({"1 a"}) + "C: QUIT\nS: +OK\nE\n");
  ASSERT_TRUE(all_missing) << all_missing.error();
  // Identifiers that are not found use up neither the count of 100 nor the budget, so the loop
  // runs through all 5,000.
  EXPECT_EQ((*all_missing)["missing"], many);
  EXPECT_EQ((*all_missing)["deleted"], many);

  // UIDL answered with nothing usable: no header hashes, every request missing.
  auto unusable = call("pop3fetch", {{"uidls", {"a"}}},
                       kOpen + "C: LIST\n" + answer({"1 1"}) + "C: UIDL\n" + answer({"1", "x a"}) + "C: QUIT\nS: +OK\nE\n");
  ASSERT_TRUE(unusable) << unusable.error();
  // "1" has no identifier and "x a" no number. The +OK to UIDL still decides: the route falls back
  // to TOP when UIDL is refused, not when its lines are useless.
  EXPECT_EQ((*unusable)["missing"], Json::array({"a"}));
  EXPECT_EQ((*unusable)["messages"], Json::array());
}

TEST(Pop3Routes, Refusals) {
  struct Case {
    const char* name;
    std::string route;
    Json body;
    std::string script;
    MailError want;
  };
  Json many = Json::array();
  for (int i = 0; i < 5001; ++i) many.push_back("id" + std::to_string(i));
  // The 50,001 entries are sent as one raw block with their line ends written as escapes. The
  // script expects no UIDL after it, because one entry above the limit already fails the call.
  std::string big_list = kOpen + "C: LIST\nS: +OK\nI: ";
  for (int i = 1; i <= 50001; ++i) big_list += std::to_string(i) + " 1\\r\\n";
  big_list += ".\\r\\n\nE\n";
  // None of these scripts contains a QUIT. In POP3 the server removes messages marked by DELE
  // after QUIT, so leaving without it keeps the mailbox as it was. This matters most for the
  // refused DELE: the message fetched before it is not returned either, and must still be there
  // for the next attempt.
  const Case cases[] = {
      {"5,001 identifiers: after the login, no QUIT", "pop3fetch", {{"uidls", many}}, kOpen + "E\n",
       MailError{400, MailErrorKind::bad, "Zu viele Mails in einer Anfrage", std::nullopt}},
      {"5,001 deletions", "pop3fetch", {{"delete", many}}, kOpen + "E\n",
       MailError{400, MailErrorKind::bad, "Zu viele Mails in einer Anfrage", std::nullopt}},
      {"DELE refused: the whole call fails, no QUIT", "pop3fetch", {{"uidls", {"a"}}, {"delete", {"a"}}},
       kOpen + "C: LIST\n" + answer({"1 1"}) + "C: UIDL\n" + answer({"1 a"}) + "C: RETR 1\n" + answer({"m"}) +
           "C: DELE 1\nS: -ERR locked\nE\n",
       MailError{500, MailErrorKind::server, "Fehler beim Mailserver", std::nullopt}},
      {"LIST refused", "pop3list", Json::object(), kOpen + "C: LIST\nS: -ERR no\nE\n",
       MailError{500, MailErrorKind::server, "Fehler beim Mailserver", std::nullopt}},
      {"more than 50,000 LIST entries", "pop3list", Json::object(), big_list,
       MailError{500, MailErrorKind::server, "Postfach zu groß für den Abruf", std::nullopt}},
      {"TOP refused when UIDL is", "pop3list", Json::object(),
       kOpen + "C: LIST\n" + answer({"1 1"}) + "C: UIDL\nS: -ERR no\nC: TOP 1 0\nS: -ERR no\nE\n",
       MailError{500, MailErrorKind::server, "Fehler beim Mailserver", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(c.route, c.body, c.script);
    ASSERT_FALSE(got);
    // The whole error is compared, so status, kind, text and the empty last member all have to
    // match.
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(Pop3Routes, ListIdentifiers) {
  struct Case {
    const char* name;
    std::string uidl;  // the UIDL answer and what follows
    Json want;
  };
  // LIST sets the order: UIDL names 3 before 1, but the result has 1 first. Message 2 is left out
  // because its identifier has 71 bytes. When UIDL is refused, each listed message gets a TOP with
  // 0 body lines, and the joined lines are hashed: "Subject: x" and two empty lines give "Subject:
  // x", CR LF, CR LF.
  const Case cases[] = {
      {"UIDL, in LIST order, messages without identifier left out",
       "C: UIDL\n" + answer({"3 c", "1 a", "2 " + std::string(71, 'x'), "junk"}),
       Json::parse(R"([{"size":10,"uidl":"a"},{"size":30,"uidl":"c"}])")},
      {"UIDL answered but nothing usable: no TOP", "C: UIDL\n" + answer({"x y"}), Json::array()},
      {"UIDL refused: header hashes, an empty TOP answer hashes the empty text",
       "C: UIDL\nS: -ERR no\nC: TOP 1 0\n" + answer({}) + "C: TOP 2 0\n" + answer({"Subject: x", "", ""}) +
           "C: TOP 3 0\n" + answer({"abc"}),
       Json::parse(R"([{"size":10,"uidl":"h:e3b0c44298fc1c149afbf4c8996fb92427ae41e4"},)"
                   R"({"size":20,"uidl":")" + pop3_header_hash_id("Subject: x\r\n\r\n") + R"("},)"
                   R"({"size":30,"uidl":"h:ba7816bf8f01cfea414140de5dae2223b00361a3"}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "bad line" is part of the LIST answer in all cases and must be skipped without failing the
    // call; in the fallback no TOP may be sent for it.
    auto got = call("pop3list", Json::object(),
                    kOpen + "C: LIST\n" + answer({"1 10", "2 20", "bad line", "3 30"}) + c.uidl + "C: QUIT\nS: +OK\nE\n");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["messages"], c.want);
  }
}

TEST(Pop3Routes, VerifyReportsUidl) {
  struct Case {
    const char* name;
    std::string capa;
    // The value has three states: null means the server did not answer CAPA with a list, so it is
    // unknown whether UIDL works. Reporting false there would claim more than is known.
    Json want;
  };
  const Case cases[] = {
      {"UIDL offered", "S: +OK\nS: TOP\nS: UIDL\nS: .\n", true},
      {"not offered", "S: +OK\nS: TOP\nS: .\n", false},
      {"CAPA refused: unknown", "S: -ERR\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QUIT is answered with -ERR in each case and the result is still ok, since the login before
    // it has already shown what the route checks.
    auto got = call("pop3verify", Json::object(),
                    "S: +OK\nC: CAPA\n" + c.capa + "C: USER alice\nS: +OK\nC: PASS secret\nS: +OK\nC: QUIT\nS: -ERR\nE\n");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), Json({{"ok", true}, {"uidl", c.want}}).dump());
  }
}

TEST(Pop3Routes, AccountWithoutPopConnectsNowhere) {
  Account a;
  a.user = "alice";
  a.pass = "secret";
  auto engine = std::make_shared<Engine>();
  for (const char* route : {"pop3list", "pop3fetch", "pop3verify"}) {
    SCOPED_TRACE(route);
    auto got = qdx::test::run_task<Result<Json, MailError>>([&]() -> asio::awaitable<Result<Json, MailError>> {
      // This goes through run_mail_route, the general entry, and not run_pop3_route as in the
      // other tests. No server is set up: an attempt to connect would give a different error from
      // the 400 expected below.
      auto r = co_await run_mail_route(engine, route, Json::object(), a);
      co_return r;
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (MailError{400, MailErrorKind::bad, "Zugangsdaten unvollständig", std::nullopt}));
  }
}

// A name that is none of the three routes is answered before any
// connection, whether or not the account has a POP3 server.
TEST(Pop3Routes, UnknownRouteConnectsNowhere) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still zero, so the system picks a free one; getsockname then writes it back
  // into sa for the account to use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A listening socket lets the system complete connections without accept. A stray connection by
  // the route would therefore succeed and wait in the queue, where the poll at the end finds it.
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  Account with_pop = account_for(ntohs(sa.sin_port));
  Account without_pop = with_pop;
  // The second account differs only in having no POP3 server. Both must give the same error, which
  // shows that the name is checked before the account.
  without_pop.pop.reset();
  // Near misses are included: upper case and a trailing blank must not be folded or trimmed into a
  // known route.
  for (const char* route : {"pop3dele", "POP3LIST", "pop3list ", ""}) {
    for (const Account* a : {&with_pop, &without_pop}) {
      SCOPED_TRACE(std::string("\"") + route + "\"");
      auto got = qdx::test::run_task<Result<Json, MailError>>([&]() -> asio::awaitable<Result<Json, MailError>> {
        auto r = co_await run_pop3_route(route, Json::object(), *a);
        co_return r;
      });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), unknown_route_error());
    }
  }
  // A listening socket becomes readable when a connection is waiting. A result of 0 means that 200
  // ms passed without one.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 200), 0) << "a connection was made";
  ::close(listener);
}

}  // namespace
}  // namespace qdx::mail::pop3
