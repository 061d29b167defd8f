// URL splitting against node's WHATWG URL on one table: wherever the
// splitter gives a result it must be the standard's; the rows that reach
// a sign-in check must give one.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/url.h"

namespace {

struct Row {
  const char* what;
  std::string input;
  // False allows the splitter to refuse the input. If it gives a result all the same, that result
  // is still compared with node's.
  bool must_parse;
};

// In the second row the backslash counts as a slash, because https is a special scheme. The host
// is therefore evil.example, and the rest, from the @ on, belongs to the path.
const std::vector<Row> kRows = {
    {"plain", "https://webexapis.com/v1/authorize?a=1#f", true},
    {"backslash before @ ends the host", "https://evil.example\\@webexapis.com/v1/authorize", true},
    {"backslash as path separator", "https://webexapis.com\\v1\\authorize", true},
    {"backslash in the query stays", "https://webexapis.com/v1/authorize?x=a\\b", true},
    {"tab inside the host", "https://webex\tapis.com/v1/authorize", true},
    {"newline inside the path", "https://webexapis.com/v1/auth\norize", true},
    {"outer blanks and controls", " \x01https://webexapis.com/v1/authorize\x1f ", true},
    {"upper-case scheme and host", "HTTPS://WebexAPIs.COM/v1/authorize", true},
    {"default port dropped", "https://webexapis.com:443/v1/authorize", true},
    {"other port kept", "https://webexapis.com:8443/v1/authorize", true},
    {"user and password", "https://u:p@webexapis.com/v1/authorize", true},
    {"@ in the query is no user", "https://evil.example/?@webexapis.com/v1/authorize", true},
    {"@ in the fragment is no user", "https://evil.example#@webexapis.com/v1/authorize", true},
    {"last @ decides", "https://a@b@webexapis.com/x", true},
    {"no path", "https://webexapis.com", true},
    {"IPv6", "https://[::1]:8080/a", true},
    {"about:blank", "about:blank", true},
    {"no authority, special", "https:webexapis.com/v1/authorize", false},
    {"three slashes", "https:///webexapis.com/v1/authorize", false},
    {"percent in the host", "https://webex%61pis.com/v1/authorize", false},
    {"IPv4 shorthand", "https://0x7f.1/v1/authorize", false},
    {"full-width letters", "https://\xef\xbd\x97" "ebexapis.com/v1/authorize", false},
};

// node's reading of every row, in one run: [scheme, user, password, host,
// port, path, query, fragment] or null.
std::vector<qdx::Json> node_readings() {
  qdx::Json inputs = qdx::Json::array();
  // The inputs travel as one JSON array, so tabs, newlines and other control characters reach node
  // escaped and intact, and results keep the order of the rows.
  for (const auto& r : kRows) inputs.push_back(r.input);
  // The script is placed between double quotes on a shell command line, so it must contain no
  // double quote, dollar sign, backquote or backslash. The order of the returned array is what the
  // test reads by index, 0 to 7; slice drops the colon that protocol ends with.
  std::string script =
      "const rows = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "console.log(JSON.stringify(rows.map(t => { try { const u = new URL(t);"
      " return [u.protocol.slice(0, -1), u.username, u.password, u.hostname, u.port, u.pathname, u.search, u.hash];"
      " } catch (e) { return null; } })));";
  std::string path = testing::TempDir() + "/url_rows.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::string text = inputs.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string cmd = "node -e \"" + script + "\" < " + path;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Parsing without exceptions turns empty or broken output into a discarded value. That is no
  // array, so the function returns an empty vector and the size check in the test fails.
  auto parsed = qdx::Json::parse(out, nullptr, false);
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<qdx::Json>>();
}

TEST(ParseUrl, AgreesWithTheStandard) {
  auto node = node_readings();
  // This has to stop the test, not just record a failure: node[i] below would otherwise read past
  // the end of a shorter vector.
  ASSERT_EQ(node.size(), kRows.size()) << "node did not run";
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    auto u = qdx::parse_url(r.input);
    // A required row without a result ends the test here; an optional one is passed over by the
    // next line.
    if (r.must_parse) ASSERT_TRUE(u) << r.what;
    if (!u) continue;
    const qdx::Json& n = node[i];
    ASSERT_TRUE(n.is_array()) << r.what << ": node refuses what the splitter accepts";
    EXPECT_EQ(u->scheme, n[0]) << r.what;
    // User and password are kept as written (the standard percent-encodes
    // them); the checks only ask whether they are there.
    EXPECT_EQ(u->username.empty(), n[1].get<std::string>().empty()) << r.what;
    // An absent password and an empty one count as the same, since node shows both as an empty
    // string.
    EXPECT_EQ(u->password.value_or("").empty(), n[2].get<std::string>().empty()) << r.what;
    // A missing host is compared as an empty string, which is what node gives for about:blank.
    EXPECT_EQ(u->host.value_or(""), n[3]) << r.what;
    // node reports a scheme's default port as empty, so the row with :443 must leave port unset,
    // while 8443 is compared as text.
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", n[4]) << r.what;
    // The path must match node's normalized form exactly: a URL with no path gives a single slash,
    // and backslashes before the query become slashes.
    EXPECT_EQ(u->path, n[5]) << r.what;
    // The splitter stores the query without its question mark, while node includes it. node also
    // shows a missing query and an empty one alike, so both become an empty string here; the
    // fragment below is handled the same way.
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", n[6]) << r.what;
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", n[7]) << r.what;
  }
}

}  // namespace
