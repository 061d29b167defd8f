/*
 * Drives the commands for dragging files out and copying them through their command table, with a
 * fake desktop in place of the real one. A file body is staged in the cache folder and answered
 * with an id; drag_start turns such ids back into file URIs and hands them to the fake, whose
 * outcome becomes the answer. Copying stages and offers the URI in one call. The fixture points
 * XDG_CACHE_HOME at a temporary folder, and the fake's hooks record what they were given for the
 * tests to check.
 */
#include "desktop/drag_out/commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "desktop/files/cache_dir.h"
#include "desktop/drag_out/drag_out.h"
#include "tests/unit/desktop/row_call.h"

namespace qdx::desktop::drag_out {
namespace {

namespace fs = std::filesystem;

// An answer reduced to what the tests compare; for "err" the value holds the message, and "none"
// means that the call gave no answer.
struct Reply {
  std::string kind;  // ok, err, none
  Json value;
};

class DragOutCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a string that it may
    // change.
    std::string t = (fs::temp_directory_path() / "qdx-dragcmd-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_cache_ = old;
    set_cache(root_ / "cache");
    app_->fake_desktop.on_offer_clipboard_file = [this](const std::string& uri) {
      std::lock_guard lock(mu_);
      offered_.push_back(uri);
      return clipboard_ok_;
    };
    // Records the drag and reports its end at once, before the hook returns. The inner block
    // releases mu_ first, so done does not run with the lock held.
    app_->fake_desktop.on_start_file_drag = [this](shell::Window& w, std::vector<std::string> uris,
                                                   const Bytes& icon, shell::DragDone done) {
      {
        std::lock_guard lock(mu_);
        drag_window_ = w.label();
        drag_uris_ = uris;
        drag_icon_ = icon;
      }
      // The first report must win: with drag_outcome_ set to Cancelled the answer has to be
      // "cancel", although Dropped follows.
      done(drag_outcome_);
      done(shell::DragOutcome::Dropped);  // a second report is dropped
    };
  }
  void TearDown() override {
    // An empty old_cache_ means that the variable was not set before, so it is removed rather than
    // set to some value.
    old_cache_ ? ::setenv("XDG_CACHE_HOME", old_cache_->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root_);
  }
  // Changes cache_ and the environment together; staging() is worked out from cache_ and would
  // otherwise name a folder that the commands do not use.
  void set_cache(const fs::path& p) {
    cache_ = p;
    ::setenv("XDG_CACHE_HOME", p.c_str(), 1);
  }
  fs::path staging() const { return cache_ / "quendarimox.app" / "quendarimox-ziehen"; }

  // Commands with arguments take Json, those with a file body take Bytes along with a
  // percent-encoded file name. Any answer that is not an error counts as "ok".
  Reply call(const std::string& name, std::variant<Json, Bytes> payload, const std::string& file_name = "") {
    auto a = test::call_rows(command_rows(), app_, name, std::move(payload), file_name);
    if (!a) return {"none", nullptr};
    return {a->kind == shell::Answer::Kind::Err ? "err" : "ok", a->value};
  }
  // A failure is recorded but does not stop the test; the caller then gets an empty id.
  std::string stage(const std::string& name, const std::string& text = "x") {
    Reply r = call("drag_stage", Bytes(text.begin(), text.end()), name);
    EXPECT_EQ(r.kind, "ok") << r.value;
    return r.value.is_string() ? r.value.get<std::string>() : "";
  }

  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  fs::path root_, cache_;
  std::optional<std::string> old_cache_;
  // Held by the hooks while they write the recorded values below.
  std::mutex mu_;
  bool clipboard_ok_ = true;
  Result<shell::DragOutcome, std::string> drag_outcome_ = shell::DragOutcome::Dropped;
  std::vector<std::string> offered_, drag_uris_;
  std::string drag_window_;
  Bytes drag_icon_;
};

TEST_F(DragOutCommands, StageAnswersTheIdAndPrunesDayOldEntries) {
  fs::create_directories(staging());
  auto now = std::chrono::system_clock::now();
  // Makes an entry whose name carries its age as hex nanoseconds since the epoch. The folder
  // itself is brand new, so only the name can make it count as old: 25 hours are 90,000 seconds,
  // past the 86,400 of a day.
  auto stamp = [&](std::chrono::seconds age) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx-00000000", static_cast<unsigned long long>(ns));
    fs::create_directories(staging() / hex);
    return staging() / hex;
  };
  fs::path recent = stamp(std::chrono::minutes(11)), old = stamp(std::chrono::hours(25));

  std::string id = stage("Bericht%20M%C3%A4rz.pdf", "%PDF");
  EXPECT_TRUE(fs::is_regular_file(staging() / id / "Bericht März.pdf"));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_FALSE(fs::exists(old));

