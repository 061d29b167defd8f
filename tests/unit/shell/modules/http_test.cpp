// The HTTP module against a real loopback HTTPS server (python http.server
// with the test CA): scope refusals before any connection, heads, streamed
// bodies, redirects checked hop by hop, the cookie file, stalls and caps.
#include "shell/modules/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_text.h"

#include "support/mapped_library.h"
#include "support/temp_dir.h"
#include "unit/shell/modules/https_peer.h"
#include "unit/shell/modules/module_call.h"

namespace fs = std::filesystem;
using qdx::test::call;
using qdx::test::error_text;
using qdx::test::https_scope;
using qdx::shell::Answer;
using qdx::shell::Json;

namespace {

using qdx::test::read_text;
using qdx::test::TempDir;

// The tests send commands to the HTTP module's handler and compare its answers with what a
// loopback HTTPS server, started anew for each test, is known to send. The usual path is fetch,
// which checks the request and answers an id, then fetch_send, which answers the head for that id,
// then fetch_read_body until an empty block or an error. open, read_all and get wrap these steps
// in that order, while tests of refusal, ownership and cancelling issue commands themselves.
// Limits are set before the handler is made, small enough to be reached quickly.
class HttpModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the port
    // without checking it.
    ASSERT_TRUE(peer.ok()) << peer.why();
  }
  qdx::shell::modules::HttpSettings settings(fs::path cookie_file = {}) {
    qdx::shell::modules::HttpSettings s;
    s.cookie_file = std::move(cookie_file);
    s.limits = qdx::shell::modules::HttpLimits::standard(1.0);
    return s;
  }
  // fetch + fetch_send; the head, or the error answer.
  Answer open(const qdx::shell::ModuleHandler& h, Json args, std::uint64_t* rid = nullptr) {
    Answer a = call(h, "fetch", std::move(args), https_scope());
    // A refused fetch has no id, so the caller's rid keeps its former value. Once fetch succeeds
    // rid is set, even if fetch_send then fails.
    if (a.kind != Answer::Kind::Ok) return a;
    if (rid) *rid = a.value.get<std::uint64_t>();
    return call(h, "fetch_send", {{"rid", a.value}}, https_scope());
  }
  // Reads the body to its end; the error text when it fails.
  std::string read_all(const qdx::shell::ModuleHandler& h, std::uint64_t rid, std::string* error = nullptr) {
    std::string body;
    for (;;) {
      Answer a = call(h, "fetch_read_body", {{"rid", rid}}, https_scope());
      // What arrived before the failure is still returned, so a test can check both the partial
      // body and the text. On success the error string is left untouched, and a caller that reuses
      // one must not take old text for new.
      if (a.kind == Answer::Kind::Err) {
        if (error) *error = error_text(a);
        return body;
      }
      if (a.raw.empty()) return body;
      body.append(a.raw.begin(), a.raw.end());
    }
  }
  std::string get(const qdx::shell::ModuleHandler& h, const std::string& path) {
    std::uint64_t rid = 0;
    Answer head = open(h, {{"url", peer.url(path)}}, &rid);
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
    // returns void.
    EXPECT_EQ(head.kind, Answer::Kind::Ok) << head.value.dump();
    return head.kind == Answer::Kind::Ok ? read_all(h, rid) : std::string();
  }

  qdx::test::HttpsPeer peer;
};

