// The Exchange relay through the dispatcher against scripted TLS servers on
// 443 and 8443 in a network namespace of this test's own: checks and the
// request head, NTLM on one connection, interim answers, reuse, repetition
// and closing, pins on self-signed, expired and misnamed certificates, and
// the pool's pruning and forgetting.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/worker_pool.h"
#include "base/unicode_text.h"
#include "commands/dispatch.h"
#include "support/fake_server.h"
#include "support/net_namespace.h"
#include "support/test_ca.h"
#include "trust/ews/commands.h"
#include "trust/ews/pin.h"
#include "trust/ews/pool.h"
#include "trust/ews/relay.h"
#include "trust/ews/request.h"

namespace {

using namespace std::chrono_literals;
using qdx::Json;
namespace shell = qdx::shell;
using qdx::test::FakeServer;
using qdx::test::FakeServerOptions;

// Before any thread: the namespace, the CA the system store trusts, and
// limits short enough for the time-out cases (90 s become 4.5 s).
const std::string kIsolation = [] {
  // The reason is kept, not acted on here; the fixture asserts that it is empty. The tests that
  // use plain TEST need no network and run either way.
  std::string why = qdx::test::enter_private_network();
  ::setenv("QDX_TIME_SCALE", "0.05", 1);
  qdx::test::test_ca();
  return why;
}();

class Ews : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failing here skips the test body, so no script binds port 443 in the machine's own network.
    ASSERT_EQ(kIsolation, "") << "needs a network namespace of its own (root)";
    // The empty prefix matches every key. Without this a test could pick up a connection that the
    // one before left in the shared pool, to a server that no longer exists.
    qdx::trust::ews::ews_pool_forget("");
  }
};

struct Reply {
  bool ok = false;
  Json value;
  std::string text;  // as the web view receives it
};

// `repeated`: keys the call's text held twice, as the shell reads them.
Reply call(const std::string& name, Json args, std::vector<qdx::RepeatedKey> repeated = {}) {
  // Built once, on first use. Several tests call this from two threads, which is fine for a
  // function-local static, whose initialisation the language guards.
  static const qdx::CommandTable table = [] {
    qdx::CommandTable t;
    for (const qdx::CommandRow& r : qdx::trust::ews::command_rows()) t.add(r);
    return t;
  }();
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  shell::Invocation inv;
  inv.name = name;
  inv.payload = std::move(args);
  // A parsed object holds one value per key, so repetitions have to travel beside it.
  inv.repeated_keys = std::move(repeated);
  inv.respond = [answered](shell::Answer a) { answered->set_value(std::move(a)); };
  auto future = answered->get_future();
  EXPECT_TRUE(table.dispatch(inv));
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {};
  }
  shell::Answer a = future.get();
  std::string text = a.json_text();
  // An answer written as text has no value beside it.
  if (a.text) a.value = Json::parse(text);
  return {a.kind == shell::Answer::Kind::Ok, std::move(a.value), std::move(text)};
}

// The defaults fit expect_post(): the body is six bytes long, hence its Content-Length of 6. Keys
// in extra are written last and replace a default of the same name. All requests with the default
// "k" compete for one pool slot.
Json request(const std::string& url, const std::string& connection = "k", Json extra = Json::object()) {
  Json r = {{"url", url}, {"method", "POST"}, {"body", "<x/>\r\n"}, {"connection", connection}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

Reply http(Json r) { return call("ews_http", {{"request", std::move(r)}}); }

const std::string kUrl = "https://localhost/EWS/Exchange.asmx";

// What the relay writes for request(kUrl) with one caller header line.
std::string expect_post(const std::string& header = "", const std::string& host = "localhost") {
  // The blank "C: " line stands for the end of the head, the last one for the body. A missing,
  // added or reordered header makes the script fail.
  std::string s =
      "C: POST /EWS/Exchange.asmx HTTP/1.1\nC: Host: " + host +
      "\nC: Content-Length: 6\nC: Connection: keep-alive\nC: User-Agent: Quendarimox.app\n";
  if (!header.empty()) s += "C: " + header + "\n";
  return s + "C: \nC: <x/>\n";
}

// The line breaks are written as escapes so that the response stays on one script line. The length
// is counted from the body as written here, so a body with escapes of its own would be announced
// too long.
std::string ok_response(const std::string& body) {
  return "I: HTTP/1.1 200 OK\\r\\nContent-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n" + body + "\n";
}

FakeServerOptions tls_on(std::uint16_t port, bool other_name = false) {
  FakeServerOptions o = qdx::test::ca_tls(true, other_name);
  o.port = port;
  return o;
}

// The defaults of value() turn a missing field into a plain mismatch. The comparison of the whole
// text then fixes the order of the keys and shows that there is no further one, such as a
// fingerprint.
void expect_error(const Reply& r, int status, const std::string& kind, const std::string& message) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.value("status", 0), status) << r.value.dump();
  EXPECT_EQ(r.value.value("kind", ""), kind) << r.value.dump();
  EXPECT_EQ(r.value.value("message", ""), message) << r.value.dump();
  EXPECT_EQ(r.text, "{\"status\":" + std::to_string(status) + ",\"kind\":\"" + kind + "\",\"message\":" +
                        Json(message).dump() + "}");
}

