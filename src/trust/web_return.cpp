#include "trust/web_return.h"

#include <utility>

#include "config/deployment.h"
#include "runtime/runtime.h"
#include "shell/api.h"
#include "base/url.h"

namespace qdx {
namespace {

bool is_return_address(const Url& u) {
  return u.scheme == "https" && u.host && *u.host == config::deployment::kProductWebHost &&
         !u.port && u.username.empty() && !u.password && u.path == "/";
}

void web_return_task(std::weak_ptr<shell::App> weak, std::string target) {
  auto app = weak.lock();
  if (!app) return;
  if (auto main = app->window("main")) main->navigate(std::move(target));
}

}  // namespace

std::optional<std::string> web_return_target(std::string_view url) {
  auto u = parse_url(url);
  if (!u || !is_return_address(*u)) return std::nullopt;
  auto start = parse_url(kStartAddress);
  if (!start) return std::nullopt;

  // The parser has encoded both already; the query set lacks "`", which
  // the fragment set has.
  if (u->fragment && !u->fragment->empty())
    start->fragment = fragment_percent_encode(*u->fragment);
  else if (u->query && !u->query->empty())
    start->fragment = fragment_percent_encode(*u->query);
  return url_href(*start);
}

std::function<bool(const std::string&)> web_return_filter(std::weak_ptr<shell::App> app) {
  return [app = std::move(app)](const std::string& url) {
    auto target = web_return_target(url);
    if (!target) return true;
    // The filter runs on the GUI thread and must not wait; the navigation
    // request is queued back to it from a runtime worker.
    rt::spawn([app, target = std::move(*target)]() mutable { web_return_task(app, std::move(target)); });
    return false;
  };
}

}  // namespace qdx
