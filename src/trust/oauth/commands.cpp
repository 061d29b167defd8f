#include "trust/oauth/commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "runtime/runtime.h"
#include "trust/oauth/loopback.h"
#include "trust/oauth/sign_in_window.h"

namespace qdx::trust::oauth {
namespace {

using shell::Answer;

void oauth_loopback_listen(Call& c) {
  auto port = open_loopback_listener();
  c.reply(port ? Answer::ok(*port) : Answer::err_text(port.error()));
}

void oauth_loopback_wait(Call& c) {
  std::uint16_t port = c.u16("port");
  if (!c.ok()) return;
  auto listener = take_loopback_listener(port);
  if (!listener) {
    c.reply(Answer::err_text(listener.error()));
    return;
  }
  // Serving sleeps and blocks on its visitors: the blocking pool's work.
  auto fd = std::make_shared<UniqueFd>(std::move(*listener));
  rt::spawn_blocking([respond = c.take_responder(), fd] {
    Answer answer;
    try {
      auto target = serve_loopback_redirect(std::move(*fd), LoopbackLimits::standard());
      answer = target ? Answer::ok(std::move(*target)) : Answer::err_text(target.error());
    } catch (const std::exception& e) {
      answer = Answer::err_text(e.what());
    }
    respond(std::move(answer));
  });
}

void oauth_window(Call& c) {
  std::string url = c.text("url");
  std::string title = c.text("title");
  if (!c.ok()) return;
  if (auto refused = check_sign_in_address(url)) return c.reply(Answer::err_text(*refused));
  if (!c.app()) return c.reply(Answer::err_text("Anwendung läuft nicht"));
  run_sign_in_window(c.app(), std::move(url), sign_in_title(title), SignInWindowLimits::standard(),
                     c.take_responder());
}

constexpr CommandRow kRows[] = {
    {"oauth_window", Run::Async, oauth_window},
    {"oauth_loopback_listen", Run::Sync, oauth_loopback_listen},
    {"oauth_loopback_wait", Run::Async, oauth_loopback_wait},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::oauth