TEST_F(Ews, RefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string url, method, message;
  };
  // No server is running, so an attempt to connect would come back as 502 and not 400. The row
  // with port 444 and PUT breaks two rules and shows that the port is checked before the method.
  const Case cases[] = {
      {"not an address", "nonsense", "POST", "Ungültige Adresse"},
      {"plain http", "http://localhost/EWS", "POST", "Exchange-Server muss mit https:// erreichbar sein"},
      {"a user name", "https://user@localhost/EWS", "POST", "Exchange-Server muss mit https:// erreichbar sein"},
      {"user and password", "https://user:pw@localhost/EWS", "POST", "Exchange-Server muss mit https:// erreichbar sein"},
      {"port 444, wrong method too", "https://localhost:444/EWS", "PUT", "Port nicht erlaubt"},
      {"port 80", "https://localhost:80/EWS", "GET", "Port nicht erlaubt"},
      {"lower-case method", "https://localhost/EWS", "post", "Methode nicht erlaubt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http({{"url", c.url}, {"method", c.method}});
    expect_error(r, 400, "bad", c.message);
    EXPECT_FALSE(r.value.contains("fingerprint"));
  }
}

TEST_F(Ews, ArgumentErrorsArePlainTexts) {
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // These answers are bare strings, without the status and kind of a relay error. A request given
  // as an array is read by position and needs exactly six elements; five and seven each have their
  // own text.
  const Case cases[] = {
      {"no request", Json::object(),
       "invalid args `request` for command `ews_http`: command ews_http missing required key request"},
      {"no url", {{"request", {{"method", "GET"}}}},
       "invalid args `request` for command `ews_http`: missing field `url`"},
      {"no method", {{"request", {{"url", kUrl}}}},
       "invalid args `request` for command `ews_http`: missing field `method`"},
      {"headers null", {{"request", {{"url", kUrl}, {"method", "GET"}, {"headers", nullptr}}}},
       "invalid args `request` for command `ews_http`: invalid type: null, expected a map"},
      {"a header that is no text", {{"request", {{"url", kUrl}, {"method", "GET"}, {"headers", {{"A", 5}}}}}},
       "invalid args `request` for command `ews_http`: invalid type: integer `5`, expected a string"},
      {"a short array", {{"request", Json::array({kUrl, "GET", Json::object(), nullptr, nullptr})}},
       "invalid args `request` for command `ews_http`: invalid length 5, expected struct EwsRequest with 6 elements"},
      {"a long array", {{"request", Json::array({kUrl, "GET", Json::object(), nullptr, nullptr, nullptr, 1})}},
       "invalid args `request` for command `ews_http`: invalid length 7, expected fewer elements in array"},
      {"a number", {{"request", 3}},
       "invalid args `request` for command `ews_http`: invalid type: integer `3`, expected struct EwsRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("ews_http", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.text));
  }
}

// The call's text as the shell reads it: a field of the request named twice
// is the reader's error, whatever else is wrong; other keys may repeat.
TEST_F(Ews, FieldGivenTwice) {
  struct Case {
    const char* name;
    std::string text;
    std::string answer;
  };
  // Port 444 serves as a marker: this answer means the reader accepted the call and the address
  // check refused it, without any connection.
  const std::string refused = R"({"status":400,"kind":"bad","message":"Port nicht erlaubt"})";
  // The duplicate is reported even where the method is missing as well, so it takes precedence
  // over missing fields. Only the request's own fields count: unknown keys, header names and keys
  // beside the request may repeat.
  const Case cases[] = {
      {"method twice", R"({"request":{"url":"https://localhost/EWS","method":"GET","method":"DELETE"}})",
       R"("invalid args `request` for command `ews_http`: duplicate field `method`")"},
      {"url twice, method missing", R"({"request":{"url":"a","url":"b"}})",
       R"("invalid args `request` for command `ews_http`: duplicate field `url`")"},
      {"an escaped name is the same name",
       R"({"request":{"url":"https://localhost:444/","method":"GET","pin":"","pin":""}})",
       R"("invalid args `request` for command `ews_http`: duplicate field `pin`")"},
      {"an unknown key twice", R"({"request":{"url":"https://localhost:444/","method":"GET","x":1,"x":2}})",
       refused},
      {"a header twice", R"({"request":{"url":"https://localhost:444/","method":"GET","headers":{"A":"1","A":"2"}}})",
       refused},
      {"method twice beside the request", R"({"request":{"url":"https://localhost:444/","method":"GET"},"method":1,"method":2})",
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser returns the value together with the list of repeated keys; both are handed on, as
    // the value alone no longer shows that anything was there twice.
    qdx::ParsedJson parsed = qdx::parse_json_text(c.text);
    ASSERT_FALSE(parsed.value.is_discarded());
    Reply r = call("ews_http", std::move(parsed.value), std::move(parsed.repeated));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.answer);
  }
}

// Compares head and body byte by byte, without a connection. The caller's headers may not change
// the framing: length, host, connection and transfer encoding are dropped, as are a value with a
// line break and a name with a colon. The length counts UTF-8 bytes, so "äb" gives 3.
TEST(EwsHead, RequestText) {
  struct Case {
    const char* name;
    Json request;
    std::string bytes;
  };
  const std::string tail = "Connection: keep-alive\r\nUser-Agent: Quendarimox.app\r\n";
  const Case cases[] = {
      {"explicit 443 is no port", {{"url", "https://Mail.Example.test:443/EWS/x"}, {"method", "GET"}},
       "GET /EWS/x HTTP/1.1\r\nHost: mail.example.test\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"8443 is written", {{"url", "https://h.test:8443/"}, {"method", "GET"}},
       "GET / HTTP/1.1\r\nHost: h.test:8443\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"an empty query keeps its ?, a fragment is never sent", {{"url", "https://h.test/a?#frag"}, {"method", "GET"}},
       "GET /a? HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"international host in ASCII, path encoded and its dot segments resolved",
       {{"url", "https://M\xc3\x9cnchen.test/a/%2E%2e/EWS/x y"}, {"method", "GET"}},
       "GET /EWS/x%20y HTTP/1.1\r\nHost: xn--mnchen-3ya.test\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"backslash ends the host", {{"url", "https://h.test\\@other.test/"}, {"method", "GET"}},
       "GET /@other.test/ HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"IPv4 number form written dotted", {{"url", "https://0x7f.1:0443/"}, {"method", "GET"}},
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"POST without a body", {{"url", "https://h.test/a?b=1"}, {"method", "POST"}, {"body", nullptr}},
       "POST /a?b=1 HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n" + tail + "\r\n"},
      {"framing headers and line breaks are left out, a user agent follows ours",
       {{"url", "https://h.test/"},
        {"method", "POST"},
        {"body", "äb"},
        {"headers",
         {{"Content-Length", "1"},
          {"HOST", "x"},
          {"connection", "close"},
          {"Transfer-Encoding", "chunked"},
          {"X-Bad", "a\r\nInjected: 1"},
          {"X:Colon", "1"},
          {"User-Agent", "Page"}}}},
       "POST / HTTP/1.1\r\nHost: h.test\r\nContent-Length: 3\r\n" + tail + "User-Agent: Page\r\n\r\näb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = qdx::trust::ews::read_ews_request(c.request);
    ASSERT_TRUE(r) << r.error();
    auto p = qdx::trust::ews::prepare_ews_request(*r);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->bytes, c.bytes);
  }
  // The identity is host, port and the pin as it was given, even one that does not parse. Changing
  // the pin therefore changes the identity and with it the claim to a kept connection.
  auto r = qdx::trust::ews::read_ews_request({{"url", "https://h.test:8443/"}, {"method", "GET"}, {"pin", "aa:bb"}});
  ASSERT_TRUE(r);
  auto p = qdx::trust::ews::prepare_ews_request(*r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "") << "no connection: the empty key";
  EXPECT_EQ(p->identity, "h.test:8443:aa:bb");
  EXPECT_FALSE(p->pin) << "a pin that does not parse is no pin";
}

TEST(EwsPin, Parsing) {
  // 32 pairs of hex digits, one per byte of a SHA-256 digest, joined by 31 colons.
  const std::string colons =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  auto a = qdx::trust::ews::parse_pin(colons);
  ASSERT_TRUE(a);
  // The round trip shows that colons and capitals are also the form in which a fingerprint is
  // written.
  EXPECT_EQ(qdx::trust::ews::fingerprint_text(*a), colons);
  std::string plain = colons;
  std::erase(plain, ':');
  EXPECT_EQ(qdx::trust::ews::parse_pin(plain), a);
  std::string lower = plain;
  // Passing a negative char to tolower is undefined, hence the detour through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Spaces around the digits are ignored and the letters' case does not matter; all three
  // spellings give the same bytes.
  EXPECT_EQ(qdx::trust::ews::parse_pin(" " + lower + " "), a);
  EXPECT_FALSE(qdx::trust::ews::parse_pin(plain.substr(1))) << "63 digits";
  EXPECT_FALSE(qdx::trust::ews::parse_pin(plain + "0")) << "65 digits";
  EXPECT_FALSE(qdx::trust::ews::parse_pin(""));
}

TEST_F(Ews, NtlmRunsOnOneConnection) {
  // NTLM authenticates the connection, not the single request, so the third message is worthless
  // on another one. The script expects both requests on the same connection, which a relay that
  // reconnects would not satisfy.
  FakeServer server(expect_post("Authorization: NTLM TlRMTVNTUAABAAAA") +
                        "I: HTTP/1.1 401 Unauthorized\\r\\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAA\\r\\n"
                        "WWW-Authenticate: Negotiate\\r\\nContent-Length: 0\\r\\n\\r\\n\n" +
                        expect_post("Authorization: NTLM TlRMTVNTUAADAAAA") + ok_response("<ok/>") + "W: 1000\n",
                    tls_on(443));
  Reply first = http(request(kUrl, "alice@example.test:localhost",
                             {{"headers", {{"Authorization", "NTLM TlRMTVNTUAABAAAA"}}}}));
  // A 401 is a successful call from the relay's point of view. The caller needs its headers to
  // compute the next message.
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["status"], 401);
  // Two headers of the same name are joined with a comma and a space, in the order of arrival, and
  // names are given in lower case.
  EXPECT_EQ(first.value["headers"]["www-authenticate"], "NTLM TlRMTVNTUAACAAAA, Negotiate");
  EXPECT_EQ(first.text,
            R"({"status":401,"headers":{"www-authenticate":"NTLM TlRMTVNTUAACAAAA, Negotiate","content-length":"0"},)"
            R"("body":""})")
      << "keys in this order, headers as they came";
  Reply second = http(request(kUrl, "alice@example.test:localhost",
                              {{"headers", {{"Authorization", "NTLM TlRMTVNTUAADAAAA"}}}}));
  ASSERT_TRUE(second.ok) << second.value.dump() << server.report();
  EXPECT_EQ(second.value["status"], 200);
  EXPECT_EQ(second.value["body"], "<ok/>");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, InterimAnswersAndBodies) {
  // Three exchanges on one connection. The interim 100 and 103 are skipped with their headers. The
  // chunk's 4 counts the decoded bytes a, b, 0xFF, c; its extension and the trailer are dropped. A
  // 101 ends HTTP on the connection, so it is an error and the connection is not kept.
  FakeServer server(expect_post() + "I: HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 103 Early Hints\\r\\nLink: </a>\\r\\n\\r\\n\n" +
                        ok_response("after interim") + expect_post() +
                        "I: HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n4;ext=1\\r\\nab\\xffc\\r\\n"
                        "0\\r\\nX-Trailer: t\\r\\n\\r\\n\n" +
                        expect_post() + "I: HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: h2c\\r\\n\\r\\n\nE\n",
                    tls_on(443));
  Reply a = http(request(kUrl));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["status"], 200);
  EXPECT_EQ(a.value["body"], "after interim");
  EXPECT_FALSE(a.value["headers"].contains("link"));
  Reply b = http(request(kUrl));
  ASSERT_TRUE(b.ok) << b.value.dump();
  // 0xFF becomes U+FFFD, three bytes in UTF-8. The literal is split because the "c" would be read
  // as part of the last hex escape.
  EXPECT_EQ(b.value["body"], "ab\xEF\xBF\xBD" "c") << "invalid UTF-8 replaced";
  EXPECT_FALSE(b.value["headers"].contains("x-trailer"));
  expect_error(http(request(kUrl)), 502, "connect", "Unerwartete Antwort des Servers");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << "the 101 connection is closed: " << server.report();
}

