// The self-update: whether this machine can take one (pkexec and sh
// stand-ins on PATH; a real polkit is not on this machine), and its steps
// over stand-in desktop services.
#include "desktop/update/silent_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/update/commands.h"
#include "support/fake_app.h"
#include "unit/desktop/desktop_env.h"

namespace qdx::desktop::update {
namespace {

namespace fs = std::filesystem;
using config::BundleKind;

// "ok <json>" or "err <text>".
std::string text_of(const Outcome& r) { return r ? std::string("ok ") + (*r ? "true" : "false") : "err " + r.error(); }

class Availability : public test::DesktopEnv {};

TEST_F(Availability, EveryConditionInItsOrder) {
  // Only our stand-ins and sh are on PATH, never a pkexec of this machine.
  fs::create_directories(root_ / "shell");
  fs::create_symlink("/bin/sh", root_ / "shell/sh");
  set("PATH", (root_ / "bin").string() + ":" + (root_ / "shell").string());
  write(root_ / "usr/bin/torvik-mail", "");
  write(root_ / "polkit/app.quendarimox.update.policy", "");
  fs::create_symlink(root_ / "usr/bin/torvik-mail", root_ / "link-to-program");
  fs::create_symlink(root_ / "usr/bin/fehlt", root_ / "dangling");
  fs::create_directories(root_ / "a-folder");
  const fs::path program = root_ / "usr/bin/torvik-mail", action = root_ / "polkit/app.quendarimox.update.policy";
  const files::DesktopToolLimits quick{std::chrono::milliseconds(300)};
  struct Case {
    const char* label;
    std::optional<BundleKind> kind;
    fs::path program, action;
    const char* pkexec;  // the stand-in's script, or null for none
    const char* sh;      // a stand-in for sh in front of the real one, or null
    bool want;
  } cases[] = {
      {"deb", BundleKind::Deb, program, action, "exit 0", nullptr, true},
      {"rpm", BundleKind::Rpm, program, action, "exit 0", nullptr, true},
      {"appimage", BundleKind::AppImage, program, action, "exit 0", nullptr, false},
      {"msi", BundleKind::Msi, program, action, "exit 0", nullptr, false},
      {"nsis", BundleKind::Nsis, program, action, "exit 0", nullptr, false},
      {"not packaged", std::nullopt, program, action, "exit 0", nullptr, false},
      {"program through a link", BundleKind::Deb, root_ / "link-to-program", action, "exit 0", nullptr, true},
      {"program is any file type", BundleKind::Deb, root_ / "a-folder", action, "exit 0", nullptr, true},
      {"program missing", BundleKind::Deb, root_ / "usr/bin/fehlt", action, "exit 0", nullptr, false},
      {"program a dangling link", BundleKind::Deb, root_ / "dangling", action, "exit 0", nullptr, false},
      {"polkit action missing", BundleKind::Deb, program, root_ / "polkit/fehlt", "exit 0", nullptr, false},
      {"polkit action a dangling link", BundleKind::Deb, program, root_ / "dangling", "exit 0", nullptr, false},
      {"no pkexec", BundleKind::Deb, program, action, nullptr, nullptr, false},
      // Looked for, never run: one that would hang changes nothing.
      {"pkexec that hangs", BundleKind::Deb, program, action, "/bin/sleep 30", nullptr, true},
      // The shell that looks for pkexec hangs, with a child holding its
      // streams: killed at the limit, and that is a no.
      {"shell hangs", BundleKind::Deb, program, action, "exit 0", "/bin/sleep 30 & wait", false},
      {"shell fails", BundleKind::Deb, program, action, "exit 0", "exit 2", false},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "bin/pkexec");
    fs::remove(root_ / "bin/sh");
    if (c.pkexec) tool("pkexec", c.pkexec);
    if (c.sh) tool("sh", c.sh);
    EXPECT_EQ(silent_update_available({.kind = c.kind, .program = c.program, .polkit_action = c.action,
                                       .limits = quick}),
              c.want)
        << c.label;
  }
  // No sh at all.
  tool("pkexec", "exit 0");
  set("PATH", root_ / "bin");
  fs::remove(root_ / "bin/sh");
  EXPECT_FALSE(silent_update_available({.kind = BundleKind::Deb, .program = program, .polkit_action = action}));
}

// The self-update's own part over stand-in desktop services: what it asks
// of the updater, in which order, and what it answers.
class SilentUpdate : public test::DesktopEnv {
 protected:
  void SetUp() override {
    DesktopEnv::SetUp();
    auto& d = app_->fake_desktop;
    d.on_check_for_update = [this]() -> Result<std::optional<shell::UpdateCheck>, std::string> {
      log("check");
      if (check_error_) return err(*check_error_);
      if (offered_.empty()) return std::optional<shell::UpdateCheck>{};
      return std::optional<shell::UpdateCheck>{shell::UpdateCheck{offered_, "https://host/pkg.deb", "sig"}};
    };
    d.on_download_update = [this](const shell::UpdateCheck& u) -> Result<std::string, std::string> {
      log("download " + u.version);
      if (download_error_) return err(*download_error_);
      return "bytes of " + u.version;
    };
    d.on_install_update = [this](const shell::UpdateCheck& u, const std::string& bytes) -> Result<Unit, std::string> {
      log("install " + u.version + " " + bytes);
      if (install_gate_) install_gate_->wait();
      if (install_error_) return err(*install_error_);
      return Unit{};
    };
  }

