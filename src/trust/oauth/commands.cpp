#include "trust/oauth/commands.h"

#include <utility>

#include "trust/oauth/loopback.h"
#include "trust/oauth/sign_in_window.h"

namespace qdx::trust::oauth {
namespace {

using shell::Answer;

void oauth_loopback_listen(Call& c) {
  auto port = open_loopback_listener();
  c.reply(port ? Answer::ok(*port) : Answer::err_text(port.error()));
}

// Serving sleeps and blocks on its visitors: the blocking pool's work.
void oauth_loopback_wait(Call& c) {
  std::uint16_t port = c.u16("port");
  if (!c.ok()) return;
  auto listener = take_loopback_listener(port);
  if (!listener) return c.reply(Answer::err_text(listener.error()));
  auto target = serve_loopback_redirect(std::move(*listener), LoopbackLimits::standard());
  c.reply(target ? Answer::ok(std::move(*target)) : Answer::err_text(target.error()));
}

// On the GUI thread, in the order of the calls: the newest sign-in is the
// last to replace the window.
void oauth_window(Call& c) {
  std::string url = c.text("url");
  std::string title = c.text("title");
  if (!c.ok()) return;
  if (auto refused = check_sign_in_address(url)) return c.reply(Answer::err_text(*refused));
  run_sign_in_window(c.app(), std::move(url), sign_in_title(title), SignInWindowLimits::standard(),
                     c.take_responder());
}

constexpr CommandRow kRows[] = {
    {"oauth_window", Run::Gui, oauth_window},
    {"oauth_loopback_listen", Run::Sync, oauth_loopback_listen},
    {"oauth_loopback_wait", Run::Pool, oauth_loopback_wait},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::oauth
