// Scope matching of module grants: the table's own patterns against URLs
// that try to slip past them.
#include "shell/modules/url_scope.h"

#include <gtest/gtest.h>

#include "unit/shell/modules/module_call.h"

using qdx::shell::modules::ScopeVerdict;

namespace {

// The verdicts separate two failures. A well-formed URL that the scope does not grant is Refused,
// while text that is unfit as a URL, such as one with user information or a raw space, is
// Malformed.
TEST(UrlScope, HttpsScopeOfTheMainWindow) {
  const auto scope = qdx::test::https_scope();
  struct Case {
    const char* name;
    const char* url;
    ScopeVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"host and path", "https://example.com/a?b=c", ScopeVerdict::Allowed},
      {"bare host gets a path", "https://example.com", ScopeVerdict::Allowed},
      {"explicit port", "https://example.com:8443/x", ScopeVerdict::Allowed},
      {"upper-case scheme", "HTTPS://Example.COM/", ScopeVerdict::Allowed},
      {"plain http", "http://example.com/", ScopeVerdict::Refused},
      {"websocket", "wss://example.com/", ScopeVerdict::Refused},
      {"file", "file:///etc/passwd", ScopeVerdict::Refused},
      {"user information", "https://user@example.com/", ScopeVerdict::Malformed},
      {"password", "https://:pw@example.com/", ScopeVerdict::Malformed},
      {"line break", "https://example.com/\r\nx", ScopeVerdict::Malformed},
      {"space", "https://example.com/a b", ScopeVerdict::Malformed},
      {"non-ASCII", "https://exämple.com/", ScopeVerdict::Malformed},
      {"relative", "/just/a/path", ScopeVerdict::Malformed},
      {"empty host", "https:///path", ScopeVerdict::Malformed},
      {"no slashes before the host", "https:example.com/", ScopeVerdict::Malformed},
      {"backslashes as slashes", "https:\\\\example.com\\a", ScopeVerdict::Allowed},
  };
  for (const auto& c : cases) EXPECT_EQ(qdx::shell::modules::check_url_scope(scope, c.url), c.verdict) << c.name;
}

TEST(UrlScope, OpenerSchemesAndDenyEntries) {
  // mailto: and tel: URLs have no host, so their patterns match on the text after the colon alone.
  auto opener = qdx::test::url_scope({"https://*", "http://*", "mailto:*", "tel:*"});
  std::vector<qdx::config::ScopeRecord> scopes{opener};
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "mailto:a@example.com?subject=Hallo"), ScopeVerdict::Allowed);
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "tel:+4930123"), ScopeVerdict::Allowed);
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "http://example.com/"), ScopeVerdict::Allowed);
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "javascript:alert(1)"), ScopeVerdict::Refused);
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "smb://server/share"), ScopeVerdict::Refused);
  // With no scope records nothing is granted, even for a scheme that the opener would allow.
  EXPECT_EQ(qdx::shell::modules::check_url_scope({}, "https://example.com/"), ScopeVerdict::Refused);
  scopes[0].deny.push_back({{"url", "https://evil.example/*"}});
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "https://evil.example/x"), ScopeVerdict::Refused);
  // Other spellings of the denied host are denied too.
  for (const char* url : {"https://EVIL.example:443/x", "https://evil.example\\x", "https://evil%2Eexample/x",
                          "https://x@evil.example/", "https:evil.example/x"})
    EXPECT_NE(qdx::shell::modules::check_url_scope(scopes, url), ScopeVerdict::Allowed) << url;
  // The deny entry closes one host and leaves the rest of the scheme open.
  EXPECT_EQ(qdx::shell::modules::check_url_scope(scopes, "https://good.example/x"), ScopeVerdict::Allowed);
}

TEST(UrlScope, GlobStarsMatchAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Patterns must cover the whole text: "abc" fails on "abcd". A star may match nothing, so "a**b"
  // matches "ab". The last row has no b to find, which makes a matcher that backtracks try many
  // splits before it gives up.
  const std::vector<Case> cases = {
      {"*", "", true},        {"a*c", "abbbc", true}, {"a*c", "abbb", false}, {"*/*", "x/y", true},
      {"*/*", "xy", false},   {"a**b", "ab", true},   {"abc", "abcd", false}, {"*a*a*a*b", "aaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qdx::shell::modules::glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
