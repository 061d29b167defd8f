// The main window's return filter over any address a navigation names:
// web_return_target answers only for the product's web host, and then
// with an address of the embedded interface that parses, that is no
// return address itself (so the filter never loops), and whose fragment
// carries only what the return address carried.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "base/unicode_text.h"
#include "platform/url.h"
#include "config/deployment.h"
#include "trust/oauth/web_return.h"
#include "fuzz_target.h"

namespace web_return_target {

QDX_FUZZ_TARGET(web_return) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The raw text, and the text after the product's return address.
  std::string prefixed = std::string("https://") + qdx::config::deployment::kProductWebHost + "/" + std::string(in);
  for (const std::string& url : {std::string(in), prefixed}) {
    auto target = qdx::trust::oauth::web_return_target(url);
    if (!target) continue;
    auto from = qdx::platform::parse_url(url);
    CHECK(from && from->scheme == "https" && from->host && *from->host == qdx::config::deployment::kProductWebHost);
    CHECK(target->starts_with(qdx::trust::oauth::kStartAddress));
    auto to = qdx::platform::parse_url(*target);
    CHECK(to.has_value());
    CHECK(to->scheme == "app" && to->host && *to->host == "localhost" && to->path == "/");
    CHECK(!to->query);
    CHECK(!qdx::trust::oauth::web_return_target(*target));
    CHECK(qdx::platform::url_href(*to) == *target);
    if (!from->fragment && !from->query) CHECK(*target == qdx::trust::oauth::kStartAddress);
  }
  return 0;
}

}  // namespace web_return_target
