#include "trust/oauth/sign_in_window.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/percent.h"
#include "base/unicode_text.h"
#include "platform/url.h"
#include "config/deployment.h"
#include "runtime/runtime_asio.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/state.h"

namespace qdx::trust::oauth {

namespace {

using shell::Answer;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::mutex hosts_mu;
SignInHosts& hosts_setting() {
  static SignInHosts h{config::deployment::kWebexApiHost, config::deployment::kSlackWebHost,
                       config::deployment::kGroupwareCloudDomain};
  return h;
}

bool allowed_page(const std::string& host, const std::string& path) {
  SignInHosts h = sign_in_hosts();
  if (host == h.webex_api) return path == "/v1/authorize";
  if (host == h.slack_web) return path == "/oauth/v2/authorize";
  if (host == h.groupware_cloud || ends_with(host, "." + h.groupware_cloud)) return path == "/api/oauth/authorize";
  return false;
}

std::string return_address() { return std::string("https://") + config::deployment::kProductWebHost + "/"; }

std::string form_decode(std::string_view s) {
  // "+" is no escape and no hexadecimal digit, so it can become the space first.
  std::string plus_as_space(s);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

// The sending end of one sign-in's answer: whoever takes it first answers,
// later reports are dropped.
struct Capture {
  std::mutex mu;
  std::function<void(Answer)> send;
  bool take_and_send(Answer a) {
    std::function<void(Answer)> s;
    {
      std::lock_guard lock(mu);
      s = std::exchange(send, nullptr);
    }
    if (!s) return false;
    s(std::move(a));
    return true;
  }
};

}  // namespace

SignInHosts sign_in_hosts() {
  std::lock_guard lock(hosts_mu);
  return hosts_setting();
}

void set_sign_in_hosts(SignInHosts hosts) {
  std::lock_guard lock(hosts_mu);
  hosts_setting() = std::move(hosts);
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> check_sign_in_address(std::string_view url) {
  auto u = platform::parse_url(url);
  if (!u) return "Ungültige Anmeldeadresse";
  if (u->scheme != "https" || u->port || !u->host || u->host->empty() || !allowed_page(*u->host, u->path))
    return "Anmeldeseite nicht erlaubt";
  auto redirect = u->query ? form_value(*u->query, "redirect_uri") : std::nullopt;
  if (!redirect || *redirect != return_address()) return "Rücksprungadresse nicht erlaubt";
  return std::nullopt;
}

std::string sign_in_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < title.size() && kept < 80;) {
    char32_t c = decode_utf8_lossy(title, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out.empty() ? std::string("Anmeldung") : out;
}

bool sign_in_navigation(std::string_view url, const std::function<void(std::string)>& capture) {
  if (url == "about:blank") return true;
  auto u = platform::parse_url(url);
  if (!u || u->scheme != "https") return false;
  if (u->host && *u->host == config::deployment::kProductWebHost && !u->port && u->path == "/") {
    capture(platform::url_href(*u));
    return false;
  }
  return true;
}

void run_sign_in_window(std::shared_ptr<shell::App> app, std::string url, std::string title,
                        SignInWindowLimits limits, std::function<void(Answer)> done) {
  auto capture = std::make_shared<Capture>();
  // GUI thread only.
  struct Window {
    std::weak_ptr<shell::Window> ours;
    std::uint64_t watcher = 0;
    bool settled = false;
  };
  auto window = std::make_shared<Window>();
  auto timer = std::make_shared<asio::steady_timer>(rt::next_executor());
  std::weak_ptr<shell::App> weak_app = app;

  // Whatever ended the wait: this call's window and its watcher go, "main"
  // gets the focus, unless a newer sign-in's window stands (the user types
  // into that one).
  capture->send = [weak_app, window, timer, done = std::move(done)](Answer a) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (auto app = weak_app.lock()) {
      app->run_on_gui([app, window] {
        window->settled = true;
        if (window->watcher) app->remove_window_event_handler(std::exchange(window->watcher, 0));
        auto ours = window->ours.lock();
        if (ours && app->window(kSignInLabel) == ours) ours->destroy();
        if (app->window(kSignInLabel)) return;
        if (auto main = app->window("main")) main->set_focus();
      });
    }
    done(std::move(a));
  };

  // Armed on the timer's own loop before anything can end the wait, so
  // that the cancel of an early end comes after it.
  asio::post(timer->get_executor(), [timer, capture, overall = limits.overall] {
    timer->expires_after(overall);
    timer->async_wait([capture](std::error_code ec) {
      if (!ec) capture->take_and_send(Answer::err_text("Zeitüberschreitung bei der Anmeldung"));
    });
  });

  // On the GUI thread, where the calls come in their order. A label in use
  // is refused: the older window is destroyed right here, before the new
  // one is built.
  if (auto old = app->window(kSignInLabel)) old->destroy();
  shell::WindowSpec spec;
  spec.label = kSignInLabel;
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.width = 560;
  spec.height = 760;
  spec.min_width = 360;
  spec.min_height = 480;
  spec.visible = true;
  spec.focus = true;
  spec.center = true;
  spec.owner = app->window("main");
  std::weak_ptr<Capture> weak = capture;
  spec.navigation = [weak](const std::string& target) {
    return sign_in_navigation(target, [&](std::string address) {
      if (auto c = weak.lock()) c->take_and_send(Answer::ok(std::move(address)));
    });
  };
  auto built = app->build_window(spec);
  if (auto* error = std::get_if<std::string>(&built)) {
    capture->take_and_send(Answer::err_text("Anmeldefenster: " + *error));
    return;
  }
  auto ours = std::get<std::shared_ptr<shell::Window>>(built);
  window->ours = ours;
  std::weak_ptr<shell::Window> weak_window = ours;
  auto watcher = app->add_window_event_handler([weak, weak_app, weak_window](shell::WindowEvent& ev) {
    if (ev.kind != shell::WindowEvent::Kind::Destroyed || ev.label != kSignInLabel) return;
    auto c = weak.lock();
    auto a = weak_app.lock();
    auto w = weak_window.lock();
    // Another call's window under the same label is not ours.
    if (!c || !a || (w && a->window(kSignInLabel) == w)) return;
    c->take_and_send(Answer::err_text("abgebrochen"));
  });
  // A sign-in that settled while its window was being built takes its
  // watcher back at once.
  if (window->settled)
    app->remove_window_event_handler(watcher);
  else
    window->watcher = watcher;
}

}  // namespace qdx::trust::oauth
