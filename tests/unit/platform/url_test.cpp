// The URL parser on tricky spellings: the expected href of each row is
// worked out from the WHATWG URL Standard's rules, and node's WHATWG URL
// reads the same rows as a second opinion.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/url.h"
#include "support/command_output.h"

namespace {

constexpr const char* kFails = nullptr;

struct Row {
  const char* what;
  std::string input;
  const char* base;  // nullptr: absolute only
  const char* href;  // kFails: no URL
  const char* host = nullptr;  // checked when given
  // Where node 20 still follows an older edition of the standard, or
  // libidn2 refuses a name that UTS #46 maps.
  bool node_differs = false;
};

const char* const kBase = "https://user:pw@example.com/a/b?q#f";

const std::vector<Row> kRows = {
    // input cleaning
    {"outer controls and blanks", " \x01https://example.com/\x1f ", nullptr, "https://example.com/"},
    {"tab and newlines inside scheme, host, path", "ht\ttp\ns://exa\rmple.com/a\tb", nullptr,
     "https://example.com/ab", "example.com"},
    {"upper case, default port", "HTTPS://EXAMPLE.COM:443/", nullptr, "https://example.com/"},
    // backslashes
    {"backslash ends the authority", "https://evil.example\\@webexapis.com/x", nullptr,
     "https://evil.example/@webexapis.com/x", "evil.example"},
    {"backslashes as slashes", "https:\\\\example.com\\a\\b", nullptr, "https://example.com/a/b"},
    {"backslash in the query stays", "https://example.com/?x=a\\b", nullptr, "https://example.com/?x=a\\b"},
    {"non-special: backslash in the path stays", "foo:/a\\b", nullptr, "foo:/a\\b"},
    {"non-special: backslash is no host separator", "foo://host\\a/", nullptr, kFails},
    // user information
    {"userinfo percent-encoded", "https://us er:p;w@example.com/", nullptr, "https://us%20er:p%3Bw@example.com/",
     "example.com"},
    {"the last @ ends the userinfo", "https://a@b@example.com/", nullptr, "https://a%40b@example.com/",
     "example.com"},
    {"second colon belongs to the password", "https://u:p:q@example.com/", nullptr, "https://u:p%3Aq@example.com/"},
    {"empty userinfo dropped", "https://:@example.com/", nullptr, "https://example.com/"},
    {"@ in the fragment is no userinfo", "https://evil.example#@webexapis.com/", nullptr,
     "https://evil.example/#@webexapis.com/", "evil.example"},
    {"@ without host", "https://user@/x", nullptr, kFails},
    {"@ in the query is no userinfo", "https://evil.example/?@webexapis.com/", nullptr,
     "https://evil.example/?@webexapis.com/", "evil.example"},
    // IPv4
    {"hex and shorthand", "http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"one hex number", "http://0x7f000001/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"one decimal number", "http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1"},
    {"octal part", "http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"two parts", "http://127.1/", nullptr, "http://127.0.0.1/"},
    {"trailing dot", "http://127.0.0.1./", nullptr, "http://127.0.0.1/"},
    {"bare 0x", "http://0x/", nullptr, "http://0.0.0.0/"},
    {"a name after the number is a domain", "http://127.0.0.1.evil/", nullptr, "http://127.0.0.1.evil/",
     "127.0.0.1.evil"},
    {"part over 255", "http://1.2.3.256/", nullptr, kFails},
    {"number over 32 bits", "http://4294967296/", nullptr, kFails},
    {"huge number", "http://99999999999999999999999/", nullptr, kFails},
    {"five parts", "http://1.2.3.4.5/", nullptr, kFails},
    {"bad octal", "http://09.1/", nullptr, kFails},
    {"empty middle part", "http://1..2/", nullptr, kFails},
    // IPv6
    {"compressed", "http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "[::1]"},
    {"embedded IPv4", "http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/"},
    {"first longest zero run", "http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    {"upper-case hex and port", "http://[ABCD::1]:8080/", nullptr, "http://[abcd::1]:8080/"},
    {"two compressions", "http://[1::2::3]/", nullptr, kFails},
    {"unclosed", "http://[::1/", nullptr, kFails},
    {"text after the bracket", "http://[::1]x/", nullptr, kFails},
    {"nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", nullptr, kFails},
    // ports
    {"default port written with zeros", "http://example.com:0080/", nullptr, "http://example.com/"},
    {"other port kept", "https://example.com:8443/x", nullptr, "https://example.com:8443/x"},
    {"empty port", "http://example.com:/", nullptr, "http://example.com/"},
    {"other scheme's default kept", "ws://example.com:443/", nullptr, "ws://example.com:443/"},
    {"port too large", "https://example.com:65536/", nullptr, kFails},
    {"port with a letter", "https://example.com:8x/", nullptr, kFails},
    // IDNA and forbidden code points
    {"Unicode host", "https://m\xc3\xbcnchen.de/", nullptr, "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
    {"Unicode upper case", "https://M\xc3\x9cNCHEN.DE/", nullptr, "https://xn--mnchen-3ya.de/"},
    {"A-label upper case", "https://XN--MNCHEN-3YA.de/", nullptr, "https://xn--mnchen-3ya.de/"},
    {"sharp s, non-transitional", "https://fa\xc3\x9f.de/", nullptr, "https://xn--fa-hia.de/"},
    {"full-width letters", "https://\xef\xbd\x97" "ebexapis.com/", nullptr, "https://webexapis.com/", "webexapis.com"},
    {"ideographic full stop", "https://example\xe3\x80\x82" "com/", nullptr, "https://example.com/"},
    {"soft hyphen ignored", "https://exa\xc2\xadmple.com/", nullptr, "https://example.com/"},
    {"symbol that libidn2 refuses", "https://\xe2\x98\x83.net/", nullptr, kFails, nullptr, true},
    {"bad A-label", "https://xn--a.com/", nullptr, kFails},
    {"percent-decoded host", "https://ex%61mple.com/", nullptr, "https://example.com/", "example.com"},
    {"decoded slash", "https://exa%2Fmple.com/", nullptr, kFails},
    {"percent kept after decoding", "https://%zz.com/", nullptr, kFails},
    {"full-width percent", "https://\xef\xbc\x85" "41.com/", nullptr, kFails},
    {"space in the host", "https://a b.com/", nullptr, kFails},
    {"caret in the host", "https://a^b.com/", nullptr, kFails},
    {"trailing dot kept", "https://EXAMPLE.COM./", nullptr, "https://example.com./"},
    {"opaque host keeps case, encodes", "foo://H\xc3\xa4st/", nullptr, "foo://H%C3%A4st/", "H%C3%A4st"},
    {"opaque host with a percent", "foo://ho%st/", nullptr, "foo://ho%st/"},
    {"opaque host with a forbidden point", "foo://ho<st/", nullptr, kFails},
    // paths
    {"dot segments", "https://example.com/a/./b/../c", nullptr, "https://example.com/a/c"},
    {"encoded dot segments", "https://example.com/a/%2e/b/%2E%2e/c", nullptr, "https://example.com/a/c"},
    {"half-encoded double dot", "https://example.com/a/b/.%2E/c", nullptr, "https://example.com/a/c"},
    {"double dot at the end", "https://example.com/a/b/..", nullptr, "https://example.com/a/"},
    {"above the root", "https://example.com/../../x", nullptr, "https://example.com/x"},
    {"encoded slash stays", "https://example.com/a%2fb/..", nullptr, "https://example.com/"},
    {"path percent-encode set", "https://example.com/a b<c>\"{}`|\xc3\xa4", nullptr,
     "https://example.com/a%20b%3Cc%3E%22%7B%7D%60|%C3%A4"},
    {"caret in the path", "https://example.com/a^b", nullptr, "https://example.com/a%5Eb", nullptr, true},
    {"no path", "https://example.com", nullptr, "https://example.com/"},
    {"non-special empty path", "foo://host", nullptr, "foo://host"},
    {"empty first segment without host", "foo:/..//x", nullptr, "foo:/.//x"},
    // query and fragment
    {"special query and fragment sets", "https://example.com/?a b'\"#c d\"<>`", nullptr,
     "https://example.com/?a%20b%27%22#c%20d%22%3C%3E%60"},
    {"non-special query keeps the quote", "foo://h/?a'b", nullptr, "foo://h/?a'b"},
    {"empty query and fragment kept", "https://example.com/?#", nullptr, "https://example.com/?#"},
    // opaque paths
    {"mailto", "mailto:a@example.com?subject=Hallo Welt", nullptr, "mailto:a@example.com?subject=Hallo%20Welt"},
    {"about:blank", "about:blank", nullptr, "about:blank"},
    {"space inside an opaque path", "mailto:a b", nullptr, "mailto:a b"},
    {"space before the query", "foo:a ?x", nullptr, "foo:a%20?x", nullptr, true},
    // missing pieces
    {"no slashes", "https:example.com/a", nullptr, "https://example.com/a", "example.com"},
    {"three slashes", "https:///example.com/a", nullptr, "https://example.com/a", "example.com"},
    {"empty host", "https://", nullptr, kFails},
    {"scheme only", "http:", nullptr, kFails},
    {"digit first", "1https://x/", nullptr, kFails},
    {"no scheme", "://x", nullptr, kFails},
    {"empty", "", nullptr, kFails},
    // file
    {"drive letter with a bar", "file:///C|/x", nullptr, "file:///C:/x"},
    {"localhost dropped", "file://localhost/etc", nullptr, "file:///etc", ""},
    {"file above the root", "file:///a/../../b", nullptr, "file:///b"},
    {"file host lower-cased", "FILE://Host/x", nullptr, "file://host/x", "host"},
    {"file drive without slashes", "file:c:\\x", nullptr, "file:///c:/x"},
    // relative to a base
    {"sibling", "c", kBase, "https://user:pw@example.com/a/c"},
    {"parent", "../c", kBase, "https://user:pw@example.com/c"},
    {"query only", "?x", kBase, "https://user:pw@example.com/a/b?x"},
    {"fragment only", "#g", kBase, "https://user:pw@example.com/a/b?q#g"},
    {"empty text", "", kBase, "https://user:pw@example.com/a/b?q"},
    {"scheme-relative", "//other.example/x", kBase, "https://other.example/x", "other.example"},
    {"scheme-relative with backslashes", "\\\\other.example\\x", kBase, "https://other.example/x"},
    {"absolute path", "/x", kBase, "https://user:pw@example.com/x"},
    {"same scheme without slashes is relative", "https:c", kBase, "https://user:pw@example.com/a/c"},
    {"other special scheme", "http:c", kBase, "http://c/"},
    {"non-special base", "../c?d", "foo://h/a/b", "foo://h/c?d"},
    {"fragment on an opaque base", "#f", "mailto:x", "mailto:x#f"},
    {"path on an opaque base", "y", "mailto:x", kFails},
};

std::optional<qdx::platform::Url> parse_row(const Row& r) {
  if (!r.base) return qdx::platform::parse_url(r.input);
  auto base = qdx::platform::parse_url(r.base);
  return base ? qdx::platform::parse_url(r.input, *base) : std::nullopt;
}

TEST(ParseUrl, TrickySpellings) {
  for (const auto& r : kRows) {
    auto u = parse_row(r);
    if (!r.href) {
      EXPECT_FALSE(u) << r.what << ": " << (u ? qdx::platform::url_href(*u) : "");
      continue;
    }
    ASSERT_TRUE(u) << r.what;
    const std::string href = qdx::platform::url_href(*u);
    EXPECT_EQ(href, r.href) << r.what;
    if (r.host) {
      EXPECT_EQ(u->host.value_or("(none)"), r.host) << r.what;
    }
    // What the serialiser writes reads back the same.
    auto again = qdx::platform::parse_url(href);
    ASSERT_TRUE(again) << r.what;
    EXPECT_EQ(qdx::platform::url_href(*again), href) << r.what;
  }
}

TEST(ParseUrl, Components) {
  auto u = qdx::platform::parse_url("HTTPS://me:pw@[::1]:8080/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(qdx::platform::url_href(*u, false), "https://me:pw@[::1]:8080/a/b?x=1");

  auto m = qdx::platform::parse_url("mailto:a@b");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque_path);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(m->path, "a@b");
}

// node's href of every row, in one run; null where it refuses.
std::vector<qdx::Json> node_hrefs() {
  qdx::Json inputs = qdx::Json::array();
  for (const auto& r : kRows) inputs.push_back({r.input, r.base ? qdx::Json(r.base) : qdx::Json()});
  std::string script =
      "const rows = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "console.log(JSON.stringify(rows.map(([t, b]) => { try { return (b === null ? new URL(t) : new URL(t, b)).href;"
      " } catch (e) { return null; } })));";
  std::string path = testing::TempDir() + "/url_rows.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::string text = inputs.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string cmd = "node -e \"" + script + "\" < " + path;
  auto parsed = qdx::Json::parse(qdx::test::run_command(cmd).out, nullptr, false);
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<qdx::Json>>();
}

TEST(ParseUrl, AgreesWithNode) {
  auto node = node_hrefs();
  ASSERT_EQ(node.size(), kRows.size()) << "node did not run";
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    if (r.node_differs) continue;
    auto u = parse_row(r);
    EXPECT_EQ(u ? qdx::Json(qdx::platform::url_href(*u)) : qdx::Json(), node[i]) << r.what;
  }
}

}  // namespace
