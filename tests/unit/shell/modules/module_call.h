// Calling a module handler as the shell would, and waiting for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/permissions.h"
#include "shell/shell.h"

namespace qdx::test {

// start_call runs a handler on a ModuleCall whose reply callback fills a promise, and returns the
// PendingAnswer without waiting, so a test can act while the answer is still open. call does the
// same and waits. The scope helpers build what a call may reach, and error_text reads the text of
// a failed answer.
inline qdx::config::ScopeRecord url_scope(std::initializer_list<const char*> allow) {
  qdx::config::ScopeRecord r;
  for (const char* u : allow) r.allow.push_back({{"url", u}});
  return r;
}
// The HTTP module's scope of the main window.
inline std::vector<qdx::config::ScopeRecord> https_scope() { return {url_scope({"https://*/*", "https://*:*/*"})}; }

struct PendingAnswer {
  // Shared with the reply callback, which may run after this object has gone. It must stay
  // declared before future, which is made from it.
  std::shared_ptr<std::promise<qdx::shell::Answer>> promise = std::make_shared<std::promise<qdx::shell::Answer>>();
  std::future<qdx::shell::Answer> future = promise->get_future();
  bool handled = true;

  // A guard against a hang, not a time limit on the behaviour.
  qdx::shell::Answer get() {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return qdx::shell::Answer::err_text("no answer");
    }
    // Takes the value out of the future, so get() works once.
    return future.get();
  }
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

inline PendingAnswer start_call(const qdx::shell::ModuleHandler& h, std::string command, qdx::shell::Json args,
                                std::vector<qdx::config::ScopeRecord> scopes = {},
                                std::shared_ptr<qdx::shell::App> app = nullptr,
                                std::shared_ptr<qdx::shell::Page> page = nullptr) {
  PendingAnswer p;
  // A second set_value would throw, so later answers are dropped. The flag can be neither copied
  // nor moved, hence the shared pointer.
  auto once = std::make_shared<std::once_flag>();
  qdx::shell::ModuleCall c{std::move(command), std::move(args), nullptr, {}, std::move(app),
                      [pr = p.promise, once](qdx::shell::Answer a) {
                        std::call_once(*once, [&] { pr->set_value(std::move(a)); });
                      },
                      std::move(scopes), std::move(page)};
  p.handled = h(c);
  return p;
}

inline qdx::shell::Answer call(const qdx::shell::ModuleHandler& h, std::string command, qdx::shell::Json args,
                          std::vector<qdx::config::ScopeRecord> scopes = {},
                          std::shared_ptr<qdx::shell::App> app = nullptr,
                          std::shared_ptr<qdx::shell::Page> page = nullptr) {
  auto p = start_call(h, std::move(command), std::move(args), std::move(scopes), std::move(app), std::move(page));
  // Without this check a command nobody took could wait the full 60 seconds.
  if (!p.handled) return qdx::shell::Answer::err_text("not handled");
  return p.get();
}

inline std::string error_text(const qdx::shell::Answer& a) {
  // An answer that is no error gives an empty string, so a comparison with an expected text fails
  // on it.
  return a.kind == qdx::shell::Answer::Kind::Err && a.value.is_string() ? a.value.get<std::string>() : std::string();
}

}  // namespace qdx::test
