// The self-update against the updater module with a loopback update host
// (the HTTPS peer serving a folder), packages signed with a test key, and
// pkexec and sh stand-ins on PATH; a real polkit is not on this machine.
#include "desktop/update/silent_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "desktop/update/commands.h"
#include "shell/modules/updater.h"
#include "support/minisign_key.h"
#include "unit/desktop/desktop_env.h"
#include "unit/shell/modules/https_peer.h"

namespace qdx::desktop::update {
namespace {

namespace fs = std::filesystem;
using config::BundleKind;

// "ok <json>" or "err <text>".
std::string text_of(const Outcome& r) { return r ? std::string("ok ") + (*r ? "true" : "false") : "err " + r.error(); }

std::string update(std::optional<BundleKind> kind = BundleKind::Deb) {
  std::string got = "unanswered";
  silent_update(kind, [&got](const Outcome& r) { got = text_of(r); });
  return got;
}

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
  const DesktopToolLimits quick{std::chrono::milliseconds(300)};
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

class SilentUpdate : public test::DesktopEnv {
 protected:
  void SetUp() override {
    DesktopEnv::SetUp();
    fs::create_directories(root_ / "site");
    staging_ = root_ / "cache/app.quendarimox.desktop/update";
    package_ = std::string("deb-Inhalt\n") + std::string(200000, 'x');
    write(root_ / "site/pkg.deb", package_);
    signature_ = test::b64(key_.sign(package_));
    peer_ = std::make_unique<test::HttpsPeer>((root_ / "site").string());
    ASSERT_TRUE(peer_->ok()) << peer_->why();
    register_module(peer_->url("/file/update.json"));
    // The stand-in records its arguments and what was staged, then ends
    // with the status in pkexec-exit (0 when that is missing).
    tool("pkexec", "echo \"$*\" >> '" + (root_ / "pkexec.log").string() + "'\n"
                   "ls \"$(dirname \"$3\")\" > '" + (root_ / "staged.txt").string() + "'\n"
                   "cp \"$3\" '" + (root_ / "got.deb").string() + "'; cp \"$3.sig\" '" +
                   (root_ / "got.sig").string() + "'\n"
                   "[ -f '" + (root_ / "pkexec-wait").string() + "' ] && while [ ! -f '" + (root_ / "go").string() +
                   "' ]; do sleep 0.02; done\n"
                   "exit $(cat '" + (root_ / "pkexec-exit").string() + "' 2>/dev/null || echo 0)");
  }

  void register_module(const std::string& endpoint) {
    shell::modules::UpdaterSettings s;
    s.endpoints = {endpoint};
    s.pubkey = key_.public_key_b64();
    s.current_version = "0.25.6";
    s.bundle_type = "deb";
    s.staging_dir = staging_;
    s.limits = shell::modules::UpdaterLimits::standard(1.0);
    (void)shell::modules::make_updater_module(s);
  }
  // Each offer is newer than every release an earlier test installed: the
  // process remembers what it installed.
  std::string offer(const std::string& file = "pkg.deb") {
    static int next = 1;
    return offer_version("1." + std::to_string(next++) + ".0", file);
  }
  std::string offer_version(const std::string& version, const std::string& file = "pkg.deb") {
    shell::Json m = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64-deb", {{"url", peer_->url("/file/" + file)}, {"signature", signature_}}}}}};
    write(root_ / "site/update.json", m.dump());
    return version;
  }
  long pkexec_calls() {
    const std::string log = read(root_ / "pkexec.log");
    return std::count(log.begin(), log.end(), '\n');
  }

