// Captures through the command rows, with screenshot tools faked on PATH
// and the scripted portal on a private bus.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "desktop/snip/capture.h"
#include "unit/desktop/snip/snip_env.h"

namespace qdx::test {
namespace {

class Capture : public SnipEnv {
 protected:
  // A file the portal names in its answer.
  std::string portal_file(const std::string& content) {
    write(root_ / "portal" / "shot.png", content);
    return "file://" + (root_ / "portal" / "shot.png").string();
  }
  std::string file_arg() { return (desktop::files::app_cache_dir(desktop::files::kSnipDir) / "qdx-ausschnitt-").string(); }
};

// Which tool runs (or whether the portal answers) and what the answer is.
TEST_F(Capture, ToolsPortalAndAnswers) {
  struct Case {
    const char* name;
    const char* desktop;  // null: unset
    std::vector<std::pair<const char*, const char*>> tools;  // name, body
    const char* portal;   // null: none on the bus
    const char* answer;
    const char* started;  // the tool that ran, if any
    const char* args;     // its arguments, FILE for the output path
  } cases[] = {
      {"KDE takes spectacle, the portal is not asked", "KDE",
       {{"spectacle", "printf spectacle >\"$out\""}, {"grim", "true"}, {"slurp", "true"}}, "answer:0:PORTAL",
       "raw spectacle", "spectacle", "-r\n-b\n-n\n-o\nFILE\n"},
      {"sway without slurp falls through to flameshot", "sway",
       {{"grim", "printf grim >\"$out\""}, {"flameshot", "printf flame >\"$out\""}}, nullptr, "raw flame",
       "flameshot", "gui\n-p\nFILE\n"},
      {"sway runs slurp, then grim on its area", "sway",
       {{"grim", "printf grim >\"$out\""}, {"slurp", "echo '1,2 30x40'"}}, nullptr, "raw grim", "grim",
       "-g\n1,2 30x40\nFILE\n"},
      {"slurp given up: grim does not run", "sway", {{"grim", "printf grim >\"$out\""}, {"slurp", "exit 1"}}, nullptr,
       "err failed", nullptr, nullptr},
      {"sway with grim alone asks the portal", "sway", {{"grim", "true"}}, "answer:0:PORTAL", "raw from portal",
       nullptr, nullptr},
      {"GNOME asks the portal first", "ubuntu:GNOME", {{"gnome-screenshot", "printf tool >\"$out\""}},
       "answer:0:PORTAL", "raw from portal", nullptr, nullptr},
      {"portal dialog cancelled: no tool", "ubuntu:GNOME", {{"gnome-screenshot", "printf tool >\"$out\""}},
       "answer:1:PORTAL", "raw ", nullptr, nullptr},
      {"no portal on the bus: the tool", "X-Cinnamon", {{"gnome-screenshot", "printf tool >\"$out\""}}, nullptr,
       "raw tool", "gnome-screenshot", "-a\n-f\nFILE\n"},
      {"a portal answer without a file: the tool", "GNOME", {{"gnome-screenshot", "printf tool >\"$out\""}},
       "answer:0", "raw tool", "gnome-screenshot", "-a\n-f\nFILE\n"},
      {"no tool, no portal", nullptr, {}, nullptr, "err unavailable", nullptr, nullptr},
      {"no tool, portal answers", nullptr, {}, "answer:0:PORTAL", "raw from portal", nullptr, nullptr},
      {"exit 0 without a file: nothing", nullptr, {{"gnome-screenshot", "exit 0"}}, nullptr, "raw ",
       "gnome-screenshot", nullptr},
      {"exit 3 with a file: the file", nullptr, {{"gnome-screenshot", "printf late >\"$out\"; exit 3"}}, nullptr,
       "raw late", "gnome-screenshot", nullptr},
      {"exit 3 with an empty file: failed", nullptr, {{"gnome-screenshot", ": >\"$out\"; exit 3"}}, nullptr,
       "err failed", "gnome-screenshot", nullptr},
      {"killed by a signal: failed", nullptr, {{"gnome-screenshot", "kill -9 $$"}}, nullptr, "err failed",
       "gnome-screenshot", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "bin");
    fs::remove_all(root_ / "log");
    fs::create_directories(root_ / "bin");
    fs::remove(portal_log());
    c.desktop ? set("XDG_CURRENT_DESKTOP", c.desktop) : unset("XDG_CURRENT_DESKTOP");
    for (auto& [name, body] : c.tools) fake_tool(name, body);
    if (c.portal) {
      std::string mode = c.portal;
      if (auto at = mode.find("PORTAL"); at != std::string::npos) mode.replace(at, 6, portal_file("from portal"));
      start_portal(mode);
    }
    EXPECT_EQ(snip(), c.answer);
    if (c.started) {
      auto args = tool_args(c.started);
      ASSERT_TRUE(args);
      if (c.args) {
        std::string want = c.args;
        auto got = *args;
        // The output path: our folder, our name, a fresh number.
        ASSERT_TRUE(got.find(file_arg()) != std::string::npos) << got;
        const auto at = got.find(file_arg());
        got.replace(at, got.find(".png\n", at) + 4 - at, "FILE");
        EXPECT_EQ(got, want);
      }
    }
    for (auto& [name, body] : c.tools) {
      if (std::string(name) != "slurp" && (!c.started || std::string(name) != c.started)) {
        EXPECT_FALSE(tool_args(name)) << name << " ran";
      }
    }
    if (c.portal && std::string(c.answer) != "raw from portal") {
      // Asked only where the desktop or the missing tool says so.
      const bool asked = !read(portal_log()).empty();
      EXPECT_EQ(asked, c.desktop && std::string(c.desktop).find("GNOME") != std::string::npos);
    }
    if (std::string(c.answer) == "raw from portal") {
      EXPECT_FALSE(fs::exists(root_ / "portal" / "shot.png"));
    }
    EXPECT_EQ(snip_files(), 0u);
    stop_portal();
  }
}

// A file that cannot run counts as found, fails to start and ends the
// capture; the portal is not asked.
TEST_F(Capture, ToolThatCannotStart) {
  write(root_ / "bin" / "flameshot", "#!/bin/sh\n");
  start_portal("answer:0:" + portal_file("from portal"));
  EXPECT_EQ(snip(), "err unavailable");
  EXPECT_EQ(read(portal_log()), "");
  EXPECT_EQ(snip_files(), 0u);
}

// A second call while the tool waits answers "busy" at once; a cancel
// kills the tool and what it started within a step, removes its file and
// frees the next capture.
TEST_F(Capture, BusyCancelAndAgain) {
  const auto pid_file = root_ / "child.pid";
  fake_tool("gnome-screenshot", "printf part >\"$out\"; sleep 30 & echo $! >'" + pid_file.string() + "'; wait");
  auto first = start_call("snip_system", {{"mode", "area"}});
  for (int i = 0; i < 500 && read(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(read(pid_file).empty());
  EXPECT_EQ(snip(), "err busy");
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel(), "ok null");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), "raw ");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_TRUE(killed(std::stoi(read(pid_file))));
  EXPECT_EQ(snip_files(), 0u);

