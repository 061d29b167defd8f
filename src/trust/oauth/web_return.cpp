#include "trust/oauth/web_return.h"

#include <utility>

#include "config/deployment.h"
#include "shell/api/app.h"
#include "platform/url.h"

namespace qdx::trust::oauth {
namespace {

bool is_return_address(const platform::Url& u) {
  return u.scheme == "https" && u.host && *u.host == config::deployment::kProductWebHost &&
         !u.port && u.username.empty() && !u.password && u.path == "/";
}

}  // namespace

std::optional<std::string> web_return_target(std::string_view url) {
  auto u = platform::parse_url(url);
  if (!u || !is_return_address(*u)) return std::nullopt;
  auto start = platform::parse_url(kStartAddress);
  if (!start) return std::nullopt;

  // The parser has encoded both already; the query set lacks "`", which
  // the fragment set has.
  if (u->fragment && !u->fragment->empty())
    start->fragment = platform::fragment_percent_encode(*u->fragment);
  else if (u->query && !u->query->empty())
    start->fragment = platform::fragment_percent_encode(*u->query);
  return platform::url_href(*start);
}

std::function<bool(const std::string&)> web_return_filter(std::weak_ptr<shell::App> app) {
  return [app = std::move(app)](const std::string& url) {
    auto target = web_return_target(url);
    if (!target) return true;
    // The filter runs on the GUI thread inside the web view's decision and
    // must not navigate from there: the load is queued behind it.
    auto a = app.lock();
    if (!a) return false;
    a->run_on_gui([weak = app, target = std::move(*target)]() mutable {
      auto a = weak.lock();
      if (!a) return;
      if (auto main = a->window("main")) main->navigate(std::move(target));
    });
    return false;
  };
}

}  // namespace qdx::trust::oauth