  Reply blocked = call("drag_stage", Bytes{'x'}, "tool.sh");
  EXPECT_EQ(blocked.value, "blocked");
  Reply bad_body = call("drag_stage", Json{{"a", 1}}, "a.pdf");
  EXPECT_EQ(bad_body.kind, "err");
  // The recent entry and the new one are left; neither refused call has added a folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 2);
}

TEST_F(DragOutCommands, StartChecksTheIdsAndAnswersTheOutcome) {
  EXPECT_EQ(call("drag_start", Json{{"ids", Json::array()}}).value, "Anzahl ungültig");
  std::vector<std::string> ids;
  // One more than the 20 that are accepted. Dropping the last id below leaves a0.pdf to a19.pdf,
  // so ids[3] belongs to a3.pdf.
  for (int i = 0; i < 21; ++i) ids.push_back(stage("a" + std::to_string(i) + ".pdf"));
  EXPECT_EQ(call("drag_start", Json{{"ids", ids}}).value, "Anzahl ungültig");
  // Still empty, so the refused calls never reached the desktop.
  EXPECT_TRUE(drag_uris_.empty());

  ids.pop_back();
  Reply r = call("drag_start", Json{{"ids", ids}, {"preview", nullptr}});
  EXPECT_EQ(r.kind, "ok");
  EXPECT_EQ(r.value, "dropped");
  ASSERT_EQ(drag_uris_.size(), 20u);
  // The path is compared unencoded, which holds only while the temporary folder's name has no
  // characters that a URI must escape.
  EXPECT_EQ(drag_uris_[3], "file://" + (staging() / ids[3] / "a3.pdf").string());
  EXPECT_EQ(drag_window_, "main");
  auto builtin = builtin_drag_image();
  EXPECT_EQ(drag_icon_, Bytes(builtin.begin(), builtin.end()));

  // The signature and three more bytes are enough to be taken as the preview; the picture is not
  // decoded.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  drag_outcome_ = shell::DragOutcome::Cancelled;
  EXPECT_EQ(call("drag_start", Json{{"ids", {ids[0]}}, {"preview", png}}).value, "cancel");
  EXPECT_EQ(drag_icon_, png);

  drag_outcome_ = err(std::string("Ziehen konnte nicht beginnen"));
  r = call("drag_start", Json{{"ids", {ids[0]}}});
  EXPECT_EQ(r.kind, "err");
  EXPECT_EQ(r.value, "Ziehen konnte nicht beginnen");

  // The first bad id decides.
  EXPECT_EQ(call("drag_start", Json{{"ids", {ids[0], "../x", "1-1"}}}).value, "Kennung ungültig");
  // "1-1" has the form of an id but names nothing staged, so the system's error comes first here,
  // while "../x" already fails on its form.
  EXPECT_EQ(call("drag_start", Json{{"ids", {ids[0], "1-1", "../x"}}}).value,
            "No such file or directory (os error 2)");
}

TEST_F(DragOutCommands, CopyOffersTheUriOfTheStagedFile) {
  Reply r = call("copy_attachment_file", Bytes{'x'}, "Bericht%20M%C3%A4rz.pdf");
  EXPECT_EQ(r.kind, "ok") << r.value;
  EXPECT_EQ(r.value, nullptr);
  ASSERT_EQ(offered_.size(), 1u);
  EXPECT_TRUE(offered_[0].starts_with("file://" + staging().string() + "/"));
  // The name was decoded for the file on disk and is encoded again for the URI.
  EXPECT_TRUE(offered_[0].ends_with("/Bericht%20M%C3%A4rz.pdf")) << offered_[0];

  EXPECT_EQ(call("copy_attachment_file", Bytes{'x'}, "setup.exe").value, "blocked");
  EXPECT_EQ(offered_.size(), 1u);

  // Refused: the staged file stays for the prune.
  clipboard_ok_ = false;
  r = call("copy_attachment_file", Bytes{'x'}, "b.pdf");
  EXPECT_EQ(r.kind, "err");
  EXPECT_EQ(r.value, "Zwischenablage nicht verfügbar");
  // The two PDF files; setup.exe was turned away before anything was staged.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 2);
}

TEST_F(DragOutCommands, UriOfACacheFolderThatIsNoUtf8NamesTheFile) {
  set_cache(root_ / "j\xf6rg");
  ASSERT_EQ(call("copy_attachment_file", Bytes{'x'}, "a.pdf").kind, "ok");
  ASSERT_EQ(offered_.size(), 1u);
  EXPECT_NE(offered_[0].find("/j%F6rg/quendarimox.app/quendarimox-ziehen/"), std::string::npos) << offered_[0];
  // These three bytes are U+FFFD in UTF-8, the mark that a lossy text conversion would leave in
  // place of the byte F6.
  EXPECT_EQ(offered_[0].find("%EF%BF%BD"), std::string::npos);
}

}  // namespace
}  // namespace qdx::desktop::drag_out
