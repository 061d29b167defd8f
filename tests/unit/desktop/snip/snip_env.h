// Screenshot tests: a home of their own (desktop_env.h), screenshot tools
// as scripts in the only PATH folder besides a few system programs (the
// bus's among them), and a private session bus on which a test may start
// the scripted portal.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "desktop/files/cache_dir.h"
#include "desktop/snip/commands.h"
#include "support/private_bus.h"
#include "unit/desktop/desktop_env.h"

namespace qdx::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SnipEnv : public DesktopEnv {
 public:
  void SetUp() override {
    DesktopEnv::SetUp();
    fs::create_directories(root_ / "sys");
    for (const char* p : {"sh", "sleep", "cat", "printf", "echo", "kill", "dbus-daemon", "dbus-send"}) {
      const char* dirs[] = {"/usr/bin/", "/bin/"};
      for (const char* d : dirs)
        if (fs::exists(std::string(d) + p)) {
          fs::create_symlink(std::string(d) + p, root_ / "sys" / p);
          break;
        }
    }
    set("PATH", (root_ / "bin").string() + ":" + (root_ / "sys").string());
    bus_.emplace(root_ / "bus");
    ASSERT_TRUE(bus_->ok());
    set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    stop_child(portal_);
    bus_.reset();
    DesktopEnv::TearDown();
  }

  // A screenshot tool: logs its arguments one a line to log/NAME, then runs
  // body with $out set to its last argument (the output file).
  void fake_tool(const std::string& name, const std::string& body) {
    fs::create_directories(root_ / "log");
    tool(name, "printf '%s\\n' \"$@\" >'" + (root_ / "log" / name).string() + "'\nfor out; do :; done\n" + body);
  }
  std::optional<std::string> tool_args(const std::string& name) {
    if (!fs::exists(root_ / "log" / name)) return std::nullopt;
    return read(root_ / "log" / name);
  }

  void stop_portal() {
    stop_child(portal_);
    for (int i = 0; i < 200 && bus_->has_owner("org.freedesktop.portal.Desktop"); ++i) std::this_thread::sleep_for(10ms);
  }
  void start_portal(const std::string& mode) {
    portal_ = start_child({std::string(QDX_TEST_PEERS) + "/fake_screenshot_portal.py", portal_log().string(), mode},
                          {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    for (int i = 0; i < 500 && !bus_->has_owner("org.freedesktop.portal.Desktop"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bus_->has_owner("org.freedesktop.portal.Desktop"));
  }
  fs::path portal_log() const { return root_ / "portal.log"; }
  // The portal's log once it holds a request (or after a few seconds).
  std::string wait_portal_request() {
    for (int i = 0; i < 500 && read(portal_log()).empty(); ++i) std::this_thread::sleep_for(10ms);
    return read(portal_log());
  }
  // Tells the portal to answer its last request.
  void portal_answer(unsigned code, const std::string& uri) {
    EXPECT_EQ(run_child({"dbus-send", "--bus=" + bus_->address(), "--print-reply",
                         "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "test.FakePortal.Answer", "uint32:" + std::to_string(code), "string:" + uri}),
              0);
  }

  // A call of the screenshot commands through their rows; the answer as
  // "raw <bytes>", "ok <json>" or "err <text>".
  static std::future<std::string> start_call(const std::string& name, shell::Json args) {
    static const CommandTable table = [] {
      CommandTable t;
      for (const auto& r : desktop::snip::command_rows()) t.add(r);
      return t;
    }();
    auto done = std::make_shared<std::promise<std::string>>();
    auto answered = done->get_future();
    shell::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [done](shell::Answer a) {
      switch (a.kind) {
        case shell::Answer::Kind::Raw: done->set_value("raw " + std::string(a.raw.begin(), a.raw.end())); break;
        case shell::Answer::Kind::Ok: done->set_value("ok " + a.json_text()); break;
        case shell::Answer::Kind::Err:
          done->set_value("err " + (a.value.is_string() ? a.value.get<std::string>() : a.json_text()));
          break;
      }
    };
    table.dispatch(inv);
    return answered;
  }
  static std::string snip(std::chrono::seconds limit = 10s) {
    auto f = start_call("snip_system", {{"mode", "area"}});
    return f.wait_for(limit) == std::future_status::ready ? f.get() : "no answer";
  }
  static std::string cancel() { return start_call("snip_cancel", shell::Json::object()).get(); }

  // Files left in the screenshot folder.
  static std::size_t snip_files() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(desktop::files::app_cache_dir(desktop::files::kSnipDir))) ++n;
    return n;
  }

  // The descendant of ours that ended with SIGKILL (orphans come to us).
  static bool killed(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (r < 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<PrivateBus> bus_;
  pid_t portal_ = -1;
};

}  // namespace qdx::test
