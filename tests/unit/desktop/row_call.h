// One call of a feature's command rows, run as the dispatcher runs it, from
// a stand-in main window; waits for its one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "tests/support/fake_app.h"

namespace qdx::test {

// Nothing when no answer came within 20 s. A file_name goes into the
// "x-file-name" header.
inline std::optional<shell::Answer> call_rows(std::span<const CommandRow> rows, std::shared_ptr<shell::App> app,
                                              const std::string& name, std::variant<Json, Bytes> payload,
                                              const std::string& file_name = "", bool with_window = true) {
  CommandTable table;
  for (const CommandRow& r : rows) table.add(r);
  auto done = std::make_shared<std::promise<shell::Answer>>();
  auto future = done->get_future();
  shell::Invocation inv;
  inv.name = name;
  inv.payload = std::move(payload);
  if (!file_name.empty()) inv.headers = {{"x-file-name", file_name}};
  inv.app = std::move(app);
  if (with_window) inv.window = std::make_shared<FakeWindow>();
  inv.respond = [done](shell::Answer a) { done->set_value(std::move(a)); };
  EXPECT_TRUE(table.dispatch(inv));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace qdx::test