TEST_F(Ews, CutHeaderBlockIsNotASuccessNorRepeated) {
  // Had the relay repeated it, the second connection would find no server.
  FakeServer server(expect_post() + ok_response("one") + expect_post() + "S: HTTP/1.1 200 OK\nX\n", tls_on(443));
  // Puts a kept connection into the pool. The next request reuses it, which is the situation in
  // which a repetition is possible at all; the status line that has already arrived must rule it
  // out.
  ASSERT_TRUE(http(request(kUrl)).ok);
  expect_error(http(request(kUrl)), 502, "connect", "Verbindung unterbrochen (unexpected end of file)");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, IdleConnectionClosedByTheServerIsRepeatedOnce) {
  // The first connection ends after its answer, and the second request is expected on a new one.
  // The caller sees only the success.
  FakeServer server(expect_post() + ok_response("one") + "X\n" + expect_post() + ok_response("two") + "W: 500\n",
                    tls_on(443));
  ASSERT_TRUE(http(request(kUrl)).ok);
  // If the second request went out before the close arrived, the test would exercise a different
  // moment of the loss.
  std::this_thread::sleep_for(100ms);  // the close reaches the client first
  Reply r = http(request(kUrl));
  ASSERT_TRUE(r.ok) << r.value.dump() << server.report();
  EXPECT_EQ(r.value["body"], "two");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, NewConnectionLostIsNotRepeated) {
  // The connection is opened for this very request and closed without a byte of answer. A
  // repetition would find the script finished, so the call has to report the loss.
  FakeServer server(expect_post() + "X\n", tls_on(443));
  expect_error(http(request(kUrl, "fresh")), 502, "connect", "Verbindung unterbrochen");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, ConnectionCloseAndReadToTheEndAreNotKept) {
  // The first answer has a proper length but asks for the close, in capitals. The second has a
  // length that is no number, so its body runs until the connection ends. Neither connection can
  // be reused, and each of the three requests has to arrive on a new one.
  FakeServer server(expect_post() + "I: HTTP/1.1 200 OK\\r\\nConnection: CLOSE\\r\\nContent-Length: 1\\r\\n\\r\\na\nE\n" +
                        expect_post() + "I: HTTP/1.1 200 OK\\r\\nContent-Length: 1x\\r\\n\\r\\nto the end\nX\n" +
                        expect_post() + ok_response("three") + "W: 500\n",
                    tls_on(443));
  EXPECT_EQ(http(request(kUrl)).value["body"], "a");
  EXPECT_EQ(http(request(kUrl)).value["body"], "to the end");
  EXPECT_EQ(http(request(kUrl)).value["body"], "three");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, SilenceRunsIntoTheExchangeLimit) {
  // The script stays silent for 6.5 s while the scaled limit is 4.5 s. The bound of 6 s below
  // therefore tells the relay's own time-out from an end caused by the server.
  FakeServer server(expect_post() + "W: 6500\n", tls_on(443));
  auto start = std::chrono::steady_clock::now();
  expect_error(http(request(kUrl)), 502, "connect", "Exchange-Server antwortet nicht (Zeitüberschreitung)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6000ms);
}

TEST_F(Ews, Port8443AndUnreachable) {
  {
    // Other than 443, this port belongs in the Host header.
    FakeServer server(expect_post("", "localhost:8443") + ok_response("8443") + "W: 300\n", tls_on(8443));
    Reply r = http(request("https://localhost:8443/EWS/Exchange.asmx"));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["body"], "8443");
  }
  // Nothing listens on 443 here, as the server above used 8443 and is gone.
  expect_error(http(request("https://127.0.0.1/EWS/Exchange.asmx")), 502, "connect",
               "Exchange-Server nicht erreichbar (connection refused)");
  // The namespace has loopback alone: no route leads anywhere else.
  expect_error(http(request("https://192.0.2.1/EWS/Exchange.asmx")), 502, "connect",
               "Exchange-Server nicht erreichbar (network unreachable)");
}