// A loopback listener that never accepts: a refused fetch must leave its
// queue empty.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    // Non-blocking, so that connected() returns at once when nobody has called.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets bind choose a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected() {
    // The kernel completes a connection without accept, so even one that was opened and dropped
    // again would normally wait in the queue. Each call takes at most one from it.
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(HttpModule, BadInputIsRefusedBeforeAnyConnection) {
  auto h = qdx::shell::modules::make_http_module(settings());
  Listener l;
  const std::string base = "https://127.0.0.1:" + std::to_string(l.port);
  struct Case {
    const char* name;
    Json args;
    std::vector<qdx::config::ScopeRecord> scopes;
    const char* error_start;
  };
  // The start of the error tells which check refused the request, so a case cannot pass because of
  // some other fault. Header lists appear in both accepted forms: nested braces around string
  // pairs make a JSON object, and Json::array keeps them a list of pairs. The value "1\r\nx-b: 2"
  // would put a second field, x-b, on the wire if it were let through.
  const std::vector<Case> cases = {
      {"plain http is outside the scope", {{"url", "http://127.0.0.1:" + std::to_string(l.port) + "/"}},
       https_scope(), "URL nicht erlaubt"},
      {"another scheme", {{"url", "ftp://127.0.0.1:" + std::to_string(l.port) + "/"}}, https_scope(),
       "URL nicht erlaubt"},
      {"no grant scope at all", {{"url", base + "/"}}, {}, "URL nicht erlaubt"},
      {"user information", {{"url", "https://user:pw@127.0.0.1:" + std::to_string(l.port) + "/"}},
       https_scope(), "URL ungültig"},
      {"not a URL", {{"url", "127.0.0.1/x"}}, https_scope(), "URL ungültig"},
      {"space in the URL", {{"url", base + "/a b"}}, https_scope(), "URL ungültig"},
      {"CR LF in a header value",
       {{"url", base + "/"}, {"headers", Json::array({Json::array({"x-a", "1\r\nx-b: 2"})})}}, https_scope(),
       "Ungültiger Wert der Kopfzeile"},
      {"LF in a header name", {{"url", base + "/"}, {"headers", {{"x-a\nb", "1"}}}}, https_scope(),
       "Ungültiger Kopfzeilenname"},
      {"header name not a token", {{"url", base + "/"}, {"headers", {{"x a", "1"}}}}, https_scope(),
       "Ungültiger Kopfzeilenname"},
      {"framing header", {{"url", base + "/"}, {"headers", {{"Content-Length", "5"}}}}, https_scope(),
       "Kopfzeile nicht erlaubt"},
      {"method not a token", {{"url", base + "/"}, {"method", "GE T"}}, https_scope(), "Ungültige Methode"},
      {"forbidden method", {{"url", base + "/"}, {"method", "TRACE"}}, https_scope(), "Methode nicht erlaubt"},
      {"GET with a body", {{"url", base + "/"}, {"body", "x"}}, https_scope(), "GET ohne Inhalt"},
      {"no url", {{"method", "GET"}}, https_scope(), "Ungültige Argumente"},
  };
  for (const auto& c : cases) {
    Answer a = call(h, "fetch", c.args, c.scopes);
    EXPECT_EQ(a.kind, Answer::Kind::Err) << c.name;
    EXPECT_TRUE(error_text(a).starts_with(c.error_start)) << c.name << ": " << error_text(a);
  }
  // Asked once after all cases: a connection made by one of those aimed at the listener's port
  // would still be queued.
  EXPECT_FALSE(l.connected());

  // An id that was never given out must be refused by every command that takes one, with the id in
  // the text.
  for (const char* cmd : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
    Answer a = call(h, cmd, {{"rid", 987654}}, https_scope());
    EXPECT_EQ(error_text(a), "Unbekannte Anfrage: 987654") << cmd;
  }
  // Both ways of refusing pass here: an error answer, or a handler that returns false, which
  // call() turns into an error.
  EXPECT_FALSE(call(h, "nonsense", Json::object()).kind == Answer::Kind::Ok);
  // Nothing was fetched, so libcurl and what it loads cost the process nothing.
  EXPECT_FALSE(qdx::test::library_mapped("libcurl.so"));
}