  test::TestKey key_;
  fs::path staging_;
  std::string package_, signature_;
  std::unique_ptr<test::HttpsPeer> peer_;
};

TEST_F(SilentUpdate, HandsTheVerifiedPackageToPkexecOnce) {
  write(staging_ / "fremd.txt", "von einem früheren Versuch");
  const std::string version = offer();
  EXPECT_EQ(update(), "ok true");
  EXPECT_EQ(read(root_ / "pkexec.log"),
            "/usr/bin/torvik-mail --qdx-install-update " + (staging_ / "quendarimox.app.deb").string() + "\n");
  // The leftover went before the new files were written.
  EXPECT_EQ(read(root_ / "staged.txt"), "quendarimox.app.deb\nquendarimox.app.deb.sig\n");
  EXPECT_EQ(read(root_ / "got.deb"), package_);
  EXPECT_EQ(read(root_ / "got.sig"), signature_);  // byte for byte, no line end added
  EXPECT_FALSE(fs::exists(staging_));
  // This copy still carries its old version: the same release again is
  // not offered, a newer one is.
  offer_version(version);
  EXPECT_EQ(update(), "ok false");
  EXPECT_EQ(pkexec_calls(), 1);
  offer();
  EXPECT_EQ(update(), "ok true");
}

TEST_F(SilentUpdate, FailuresAndWhatStaysStaged) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    const char* want;
    bool pkexec_ran;
    bool staged_after;
  } cases[] = {
      {"no newer release", [&] { offer_version("0.25.6"); }, "ok false", false, false},
      {"package not on the host", [&] { offer("fehlt.deb"); },
       "err `Download request failed with status: 404 Not Found`", false, false},
      {"bytes that do not match the signature", [&] {
         write(root_ / "site/other.deb", package_ + "!");
         offer("other.deb");
       },
       "err Signatur des Updates ungültig – nichts wurde behalten", false, false},
      {"authentication dismissed", [&] {
         offer();
         write(root_ / "pkexec-exit", "126");
       },
       "err Das Update konnte nicht installiert werden.", true, false},
      {"pkexec killed", [&] {
         offer();
         tool("pkexec", "echo \"$*\" >> '" + (root_ / "pkexec.log").string() + "'; kill -9 $$");
       },
       "err Das Update konnte nicht installiert werden.", true, false},
      {"pkexec removed", [&] {
         offer();
         fs::remove(root_ / "bin/pkexec");
         set("PATH", root_ / "bin");
       },
       "err No such file or directory (os error 2)", false, true},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "pkexec.log");
    fs::remove_all(staging_);
    c.prepare();
    EXPECT_EQ(update(), c.want) << c.label;
    EXPECT_EQ(pkexec_calls(), c.pkexec_ran ? 1 : 0) << c.label;
    EXPECT_EQ(fs::exists(staging_), c.staged_after) << c.label;
  }
  // What a failed hand-over left is staged in full.
  EXPECT_EQ(read(staging_ / "quendarimox.app.deb"), package_);
  EXPECT_EQ(read(staging_ / "quendarimox.app.deb.sig"), signature_);
}

TEST_F(SilentUpdate, OnlyPackagedCopiesAndNeverTheNetworkOtherwise) {
  // Port 1 refuses connections: a check would answer its failure instead.
  register_module("https://127.0.0.1:1/update.json");
  for (auto kind : {std::optional<BundleKind>(BundleKind::AppImage), std::optional<BundleKind>(BundleKind::Msi),
                    std::optional<BundleKind>(BundleKind::Nsis), std::optional<BundleKind>()})
    EXPECT_EQ(update(kind), "err keine Paket-Installation");
  EXPECT_TRUE(update().starts_with("err Anfrage fehlgeschlagen"));
}

TEST_F(SilentUpdate, ACallDuringAnUpdateSharesItsOutcome) {
  offer();
  write(root_ / "pkexec-wait", "");
  auto a = std::async(std::launch::async, [] { return update(); });
  for (int i = 0; i < 2000 && !fs::exists(root_ / "got.sig"); ++i) ::usleep(5000);
  if (!fs::exists(root_ / "got.sig")) write(root_ / "go", "");  // so the first call ends
  ASSERT_TRUE(fs::exists(root_ / "got.sig"));
  // Returns at once: the answer comes when the first call's hand-over ends.
  std::promise<std::string> second;
  silent_update(BundleKind::Deb, [&second](const Outcome& r) { second.set_value(text_of(r)); });
  auto b = second.get_future();
  EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  write(root_ / "go", "");
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(a.get(), "ok true");
  EXPECT_EQ(b.get(), "ok true");
  EXPECT_EQ(pkexec_calls(), 1);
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
