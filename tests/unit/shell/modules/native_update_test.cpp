// The self-update's desktop services as the running program has them: the
// updater module with a loopback update host (the HTTPS peer serving a
// folder), packages signed with a test key, and a pkexec stand-in on PATH;
// a real polkit is not on this machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "shell/desktop_services.h"
#include "shell/modules/updater.h"
#include "support/fake_app.h"
#include "support/minisign_key.h"
#include "unit/shell/modules/https_peer.h"

namespace qdx::shell {
namespace {

namespace fs = std::filesystem;

class NativeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a string of our own that it may
    // write to.
    std::string t = (fs::temp_directory_path() / "qdx-native-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "bin");
    // Copied before set_path changes the variable, as the pointer from getenv may not survive a
    // setenv. The optional keeps an unset PATH apart from an empty one for TearDown.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    set_path((root_ / "bin").string() + ":" + old_path_.value_or("/usr/bin:/bin"));
    staging_ = root_ / "cache/app.quendarimox.desktop/update";
    package_ = std::string("deb-Inhalt\n") + std::string(200000, 'x');
    write(root_ / "site/pkg.deb", package_);
    // Made over the exact package bytes. This base64 text is what the manifest carries and what
    // got.sig is later compared with.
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
                   "exit $(cat '" + (root_ / "pkexec-exit").string() + "' 2>/dev/null || echo 0)");
  }
  void TearDown() override {
    // The peer goes before the folder it serves is deleted.
    peer_.reset();
    old_path_ ? ::setenv("PATH", old_path_->c_str(), 1) : ::unsetenv("PATH");
    fs::remove_all(root_);
  }

  void set_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }
  // Creates missing parent folders, so a test can plant a file in the staging folder before that
  // exists. An existing file is replaced, which lets a later offer() overwrite the manifest.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing pkexec.log counts as no
  // calls.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces a script of the same name. The temporary stream closes at the end of its statement,
  // so the text is complete before the file becomes executable.
  void tool(const std::string& name, const std::string& body) {
    auto p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // The returned handler is dropped because update() reaches the registered settings through
  // NativeDesktop. Calling this again, as the unreachable-host test does, makes the new endpoint
  // the one in use.
  void register_module(const std::string& endpoint) {
    modules::UpdaterSettings s;
    s.endpoints = {endpoint};
    s.pubkey = key_.public_key_b64();
    s.current_version = "0.25.6";
    s.bundle_type = "deb";
    s.staging_dir = staging_;
    s.limits = modules::UpdaterLimits::standard(1.0);
    (void)modules::make_updater_module(s);
  }
  // The signature is that of pkg.deb whatever file is named. Offering other.deb therefore gives a
  // signature that does not fit the bytes.
  void offer(const std::string& version, const std::string& file = "pkg.deb") {
    Json m = {{"version", version},
              {"platforms",
               {{"linux-x86_64-deb", {{"url", peer_->url("/file/" + file)}, {"signature", signature_}}}}}};
    write(root_ / "site/update.json", m.dump());
  }
  // Check, download and hand-over as the self-update calls them: "ok true"
  // installed, "ok false" nothing newer, or "err <text>".
  std::string update() {
    // Declared before the desktop, which is built from a reference to it, so the app is destroyed
    // after the desktop.
    auto app = std::make_shared<test::FakeApp>();
    NativeDesktop desktop(*app);
    auto check = desktop.check_for_update();
    if (!check) return "err " + check.error();
    // Two layers: the outer result says whether the check worked, the inner one whether it found
    // an update.
    if (!*check) return "ok false";
    auto bytes = desktop.download_update(**check);
    if (!bytes) return "err " + bytes.error();
    auto done = desktop.install_update(**check, *bytes);
    return done ? "ok true" : "err " + done.error();
  }
  long pkexec_calls() {
    const std::string log = read(root_ / "pkexec.log");
    return std::count(log.begin(), log.end(), '\n');
  }

  fs::path root_, staging_;
  std::optional<std::string> old_path_;
  test::TestKey key_;
  std::string package_, signature_;
  std::unique_ptr<test::HttpsPeer> peer_;
};

TEST_F(NativeUpdate, HandsTheVerifiedPackageToPkexec) {
  write(staging_ / "fremd.txt", "von einem früheren Versuch");
  offer("1.0.0");
  EXPECT_EQ(update(), "ok true");
  EXPECT_EQ(read(root_ / "pkexec.log"),
            "/usr/bin/torvik-mail --qdx-install-update " + (staging_ / "quendarimox.app.deb").string() + "\n");
  // The leftover went before the new files were written.
  EXPECT_EQ(read(root_ / "staged.txt"), "quendarimox.app.deb\nquendarimox.app.deb.sig\n");
  EXPECT_EQ(read(root_ / "got.deb"), package_);
  EXPECT_EQ(read(root_ / "got.sig"), signature_);  // byte for byte, no line end added
  EXPECT_FALSE(fs::exists(staging_));
}

// The rows share one folder tree and run in order. "pkexec killed" replaces the script, and
// "pkexec removed" has to come last: it leaves no pkexec and a shortened PATH, and the checks
// after the loop read the files it left staged.
TEST_F(NativeUpdate, FailuresAndWhatStaysStaged) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    const char* want;
    bool pkexec_ran;
    bool staged_after;
  } cases[] = {
      {"no newer release", [&] { offer("0.25.6"); }, "ok false", false, false},
      {"package not on the host", [&] { offer("1.0.0", "fehlt.deb"); },
       "err `Download request failed with status: 404 Not Found`", false, false},
      {"bytes that do not match the signature", [&] {
         // One byte more than the signed package, offered with the unchanged signature.
         write(root_ / "site/other.deb", package_ + "!");
         offer("1.0.0", "other.deb");
       },
       "err Signatur des Updates ungültig – nichts wurde behalten", false, false},
      {"authentication dismissed", [&] {
         offer("1.0.0");
         write(root_ / "pkexec-exit", "126");
       },
       "err Das Update konnte nicht installiert werden.", true, false},
      {"pkexec killed", [&] {
         offer("1.0.0");
         // The log line is written before the script kills itself, so the run still counts as a
         // call although it ends by a signal and without an exit status.
         tool("pkexec", "echo \"$*\" >> '" + (root_ / "pkexec.log").string() + "'; kill -9 $$");
       },
       "err Das Update konnte nicht installiert werden.", true, false},
      {"pkexec removed", [&] {
         offer("1.0.0");
         fs::remove(root_ / "bin/pkexec");
         // Without the old entries a pkexec installed on the machine cannot be found in place of
         // the removed one.
         set_path((root_ / "bin").string());
       },
       "err No such file or directory (os error 2)", false, true},
  };
  for (const auto& c : cases) {
    // Cleared per row, so the call count and the staging check speak for this row alone.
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

TEST_F(NativeUpdate, AnUnreachableHostIsTheChecksText) {
  // Port 1 refuses connections.
  register_module("https://127.0.0.1:1/update.json");
  // The check is the first step of update(), so its text comes back and nothing is downloaded. The
  // comparison stops at the fixed start of the message.
  EXPECT_TRUE(update().starts_with("err Anfrage fehlgeschlagen"));
}

}  // namespace
}  // namespace qdx::shell
