// Calls a feature's commands the way the dispatcher does and waits for the
// answer, from whichever thread it comes.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "support/fake_app.h"

namespace qdx::test {

class CommandRunner {
 public:
  // A null app, which is the default, is replaced by a new FakeApp, so invocations carry an app
  // either way.
  explicit CommandRunner(std::span<const CommandRow> rows, std::shared_ptr<shell::App> app = nullptr)
      : app_(app ? std::move(app) : std::make_shared<FakeApp>()) {
    for (const CommandRow& r : rows) table_.add(r);
  }

  // The answer as one comparable line: "ok <json>" or "err <json>".
  std::string operator()(const std::string& name, shell::Json args = shell::Json::object(),
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    return show(call(name, std::move(args), limit));
  }

  shell::Answer call(const std::string& name, shell::Json args, std::chrono::seconds limit) {
    // Shared with the respond callback because an answer may arrive after the wait below has given
    // up; it then still finds a living promise.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.app = app_;
    inv.respond = [promise](shell::Answer a) { promise->set_value(std::move(a)); };
    // Recorded without leaving the function, as googletest's fatal ASSERT forms need one that
    // returns void.
    EXPECT_TRUE(table_.dispatch(inv)) << name;
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      // An ordinary error answer makes the caller's comparison fail, where get() would block on a
      // promise nobody has kept.
      return shell::Answer::err_text("(no answer)");
    }
    return future.get();
  }

  // A raw answer shows its size alone: three bytes read as "raw 3".
  static std::string show(const shell::Answer& a) {
    switch (a.kind) {
      case shell::Answer::Kind::Ok:
        return "ok " + a.value.dump();
      case shell::Answer::Kind::Err:
        return "err " + a.value.dump();
      case shell::Answer::Kind::Raw:
        return "raw " + std::to_string(a.raw.size());
    }
    return "?";
  }

  const std::shared_ptr<shell::App>& app() const { return app_; }

 private:
  std::shared_ptr<shell::App> app_;
  CommandTable table_;
};

}  // namespace qdx::test