TEST_F(HttpModule, HeadThenBodyThenTheRequestIsGone) {
  auto h = qdx::shell::modules::make_http_module(settings());
  std::uint64_t rid = 0;
  Answer head = open(h, {{"url", peer.localhost_url("/hello#frag")}}, &rid);
  ASSERT_EQ(head.kind, Answer::Kind::Ok) << head.value.dump();
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  // The fragment is for the client alone: /hello#frag is reported as /hello.
  EXPECT_EQ(head.value["url"], peer.localhost_url("/hello"));
  bool found = false;
  for (const auto& p : head.value["headers"]) found = found || (p[0] == "x-test" && p[1] == "eins");
  EXPECT_TRUE(found) << head.value.dump();
  // A second fetch_send answers the same head.
  EXPECT_EQ(call(h, "fetch_send", {{"rid", rid}}, https_scope()).value, head.value);
  EXPECT_EQ(read_all(h, rid), "hello");
  // Taking the empty last block released the id, so one more read finds no request rather than a
  // second end.
  EXPECT_EQ(error_text(call(h, "fetch_read_body", {{"rid", rid}}, https_scope())),
            "Unbekannte Anfrage: " + std::to_string(rid));
}

// The page makes a fetch Headers object of the list, which refuses a name
// that is no token and a value with CR in it: such field lines are dropped,
// a bare CR read as a blank (RFC 9112 section 2.2).
TEST_F(HttpModule, AHeadHoldsOnlyFieldsThePageCanTake) {
  auto h = qdx::shell::modules::make_http_module(settings());
  std::uint64_t rid = 0;
  Answer head = open(h, {{"url", peer.url("/oddhead")}}, &rid);
  ASSERT_EQ(head.kind, Answer::Kind::Ok) << head.value.dump();
  // The comparison covers order and number as well, so a dropped field line must leave no trace
  // between its neighbours.
  Json want = Json::array({Json::array({"content-type", "text/plain"}), Json::array({"content-length", "3"}),
                           Json::array({"x-cr", "a b"}), Json::array({"x-ok", "ja"})});
  Json got = Json::array();
  // These two depend on the server's build and the clock, so they are kept out of the comparison.
  for (const auto& p : head.value["headers"])
    if (p[0] != "server" && p[0] != "date") got.push_back(p);
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_all(h, rid), "odd");
}

TEST_F(HttpModule, MethodHeadersAndBodyReachTheServer) {
  auto h = qdx::shell::modules::make_http_module(settings());
  std::uint64_t rid = 0;
  // The method is given in lower case and must arrive as PUT. The header without a value is a case
  // of its own, since libcurl takes a plain "name:" line as an order to leave that header out.
  Answer head = open(h,
                     {{"url", peer.url("/echo")},
                      {"method", "put"},
                      {"headers", Json::array({Json::array({"X-Eins", "1"}), Json::array({"x-leer", ""})})},
                      {"bodyBase64", "AAEC/w=="}},
                     &rid);
  ASSERT_EQ(head.kind, Answer::Kind::Ok) << head.value.dump();
  Json echo = Json::parse(read_all(h, rid));
  EXPECT_EQ(echo["method"], "PUT");
  // The length is given because the text starts with a zero byte, at which a C string would end.
  // The last two bytes are the UTF-8 form of the one character U+00FF, as JSON text cannot carry
  // the raw byte.
  EXPECT_EQ(echo["body"].get<std::string>(), std::string("\0\x01\x02\xc3\xbf", 5));
  bool eins = false, leer = false;
  for (const auto& p : echo["headers"]) {
    eins = eins || (p[0] == "x-eins" && p[1] == "1");
    leer = leer || (p[0] == "x-leer" && p[1] == "");
  }
  EXPECT_TRUE(eins && leer) << echo.dump();
}