TEST_F(Ews, PendingAtTheEndOfTheProgramIsAnswered) {
  const std::string text = "Exchange-Anfrage abgebrochen (das Programm wird beendet)";
  {
    // Asked, and never answered.
    FakeServer server(expect_post() + "M: asked\nW: 6000\n", tls_on(443));
    auto pending = std::async(std::launch::async, [] { return http(request(kUrl)); });
    // The mark comes after the expected request, so the stop below meets a relay that is waiting
    // for the answer and not one still connecting.
    ASSERT_TRUE(server.wait_mark("asked"));
    qdx::shared_workers().stop();
    expect_error(pending.get(), 502, "connect", text);
  }
  // A request made while the program ends is answered at once.
  Reply during_stop;
  // The hook runs within stop(), when no new job is taken. Its own key keeps this request off the
  // slot that the aborted one used.
  qdx::shared_workers().add_stop_hook([&] { during_stop = http(request(kUrl, "late")); });
  qdx::shared_workers().stop();
  expect_error(during_stop, 502, "connect", text);
}

TEST_F(Ews, AnIpv6LiteralIsItsOwnAddress) {
  FakeServerOptions on_v6 = tls_on(443);
  // The server is bound to the IPv6 loopback alone, so an answer proves that the relay connected
  // to the literal. In the Host header the address keeps its brackets.
  on_v6.address = "::1";
  FakeServer server(expect_post("", "[::1]") + ok_response("v6") + "W: 300\n", on_v6);
  Reply r = http(request("https://[::1]/EWS/Exchange.asmx"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["body"], "v6");
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, SameKeyRequestsRunOneAfterAnother) {
  // Sent together: the second waits for the first's end and reuses its
  // connection (the server serves one connection at a time).
  FakeServer server(expect_post() + "W: 300\n" + ok_response("first") + expect_post() + ok_response("second") +
                        "W: 500\n",
                    tls_on(443));
  // The server holds back the first answer for 300 ms, which leaves time for the second request to
  // arrive while the first is under way.
  auto one = std::async(std::launch::async, [] { return http(request(kUrl, "shared")); });
  // Gives the first request a head start, so that it holds the slot when the second asks for it.
  std::this_thread::sleep_for(50ms);
  auto two = std::async(std::launch::async, [] { return http(request(kUrl, "shared")); });
  EXPECT_EQ(one.get().value["body"], "first");
  EXPECT_EQ(two.get().value["body"], "second");
  EXPECT_TRUE(server.wait(5s));
  EXPECT_TRUE(server.failures().empty()) << server.report();
}

TEST_F(Ews, AnotherIdentityReplacesTheConnectionAFailedOpenKeepsIt) {
  // One connection carries "one" and "three" and must then be closed by the relay. A relay that
  // dropped it at the failed open would send the third request on a second connection and miss
  // this script.
  FakeServer on443(expect_post() + ok_response("one") + expect_post() + ok_response("three") + "E\n", tls_on(443));
  // Nothing on 8443 yet: the open fails and the slot keeps its connection.
  ASSERT_TRUE(http(request(kUrl)).ok);
  expect_error(http(request("https://localhost:8443/EWS/Exchange.asmx")), 502, "connect",
               "Exchange-Server nicht erreichbar (connection refused)");
  Reply three = http(request(kUrl));
  ASSERT_TRUE(three.ok) << three.value.dump() << on443.report();
  EXPECT_EQ(three.value["body"], "three");
  // Another port under the same key: the old connection is closed.
  FakeServer on8443(expect_post("", "localhost:8443") + ok_response("four") + "W: 300\n", tls_on(8443));
  Reply four = http(request("https://localhost:8443/EWS/Exchange.asmx"));
  ASSERT_TRUE(four.ok) << four.value.dump();
  // The script can finish only after the relay has closed the old connection, which it does when
  // the request to 8443 takes over the slot.
  EXPECT_TRUE(on443.wait(5s));
  EXPECT_TRUE(on443.failures().empty()) << on443.report();
}

// Declared ahead of its definition at the end; both unnamed namespaces are the same one within a
// source file.
std::string fingerprint_of(const std::string& pem);

TEST_F(Ews, Pins) {
  struct Case {
    const char* name;
    bool self_signed;
    bool expired;
    bool other_name;
    // The matching pin is the certificate's own fingerprint as written, matching_plain the same in
    // lower case without colons, and other a well-formed pin that belongs to no certificate here.
    enum { none, matching, matching_plain, other } pin;
    bool accepted;
  };
  // A matching pin stands in for a failed check, whatever the reason: unknown issuer, expiry or
  // wrong name. It does not add a condition, as the last row shows: a certificate that passes the
  // normal check is accepted even with a different pin.
  const Case cases[] = {
      {"self-signed without a pin", true, false, false, Case::none, false},
      {"self-signed with its pin", true, false, false, Case::matching, true},
      {"self-signed, pin in lower case without colons", true, false, false, Case::matching_plain, true},
      {"self-signed with another pin", true, false, false, Case::other, false},
      {"expired with its pin", true, true, false, Case::matching, true},
      {"expired without a pin", true, true, false, Case::none, false},
      {"misnamed with its pin", false, false, true, Case::matching, true},
      {"misnamed without a pin", false, false, true, Case::none, false},
      {"trusted with another pin", false, false, false, Case::other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one key, so a connection left from the round before could answer without a
    // new handshake.
    qdx::trust::ews::ews_pool_forget("");
    FakeServerOptions o = tls_on(443, c.other_name);
    // Without the CA's files the server presents a certificate of its own, valid for localhost;
    // only its issuer and, where asked for, its dates are then in doubt.
    if (c.self_signed) {
      o.tls.cert_file.clear();
      o.tls.key_file.clear();
      o.tls.names = {"localhost"};
      o.tls.expired = c.expired;
    }
    // In the refused cases no request is scripted, because the handshake must fail before the
    // relay sends one.
    FakeServer server(c.accepted ? expect_post() + ok_response("pinned") + "W: 300\n" : "W: 300\n", o);
    const std::string fp = fingerprint_of(server.cert_pem());
    Json extra = Json::object();
    if (c.pin == Case::matching) extra["pin"] = fp;
    if (c.pin == Case::matching_plain) {
      std::string plain;
      for (char ch : fp)
        if (ch != ':') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      extra["pin"] = plain;
    }
    // 64 digits, so it parses and is really compared; a malformed pin would count as none.
    if (c.pin == Case::other) extra["pin"] = std::string(64, 'b');
    Reply r = http(request(kUrl, "pin", extra));
    if (c.accepted) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["body"], "pinned");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value.value("kind", ""), "tls") << r.value.dump();
      EXPECT_EQ(r.value.value("status", 0), 502);
      const std::string message = r.value.value("message", "");
      EXPECT_TRUE(message.starts_with("Das Zertifikat von localhost ist nicht vertrauenswürdig (certificate verify failed"))
          << message;
      // The error carries the fingerprint of the certificate that was presented, in the very form
      // in which a later call can send it as its pin.
      EXPECT_EQ(r.value.value("fingerprint", ""), fp);
      EXPECT_EQ(r.text, "{\"status\":502,\"kind\":\"tls\",\"message\":" + Json(message).dump() +
                            ",\"fingerprint\":\"" + fp + "\"}");
      EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
    }
  }
}