  std::string update(std::optional<BundleKind> kind = BundleKind::Deb) {
    std::string got = "unanswered";
    silent_update(app_->desktop(), kind, [&got](const Outcome& r) { got = text_of(r); });
    return got;
  }
  // Each offer is newer than every release an earlier test installed: the
  // process remembers what it installed.
  std::string offer() {
    static int next = 1;
    return offered_ = "1." + std::to_string(next++) + ".0";
  }
  void log(const std::string& step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return std::exchange(steps_, {});
  }
  std::size_t steps_size() {
    std::lock_guard lock(mu_);
    return steps_.size();
  }

  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  std::string offered_;
  std::optional<std::string> check_error_, download_error_, install_error_;
  std::optional<std::shared_future<void>> install_gate_;
  std::mutex mu_;
  std::vector<std::string> steps_;
};

TEST_F(SilentUpdate, HandsTheDownloadedOfferOverOnce) {
  const std::string version = offer();
  EXPECT_EQ(update(), "ok true");
  EXPECT_EQ(steps(), (std::vector<std::string>{"check", "download " + version,
                                               "install " + version + " bytes of " + version}));
  // This copy still carries its old version: the same release again is
  // not offered, a newer one is.
  EXPECT_EQ(update(), "ok false");
  EXPECT_EQ(steps(), std::vector<std::string>{"check"});
  const std::string newer = offer();
  EXPECT_EQ(update(), "ok true");
  EXPECT_EQ(steps().back(), "install " + newer + " bytes of " + newer);
}

TEST_F(SilentUpdate, EachStepsFailureIsTheAnswerAndEndsTheUpdate) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    const char* want;
    std::size_t steps;
  } cases[] = {
      {"no newer release", [&] { offered_.clear(); }, "ok false", 1},
      {"check fails", [&] { check_error_ = "Anfrage fehlgeschlagen: weg"; }, "err Anfrage fehlgeschlagen: weg", 1},
      {"download fails", [&] { download_error_ = "Signatur des Updates ungültig – nichts wurde behalten"; },
       "err Signatur des Updates ungültig – nichts wurde behalten", 2},
      {"hand-over fails", [&] { install_error_ = "Das Update konnte nicht installiert werden."; },
       "err Das Update konnte nicht installiert werden.", 3},
  };
  for (const auto& c : cases) {
    offer();
    check_error_ = download_error_ = install_error_ = std::nullopt;
    c.prepare();
    EXPECT_EQ(update(), c.want) << c.label;
    EXPECT_EQ(steps().size(), c.steps) << c.label;
  }
  // A failed hand-over is not remembered as installed.
  install_error_ = std::nullopt;
  EXPECT_EQ(update(), "ok true");
}

TEST_F(SilentUpdate, WithoutAnUpdaterTheDesktopsDefaultText) {
  std::string got = "unanswered";
  silent_update(shell::no_desktop_services(), BundleKind::Deb, [&got](const Outcome& r) { got = text_of(r); });
  EXPECT_EQ(got, "err plugin updater not found");
}

TEST_F(SilentUpdate, OnlyPackagedCopiesAndNeverTheUpdaterOtherwise) {
  offer();
  for (auto kind : {std::optional<BundleKind>(BundleKind::AppImage), std::optional<BundleKind>(BundleKind::Msi),
                    std::optional<BundleKind>(BundleKind::Nsis), std::optional<BundleKind>()})
    EXPECT_EQ(update(kind), "err keine Paket-Installation");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(update(BundleKind::Rpm), "ok true");
}

TEST_F(SilentUpdate, ACallDuringAnUpdateSharesItsOutcome) {
  offer();
  std::promise<void> go;
  install_gate_ = go.get_future().share();
  auto a = std::async(std::launch::async, [this] { return update(); });
  for (int i = 0; i < 2000 && steps_size() < 3; ++i) ::usleep(5000);
  ASSERT_EQ(steps_size(), 3u);
  // Returns at once: the answer comes when the first call's hand-over ends.
  std::promise<std::string> second;
  silent_update(app_->desktop(), BundleKind::Deb, [&second](const Outcome& r) { second.set_value(text_of(r)); });
  auto b = second.get_future();
  EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  go.set_value();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(a.get(), "ok true");
  EXPECT_EQ(b.get(), "ok true");
  EXPECT_EQ(steps().size(), 3u);  // one check, one download, one hand-over
}

TEST_F(SilentUpdate, CommandsThroughTheDispatcher) {
  // This build is not packaged, unless it was configured as one.
  const auto kind = config::bundle_kind();
  if (kind == BundleKind::Deb || kind == BundleKind::Rpm) return;
  EXPECT_EQ(call(command_rows(), "linux_silent_update_available"), "ok false");
  CommandTable table;
  for (const auto& r : command_rows()) table.add(r);
  auto answer = std::make_shared<std::promise<std::string>>();
  shell::Invocation inv;
  inv.name = "linux_silent_update";
  inv.payload = shell::Json::object();
  inv.respond = [answer](shell::Answer a) { answer->set_value(a.json_text()); };
  ASSERT_TRUE(table.dispatch(inv));
  auto got = answer->get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(got.get(), "\"keine Paket-Installation\"");
}

}  // namespace
}  // namespace qdx::desktop::update