TEST_F(HttpModule, RedirectsAreFollowedOnlyInsideTheScope) {
  auto h = qdx::shell::modules::make_http_module(settings());
  auto redirect = [&](const std::string& to, int code = 302) {
    return "/redirect?code=" + std::to_string(code) + "&to=" + to;
  };
  struct Case {
    const char* name;
    Json args;
    int status;             // 0: an error
    const char* final_path; // or the error's start
    const char* method;     // seen by /echo, or null
  };
  const std::string to_http = "http://127.0.0.1:" + std::to_string(peer.port()) + "/hello";
  // In "two hops" the inner ? and = are percent-encoded, so they stay inside the value of "to";
  // the server's first answer then leads to /redirect?to=/hello, and that one to /hello.
  // final_path is compared as a prefix, which is why "/redirect" matches although the real URL
  // goes on with a query.
  const std::vector<Case> cases = {
      {"relative target", {{"url", peer.url(redirect("/hello"))}}, 200, "/hello", nullptr},
      {"two hops", {{"url", peer.url(redirect("/redirect%3Fto%3D/hello", 301))}}, 200, "/hello", nullptr},
      {"to plain http", {{"url", peer.url(redirect(to_http))}}, 0, "Weiterleitung nicht erlaubt", nullptr},
      {"not followed", {{"url", peer.url(redirect("/hello"))}, {"maxRedirections", 0}}, 302, "/redirect", nullptr},
      {"303 turns POST into GET", {{"url", peer.url(redirect("/echo", 303))}, {"method", "POST"}, {"body", "b"}},
       200, "/echo", "GET"},
      {"307 keeps POST", {{"url", peer.url(redirect("/echo", 307))}, {"method", "POST"}, {"body", "b"}}, 200,
       "/echo", "POST"},
  };
  for (const auto& c : cases) {
    std::uint64_t rid = 0;
    Answer head = open(h, c.args, &rid);
    // final_path holds the start of the error text here, and there is no body to read.
    if (c.status == 0) {
      EXPECT_TRUE(error_text(head).starts_with(c.final_path)) << c.name << ": " << head.value.dump();
      continue;
    }
    ASSERT_EQ(head.kind, Answer::Kind::Ok) << c.name << ": " << head.value.dump();
    EXPECT_EQ(head.value["status"], c.status) << c.name;
    EXPECT_TRUE(head.value["url"].get<std::string>().starts_with(peer.url(c.final_path))) << c.name;
    std::string body = read_all(h, rid);
    // The other targets do not answer JSON, so their bodies must not be parsed.
    if (c.method) {
      Json echo = Json::parse(body);
      EXPECT_EQ(echo["method"], c.method) << c.name;
      // The change to GET must drop the body too: "b" is sent in both cases, and only the 307 may
      // deliver it.
      EXPECT_EQ(echo["body"], std::string(c.method) == "POST" ? "b" : "") << c.name;
    }
  }
}

