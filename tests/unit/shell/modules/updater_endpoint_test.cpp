// The test endpoint override takes only https on a loopback host, however
// the text spells the URL, and hands on the URL as the check read it.
#include "shell/modules/updater.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/app_context.h"

namespace {

// Puts one URL spelling after another into the override variable, builds the settings anew and
// looks at which endpoints come out. An accepted spelling has to replace the whole list with the
// URL in its parsed form, and a refused one has to leave the configured list as it was. That list
// is read before the loop, while this test has not yet set the variable. The variable is removed
// at the end because later tests in the same process read it too.
TEST(UpdaterEndpoint, LoopbackCheckReadsTrickySpellings) {
  auto ctx = qdx::config::generated_context(nullptr);
  const auto configured = qdx::shell::modules::UpdaterSettings::from_config(ctx.config).endpoints;
  struct Case {
    const char* what;
    const char* override_url;
    const char* taken;  // nullptr: the configured endpoints stay
  };
  const Case cases[] = {
      {"upper case and default port", "HTTPS://LOCALHOST:443/u.json", "https://localhost/u.json"},
      {"tab and newline inside the scheme", "ht\ttp\ns://127.0.0.1:4443/u.json", "https://127.0.0.1:4443/u.json"},
      {"IPv4 as one hex number", "https://0x7f000001:4443/u.json", "https://127.0.0.1:4443/u.json"},
      {"IPv4 shorthand", "https://127.1/u.json", "https://127.0.0.1/u.json"},
      {"IPv6 written out", "https://[0:0:0:0:0:0:0:1]:4443/u.json", "https://[::1]:4443/u.json"},
      {"full-width letters", "https://\xef\xbd\x8c" "ocalhost/u.json", "https://localhost/u.json"},
      {"backslash after the host starts the path", "https://localhost\\@evil.example/u.json",
       "https://localhost/@evil.example/u.json"},
      {"backslash before the host", "https://evil.example\\@localhost/u.json", nullptr},
      {"plain http with port 443", "HTTP://LOCALHOST:443/u.json", nullptr},
      {"number then a name", "https://127.0.0.1.evil.example/u.json", nullptr},
      {"loopback as a prefix", "https://localhost.evil.example/u.json", nullptr},
      {"trailing dot", "https://localhost./u.json", nullptr},
      {"user name", "https://user@localhost/u.json", nullptr},
      {"password only", "https://:pw@127.0.0.1/u.json", nullptr},
      {"A-label", "https://xn--localhost-.example/u.json", nullptr},
      {"Unicode look-alike", "https://l\xd0\xbe" "calhost/u.json", nullptr},
      {"percent-encoded host", "https://%6cocalhost/u.json", "https://localhost/u.json"},
      {"forbidden code point", "https://local^host/u.json", nullptr},
      {"no URL", "localhost/u.json", nullptr},
  };
  for (const auto& c : cases) {
    ::setenv("QDX_UPDATER_ENDPOINT", c.override_url, 1);
    // The variable is read during this call, so the settings have to be built again for each row.
    auto s = qdx::shell::modules::UpdaterSettings::from_config(ctx.config);
    if (c.taken)
      EXPECT_EQ(s.endpoints, std::vector<std::string>{c.taken}) << c.what;
    else
      EXPECT_EQ(s.endpoints, configured) << c.what;
  }
  ::unsetenv("QDX_UPDATER_ENDPOINT");
}

}  // namespace