  fake_tool("gnome-screenshot", "printf again >\"$out\"");
  EXPECT_EQ(snip(), "raw again");
}

// The busy capture goes on undisturbed and answers its own result.
TEST_F(Capture, BusyLeavesTheFirstAlone) {
  fake_tool("gnome-screenshot", "sleep 0.8; printf first >\"$out\"");
  auto first = start_call("snip_system", {{"mode", "area"}});
  for (int i = 0; i < 500 && !tool_args("gnome-screenshot"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(snip(), "err busy");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), "raw first");
}

// Without a text "mode" the dispatcher refuses the call; nothing runs.
TEST_F(Capture, ModeIsRequiredText) {
  fake_tool("gnome-screenshot", "printf tool >\"$out\"");
  EXPECT_NE(start_call("snip_system", shell::Json::object()).get().find("missing required key mode"),
            std::string::npos);
  EXPECT_EQ(start_call("snip_system", {{"mode", 1}}).get().rfind("err invalid args `mode` for command `snip_system`", 0),
            0u);
  EXPECT_FALSE(tool_args("gnome-screenshot"));
  EXPECT_EQ(snip(), "raw tool");
}

// At the limit the tool's whole group is killed and its file removed.
TEST_F(Capture, ToolTimeOut) {
  const auto pid_file = root_ / "child.pid";
  fake_tool("gnome-screenshot", "printf part >\"$out\"; sleep 30 & echo $! >'" + pid_file.string() + "'; wait");
  const auto r = desktop::snip::capture_screenshot(desktop::snip::snip_generation(), {.max = 300ms, .step = 20ms});
  EXPECT_EQ(r.kind, desktop::snip::CaptureResult::Kind::Failure);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(killed(std::stoi(read(pid_file))));
  EXPECT_EQ(snip_files(), 0u);
}

// While the portal's dialog is open: a cancel answers nothing at once and
// no tool runs; the portal's later answer and its file are left alone. At
// the limit the answer is "timeout", again without a tool.
TEST_F(Capture, PortalCancelAndTimeOut) {
  set("XDG_CURRENT_DESKTOP", "GNOME");
  fake_tool("gnome-screenshot", "printf tool >\"$out\"");
  start_portal("hold");
  auto first = start_call("snip_system", {{"mode", "area"}});
  ASSERT_NE(wait_portal_request(), "");
  EXPECT_EQ(cancel(), "ok null");
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), "raw ");
  const std::string late = portal_file("late");
  portal_answer(0, late);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(root_ / "portal" / "shot.png"));

  const auto r = desktop::snip::capture_screenshot(desktop::snip::snip_generation(), {.max = 300ms, .step = 20ms});
  EXPECT_EQ(r.kind, desktop::snip::CaptureResult::Kind::Failure);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_FALSE(tool_args("gnome-screenshot"));
}

}  // namespace
}  // namespace qdx::test