TEST_F(Ews, HandshakeCutShortHasNoFingerprint) {
  FakeServerOptions o = qdx::test::ca_tls(false);
  o.port = 443;
  FakeServer server("X\n", o);
  // The server goes away before presenting a certificate. The failure is still of the kind "tls",
  // but there is nothing to take a fingerprint from.
  Reply r = http(request(kUrl));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.value("kind", ""), "tls") << r.value.dump();
  EXPECT_TRUE(r.value.value("message", "").starts_with("TLS-Verbindung fehlgeschlagen (")) << r.value.dump();
  EXPECT_FALSE(r.value.contains("fingerprint")) << r.value.dump();
}

TEST_F(Ews, ForgetByPrefix) {
  auto& pool = qdx::trust::ews::ews_pool();
  ASSERT_TRUE(pool.slot("abc:server1:443"));
  ASSERT_TRUE(pool.slot("abcd:server1:443"));
  // A missing prefix must not be taken for an empty one, which would forget everything; the entry
  // is checked to be still there.
  Reply missing = call("ews_forget", Json::object());
  EXPECT_EQ(missing.value,
            Json("invalid args `prefix` for command `ews_forget`: command ews_forget missing required key prefix"));
  EXPECT_TRUE(pool.contains("abc:server1:443"));
  // The comparison is with the start of the key, and the colon is part of it: "abcd:server1:443"
  // begins with "abcd" and stays.
  Reply r = call("ews_forget", {{"prefix", "abc:"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_FALSE(pool.contains("abc:server1:443"));
  EXPECT_TRUE(pool.contains("abcd:server1:443"));
  call("ews_forget", {{"prefix", ""}});
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(Ews, ARequestOnAForgottenSlotCompletes) {
  FakeServer server(expect_post() + "G: go\n" + ok_response("done") + "W: 300\n", tls_on(443));
  auto running = std::async(std::launch::async, [] { return http(request(kUrl, "gone")); });
  // Leaves the request time to reach the server, which holds its answer at the gate. The slot is
  // thus forgotten in the middle of the exchange.
  std::this_thread::sleep_for(300ms);
  call("ews_forget", {{"prefix", ""}});
  server.open_gate("go");
  EXPECT_EQ(running.get().value["body"], "done");
  // The running request holds the slot itself and can finish on it, but it does not put the entry
  // back into the pool.
  EXPECT_FALSE(qdx::trust::ews::ews_pool().contains("gone"));
}

TEST(EwsPool, PrunesIdleEntriesFrom65On) {
  // A pool of its own, so the counts do not depend on other tests.
  qdx::trust::ews::EwsPool pool;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pool.slot("k" + std::to_string(i)));
  // Keeping the returned slot marks k0 as in use; the results of the loop above were dropped at
  // once, which leaves those entries idle.
  auto held = pool.slot("k0");
  EXPECT_EQ(pool.size(), 64u);
  ASSERT_TRUE(pool.slot("k64"));
  EXPECT_EQ(pool.size(), 65u) << "64 entries: added without pruning";
  // Now more than 64 entries exist, so the request prunes first: k1 to k64 are idle and go, k0 is
  // held and stays, and k64 is made anew. That leaves two.
  auto again = pool.slot("k64");
  EXPECT_EQ(pool.size(), 2u) << "65 entries: every idle one goes first, its own key too";
  EXPECT_TRUE(pool.contains("k0")) << "held by a request";
  EXPECT_NE(again->get(), nullptr);
}

// The answer is written as text in one pass; it must read exactly as the
// ordered JSON value of status, headers and the lossy body would dump.
TEST(EwsAnswer, TextIsWhatTheOrderedValueDumps) {
  const std::string ascii(40, 'a');
  // The last text of the first group goes through the ways in which UTF-8 can be invalid: a stray
  // byte, a sequence cut short, an overlong form, a surrogate and a value above U+10FFFF. The one
  // with control characters adds its zero byte separately, because a literal converted to a string
  // would end there.
  const std::string bodies[] = {
      "",
      "<t:Item Id=\"AAMk\">C:\\Pfad</t:Item>",
      std::string("\b\f\n\r\t\x01\x1f\x7f") + '\0' + "end",
      "Grüße \xE2\x82\xAC \xF0\x9F\x93\xA7 \xEF\xBF\xBD",
      "ab\xFF" "c\xE2\x82" "d\xC0\xAF" "e\xED\xA0\x80" "f\xF4\x90\x80\x80" "g\xE2\x82",
      // Each special byte on both sides of the 16-byte steps.
      ascii.substr(0, 15) + "\"" + ascii, ascii.substr(0, 16) + "\\" + ascii, ascii.substr(0, 17) + "\n" + ascii,
      ascii.substr(0, 31) + "\xC3\xA4" + ascii, ascii.substr(0, 14) + "\xE2\x82" + ascii, ascii + ascii + "\x80",
      // Replacements of the same size and growing escapes side by side.
      "\xF0\x9F\x93\"\xE2\x82\n\xF0\x9F\x93\x01\xFF\\",
  };
  std::vector<std::string> all(std::begin(bodies), std::end(bodies));
  // And a seeded sweep over the bytes that need care, in every mix: the
  // in-place rewrite must never overwrite what it has yet to read.
  std::mt19937 random(16);
  const char alphabet[] = {'a', '"', '\\', '\n', '\x01', '\x7f', '\xC3', '\xA4', '\xE2', '\x82', '\xAC', '\xF0', '\x9F', '\xFF'};
  // The generator's sequence is fixed by the standard and the seed by the code, so the 3000 bodies
  // of 0 to 47 bytes are the same in each run and a failure can be repeated.
  for (int i = 0; i < 3000; ++i) {
    std::string body(random() % 48, 'a');
    for (char& c : body) c = alphabet[random() % sizeof alphabet];
    all.push_back(std::move(body));
  }
  for (const std::string& body : all) {
    SCOPED_TRACE(body);
    qdx::net::HttpResponse r;
    r.status = 401;
    // Deliberately not in alphabetical order, so sorting the headers would show; the second one
    // needs escaping in its value.
    r.headers = {{"www-authenticate", "NTLM, Negotiate"}, {"x-quote", "a\"b\\c"}, {"content-type", "text/xml"}};
    r.body = body;
    qdx::OrderedJson headers = qdx::OrderedJson::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    qdx::OrderedJson expected = qdx::OrderedJson::object();
    expected["status"] = r.status;
    expected["headers"] = headers;
    // The slow, plain route to the same text: replace the invalid bytes first, then let the JSON
    // library do the escaping.
    expected["body"] = qdx::utf8_lossy(body);
    EXPECT_EQ(qdx::trust::ews::ews_response_text(r), expected.dump());
  }
  // Without headers or a body both keys are still written, as an empty object and an empty string.
  qdx::net::HttpResponse empty;
  empty.status = 204;
  EXPECT_EQ(qdx::trust::ews::ews_response_text(empty), R"({"status":204,"headers":{},"body":""})");
}

}  // namespace

namespace {
std::string fingerprint_of(const std::string& pem) {
  // DER from PEM by hand: the base64 between the armour lines.
  std::string b64;
  // The text starts after the first armour line and ends where the closing one begins; the line
  // breaks between are dropped in the loop.
  std::size_t begin = pem.find('\n') + 1;
  std::size_t end = pem.find("-----END");
  for (char c : pem.substr(begin, end - begin))
    if (c != '\n' && c != '\r') b64 += c;
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string der;
  unsigned buf = 0;
  int bits = 0;
  for (char c : b64) {
    // Padding carries no data, and the bits left over at that point are not a full byte.
    if (c == '=') break;
    // Each character adds six bits, and a byte is taken off the top once eight are there. For
    // "TW", 19 and 22 give 1238 with 12 bits; shifted right by 4 that is 77, the letter M, and 4
    // bits remain. Older bits may run out of the unsigned buffer, as the mask keeps only the
    // current byte.
    buf = (buf << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      der += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  // The fingerprint is the SHA-256 of the whole certificate in its binary form, so this yields
  // what the relay computes from the handshake.
  return qdx::trust::ews::fingerprint_text(qdx::trust::ews::sha256(der));
}
}  // namespace