TEST_F(HttpModule, CookiesPersistInAPrivateFileAcrossModules) {
  TempDir dir;
  // The folder "data" does not exist yet; the module has to make it.
  fs::path jar = dir.path / "data" / ".cookies";
  {
    // The handler goes at the end of this block, so the second one can know the cookie only from
    // the file.
    auto h = qdx::shell::modules::make_http_module(settings(jar));
    get(h, "/setcookie?sitzung=abc123");
    get(h, "/sessioncookie?fluechtig=1");
    std::string sent = get(h, "/cookies");
    EXPECT_NE(sent.find("sitzung=abc123"), std::string::npos) << sent;
    EXPECT_NE(sent.find("fluechtig=1"), std::string::npos) << sent;
  }
  struct stat st;
  // lstat does not follow a link, so S_ISREG holds only if the jar itself is a regular file.
  ASSERT_EQ(::lstat(jar.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(jar).find("sitzung\tabc123"), std::string::npos);
  // A session cookie ends with the program.
  EXPECT_EQ(read_text(jar).find("fluechtig"), std::string::npos);
  auto later = qdx::shell::modules::make_http_module(settings(jar));
  // An exact match, unlike the searches above: it also shows that the session cookie is not sent
  // again.
  EXPECT_EQ(get(later, "/cookies"), "sitzung=abc123");
  // No temporary file is left beside the jar.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(jar.parent_path())) entries += e.path() != jar;
  EXPECT_EQ(entries, 0u);
}

TEST_F(HttpModule, AnUntrustworthyCookieFileIsIgnoredAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& jar, const fs::path& dir)> prepare;
  };
  // A well-formed line that would be sent to this server if it were accepted. An empty answer from
  // /cookies therefore means that the file as a whole was refused, as in the first case, where a
  // bad line follows this good one.
  const std::string good = "127.0.0.1\tFALSE\t/\tTRUE\t4102444800\talt\twert\n";
  const std::vector<Case> cases = {
      {"corrupt line", [&](const fs::path& jar, const fs::path&) {
         std::ofstream(jar) << good << "kaputt ohne Tabulatoren\n";
       }},
      {"binary garbage", [&](const fs::path& jar, const fs::path&) {
         // The explicit length keeps the leading zero byte. Six tabs are as many as a valid line
         // has, so counting separators is not enough to reject it.
         std::ofstream(jar, std::ios::binary) << std::string("\x00\x01\xff\t\t\t\t\t\t", 10);
       }},
      {"a link to another file", [&](const fs::path& jar, const fs::path& dir) {
         std::ofstream(dir / "fremd") << good;
         fs::create_symlink(dir / "fremd", jar);
       }},
      {"another user's file", [&](const fs::path& jar, const fs::path&) {
         std::ofstream(jar) << good;
         if (::geteuid() == 0) (void)::chown(jar.c_str(), 65534, 65534);
       }},
  };
  for (const auto& c : cases) {
    // Only root can give a file away. For another user the chown is left out, the file would be a
    // good one of their own, and its cookie would rightly be sent.
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;
    TempDir dir;
    fs::path jar = dir.path / ".cookies";
    c.prepare(jar, dir.path);
    auto h = qdx::shell::modules::make_http_module(settings(jar));
    // Read before the first cookie is set, so the answer can hold nothing but what was loaded from
    // the prepared file.
    EXPECT_EQ(get(h, "/cookies"), "") << c.name;
    get(h, "/setcookie?neu=1");
    struct stat st;
    // Looks at the jar itself, so in the link case the link must have been replaced by a regular
    // file.
    ASSERT_EQ(::lstat(jar.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    std::string text = read_text(jar);
    EXPECT_NE(text.find("neu\t1"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("alt\twert"), std::string::npos) << c.name;
    if (fs::exists(dir.path / "fremd")) {
      // The link's target keeps its text: the new jar was not written through the link.
      EXPECT_EQ(read_text(dir.path / "fremd"), good) << c.name;
    }
  }
}

TEST_F(HttpModule, LargeAndChunkedBodiesStreamUnchanged) {
  auto settings_small = settings();
  settings_small.limits.buffer = 256 * 1024;  // the transfer must wait for the reader
  auto h = qdx::shell::modules::make_http_module(settings_small);
  // Both bodies are far larger than the buffer and no multiple of it: 9437185 is 36 times 256 KiB
  // plus one byte, so a short last block must come through as well.
  for (const char* path : {"/chunked?n=3000001", "/big?n=9437185"}) {
    std::uint64_t rid = 0;
    ASSERT_EQ(open(h, {{"url", peer.url(path)}}, &rid).kind, Answer::Kind::Ok);
    std::string error;
    std::string body = read_all(h, rid, &error);
    EXPECT_EQ(error, "") << path;
    // The expected size is whatever follows the first = in the path, here 3000001 or 9437185.
    std::size_t n = std::stoul(std::string(path).substr(std::string(path).find('=') + 1));
    ASSERT_EQ(body.size(), n) << path;
    bool pattern = true;
    // Byte i of the body is i modulo 256. The step is odd, so the samples run through different
    // values: 0, then 253 at 4093, then 250 at 8186. A shift by a multiple of 256 would escape
    // this, but lost or doubled bytes already fail the size check.
    for (std::size_t i = 0; i < n && pattern; i += 4093) pattern = static_cast<unsigned char>(body[i]) == i % 256;
    EXPECT_TRUE(pattern) << path;
  }
}

TEST_F(HttpModule, StallsCapsAndCancelsEndTheRequestWithAText) {
  auto s = settings();
  s.limits.stall = std::chrono::milliseconds(400);
  s.limits.max_body = 1 << 20;
  auto h = qdx::shell::modules::make_http_module(s);

  std::uint64_t rid = 0;
  ASSERT_EQ(open(h, {{"url", peer.url("/stall")}}, &rid).kind, Answer::Kind::Ok);
  std::string error;
  // The bytes sent before the stall are delivered first; the time-out is reported by a later read.
  EXPECT_EQ(read_all(h, rid, &error), "12345");
  EXPECT_EQ(error, "Zeitüberschreitung der Anfrage");

  // Here the server stalls before the head, so the error comes from fetch_send and there is no
  // body to read.
  EXPECT_EQ(error_text(open(h, {{"url", peer.url("/stallhead")}})), "Zeitüberschreitung der Anfrage");

  ASSERT_EQ(open(h, {{"url", peer.url("/big?n=2097152")}}, &rid).kind, Answer::Kind::Ok);
  // The body is 2 MiB against a cap of 1 MiB. error still holds the time-out text, so the check
  // below also shows that it was set anew.
  read_all(h, rid, &error);
  EXPECT_EQ(error, "Antwort zu groß: höchstens 1 MiB");

  // A body that ends before its announced length is an error, not an end.
  ASSERT_EQ(open(h, {{"url", peer.url("/lying?n=1000")}}, &rid).kind, Answer::Kind::Ok);
  error.clear();
  read_all(h, rid, &error);
  EXPECT_TRUE(error.starts_with("Anfrage fehlgeschlagen")) << error;

  // Cancelling answers a waiting reader and forgets the request.
  auto slow = qdx::shell::modules::make_http_module(settings());
  // This handler has the standard limits, so the 400 ms stall limit set above cannot end the
  // request before the cancel does.
  ASSERT_EQ(open(slow, {{"url", peer.url("/stall")}}, &rid).kind, Answer::Kind::Ok);
  std::string first;
  // Takes the only bytes the server sends before it stalls, so the next read has nothing to return
  // and must wait.
  Answer a = call(slow, "fetch_read_body", {{"rid", rid}}, https_scope());
  first.assign(a.raw.begin(), a.raw.end());
  EXPECT_EQ(first, "12345");
  auto pending = qdx::test::start_call(slow, "fetch_read_body", {{"rid", rid}}, https_scope());
  EXPECT_EQ(call(slow, "fetch_cancel_body", {{"rid", rid}}, https_scope()).kind, Answer::Kind::Ok);
  EXPECT_EQ(error_text(pending.get()), "Anfrage abgebrochen");
  EXPECT_TRUE(error_text(call(slow, "fetch_send", {{"rid", rid}}, https_scope())).starts_with("Unbekannte Anfrage"));
}

TEST_F(HttpModule, ARequestBelongsToThePageThatMadeIt) {
  auto s = settings();
  // The count runs through the whole test: page a holds two places, one of them for a request that
  // is never sent, b takes the third and its next fetch is refused. The end of a leaves one taken,
  // b's fetch makes it two, and the last fetch fits only if the late one from a kept no place.
  s.limits.max_requests = 3;
  auto h = qdx::shell::modules::make_http_module(s);
  auto a = std::make_shared<qdx::shell::Page>(), b = std::make_shared<qdx::shell::Page>();
  auto on = [&](const std::shared_ptr<qdx::shell::Page>& page, const char* cmd, Json args) {
    return call(h, cmd, std::move(args), https_scope(), nullptr, page);
  };
  Answer unsent = on(a, "fetch", {{"url", peer.url("/hello")}});
  Answer reading = on(a, "fetch", {{"url", peer.url("/stall")}});
  ASSERT_EQ(on(a, "fetch_send", {{"rid", reading.value}}).kind, Answer::Kind::Ok);
  // Empties what has arrived, so the read started next is still waiting when the page ends.
  ASSERT_EQ(on(a, "fetch_read_body", {{"rid", reading.value}}).raw.size(), 5u);
  auto waiting = qdx::test::start_call(h, "fetch_read_body", {{"rid", reading.value}}, https_scope(), nullptr, a);

  // Another page neither sees nor cancels them.
  EXPECT_TRUE(error_text(on(b, "fetch_send", {{"rid", unsent.value}})).starts_with("Unbekannte Anfrage"));
  EXPECT_TRUE(error_text(on(b, "fetch_cancel", {{"rid", reading.value}})).starts_with("Unbekannte Anfrage"));
  ASSERT_EQ(on(b, "fetch", {{"url", peer.url("/hello")}}).kind, Answer::Kind::Ok);
  EXPECT_EQ(error_text(on(b, "fetch", {{"url", peer.url("/hello")}})), "Zu viele offene Anfragen");

  // The page's end (navigation, reload, window gone) ends its requests and
  // frees their places.
  a->end();
  EXPECT_EQ(error_text(waiting.get()), "Anfrage abgebrochen");
  EXPECT_TRUE(error_text(on(a, "fetch_send", {{"rid", unsent.value}})).starts_with("Unbekannte Anfrage"));
  // This succeeds only because a's places came free; the same call was refused just before.
  ASSERT_EQ(on(b, "fetch", {{"url", peer.url("/hello")}}).kind, Answer::Kind::Ok);
  // A call that arrives from a page that has gone starts nothing that stays.
  Answer late = on(a, "fetch", {{"url", peer.url("/hello")}});
  EXPECT_TRUE(error_text(on(a, "fetch_send", {{"rid", late.value}})).starts_with("Unbekannte Anfrage"));
  EXPECT_EQ(on(b, "fetch", {{"url", peer.url("/hello")}}).kind, Answer::Kind::Ok);
}

TEST_F(HttpModule, APageThatStopsReadingLosesTheRequestAfterTheReaderWait) {
  auto s = settings();
  // The body is over a hundred times this size and the test reads none of it, so the transfer
  // comes to a halt waiting for the reader.
  s.limits.buffer = 64 * 1024;
  s.limits.reader_wait = std::chrono::milliseconds(300);
  s.limits.max_requests = 1;
  auto h = qdx::shell::modules::make_http_module(s);
  std::uint64_t rid = 0;
  ASSERT_EQ(open(h, {{"url", peer.url("/big?n=9437185")}}, &rid).kind, Answer::Kind::Ok);
  // The only place stays taken while the transfer waits, then comes free.
  Answer next = call(h, "fetch", {{"url", peer.url("/hello")}}, https_scope());
  EXPECT_EQ(error_text(next), "Zu viele offene Anfragen");
  // Polls for at least 15 seconds, far beyond the 300 ms reader wait, so a slow machine does not
  // fail the test. The loop ends with the first fetch that is accepted, and that one then holds
  // the only place.
  for (int i = 0; i < 300 && next.kind != Answer::Kind::Ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    next = call(h, "fetch", {{"url", peer.url("/hello")}}, https_scope());
  }
  ASSERT_EQ(next.kind, Answer::Kind::Ok) << next.value.dump();
  EXPECT_TRUE(error_text(call(h, "fetch_read_body", {{"rid", rid}}, https_scope())).starts_with("Unbekannte Anfrage"));
}

TEST_F(HttpModule, AServerTheStoreDoesNotTrustIsRefused) {
  auto h = qdx::shell::modules::make_http_module(settings());
  TempDir dir;
  // A certificate file without any authority in it, so the server's certificate has no issuer to
  // be checked against.
  std::ofstream(dir.path / "empty.pem") << "";
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  ::setenv("SSL_CERT_FILE", (dir.path / "empty.pem").c_str(), 1);
  Answer a = open(h, {{"url", peer.url("/hello")}});
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  EXPECT_TRUE(error_text(a).starts_with("Anfrage fehlgeschlagen")) << a.value.dump();
  // The same handler works again once the variable is back, so neither the store nor the refusal
  // may be kept from one request to the next.
  EXPECT_EQ(open(h, {{"url", peer.url("/hello")}}).kind, Answer::Kind::Ok);
}

}  // namespace
