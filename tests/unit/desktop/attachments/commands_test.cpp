/*
 * Drives the open, save and reveal attachment commands through their command rows against a fake
 * app, and checks the answer, the files on disk and what the desktop was asked to do. SetUp gives
 * each test its own folder tree, points XDG_CACHE_HOME into it and installs handlers that record
 * opened paths, revealed paths and dialogs. A test sets dialog_answer_ or open_fails_ before a
 * call to steer those handlers and reads the records after it. The helpers behind the commands,
 * such as pruning, path comparison and file replacement, are also tested directly.
 */
#include "desktop/attachments/commands.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "desktop/attachments/saved_files.h"
#include "tests/support/fake_app.h"
#include "tests/unit/desktop/row_call.h"

namespace qdx::desktop::attachments {
namespace {

namespace fs = std::filesystem;

struct Reply {
  std::string kind;  // ok, err
  std::string text;  // JSON text, or the failure text
};

// A file that can't be opened reads as an empty string, so comparing with "" would not tell a
// missing file from an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders. The remove_all that follows clears what a crashed run may have left under
    // the same name.
    root_ = fs::temp_directory_path() / ("qdx-att-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "saved");
    const char* old = std::getenv("XDG_CACHE_HOME");
    // Copied before setenv, which may invalidate the pointer getenv gave. The empty optional keeps
    // "was unset" apart from "was set to nothing", so TearDown can restore either.
    old_cache_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    app_->state().manage<SavedFiles>();
    // The path is recorded before the failure is decided, so a test can check what the opener was
    // given even when opening fails.
    app_->fake_desktop.on_open_path = [this](const std::string& p) -> Result<Unit, std::string> {
      std::lock_guard lock(mu_);
      opened_.push_back(p);
      if (open_fails_) return err(std::string("Öffnen fehlgeschlagen: kaputt"));
      return Unit{};
    };
    app_->fake_desktop.on_reveal_item_in_dir = [this](const std::string& p) -> Result<Unit, std::string> {
      std::lock_guard lock(mu_);
      revealed_.push_back(p);
      return Unit{};
    };
    app_->fake_desktop.on_save_dialog = [this](std::shared_ptr<shell::Window> parent, shell::FileDialogOptions o,
                                               shell::FileDialogDone done) {
      {
        std::lock_guard lock(mu_);
        dialogs_.push_back(o);
        parents_.push_back(parent);
      }
      // Without a prepared answer the callback is dropped uncalled when the handler returns, which
      // is the case behind "channel closed". The lock is released before done runs, so whatever
      // done triggers may enter a recording handler without a deadlock.
      if (dialog_answer_) done(*dialog_answer_);
    };
  }
  void TearDown() override {
    old_cache_ ? ::setenv("XDG_CACHE_HOME", old_cache_->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root_);
  }

  // Where the commands put opened copies below XDG_CACHE_HOME. SetUp does not create it, so a test
  // may find it missing until a command has run.
  fs::path attachments() const { return root_ / "cache" / "quendarimox.app" / "quendarimox-anhaenge"; }

  Reply call(const std::string& name, std::variant<Json, Bytes> payload, const std::string& file_name = "",
             bool with_window = true) {
    auto a = test::call_rows(command_rows(), app_, name, std::move(payload), file_name, with_window);
    // No answer at all becomes the kind "none", which matches neither "ok" nor "err", so the test
    // fails on its comparison instead of reading an empty optional.
    if (!a) return {"none", ""};
    if (a->kind == shell::Answer::Kind::Err)
      return {"err", a->value.is_string() ? a->value.get<std::string>() : a->json_text()};
    // Successful text stays JSON, so an answered path still has its quotes and must be parsed; a
    // failure that is a JSON string was already unwrapped above.
    return {"ok", a->json_text()};
  }
  Reply open(const std::string& name, std::variant<Json, Bytes> body) {
    return call("open_attachment", std::move(body), name);
  }
  Reply save(const std::string& name, std::variant<Json, Bytes> body) {
    return call("save_attachment", std::move(body), name);
  }
  Reply reveal(const std::string& path) { return call("reveal_attachment", Json{{"path", path}}); }

  fs::path root_;
  std::optional<std::string> old_cache_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  // Guards the recording vectors inside the handlers. The tests read them without it, which relies
  // on the command having answered first.
  std::mutex mu_;
  std::vector<std::string> opened_, revealed_;
  std::vector<shell::FileDialogOptions> dialogs_;
  std::vector<std::shared_ptr<shell::Window>> parents_;
  std::optional<shell::FileDialogResult> dialog_answer_;
  bool open_fails_ = false;
};

TEST_F(AttachmentCommands, OpenRefusesBlockedTypesBeforeReadingAnything) {
  // The names cover upper case, a percent-encoded right-to-left mark that makes "gpj.exe" display
  // as "exe.jpg", and a trailing dot and blank behind the extension. The body is invalid on
  // purpose: were it read first, the answer would be about the body and not "blocked".
  for (const char* name : {"setup.exe", "run.SH", "%E2%80%AEgpj.exe", "a.desktop. "}) {
    Reply r = open(name, Json("not a body"));
    EXPECT_EQ(r.kind, "err") << name;
    EXPECT_EQ(r.text, "blocked") << name;
  }
    std::error_code ec;
  EXPECT_TRUE(!fs::exists(attachments()) || fs::is_empty(attachments(), ec));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AttachmentCommands, OpenWritesEachCopyIntoItsOwnFolderAndOpensIt) {
  Reply a = open("report%20Q3.pdf", Bytes{'%', 'P', 'D', 'F'});
  // The same name a second time, with the body as a JSON array of byte values: 104 and 105 are
  // "hi".
  Reply b = open("report%20Q3.pdf", Json::array({104, 105}));
  ASSERT_EQ(a.kind, "ok") << a.text;
  ASSERT_EQ(b.kind, "ok") << b.text;
  fs::path pa = Json::parse(a.text).get<std::string>(), pb = Json::parse(b.text).get<std::string>();
  EXPECT_NE(pa, pb);
  for (const fs::path& p : {pa, pb}) {
    EXPECT_EQ(p.filename(), "report Q3.pdf");
    EXPECT_EQ(p.parent_path().parent_path(), attachments());
    // A hexadecimal number without a leading zero, a dash, then exactly eight hexadecimal digits.
    EXPECT_TRUE(std::regex_match(p.parent_path().filename().string(), std::regex("[1-9a-f][0-9a-f]*-[0-9a-f]{8}")))
        << p;
  }
  EXPECT_EQ(read(pa), "%PDF");
  EXPECT_EQ(read(pb), "hi");
  EXPECT_EQ(opened_, (std::vector<std::string>{pa.string(), pb.string()}));
}

TEST_F(AttachmentCommands, OpenAnswersBodyAndOpenerFailures) {
  // 256 is one above the largest byte value, so the array is no body and the opener must not be
  // reached.
  Reply bad = open("a.pdf", Json::array({256}));
  EXPECT_EQ(bad.kind, "err");
  EXPECT_NE(bad.text.find("invalid"), std::string::npos) << bad.text;
  EXPECT_TRUE(opened_.empty());
  open_fails_ = true;
  // An empty name falls back to "Anhang", and the opener's own failure text is passed on
  // unchanged.
  Reply r = open("", Bytes{'x'});
  EXPECT_EQ(r.kind, "err");
  EXPECT_EQ(r.text, "Öffnen fehlgeschlagen: kaputt");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(fs::path(opened_[0]).filename(), "Anhang");
}

TEST_F(AttachmentCommands, OpenHandsTheOpenerThePathBytes) {
  // The cache folder's name is no UTF-8: the opener must get the real
  // bytes; only the answer text is made readable.
  fs::path odd = root_ / "c\xFF";
  fs::create_directories(odd);
  ::setenv("XDG_CACHE_HOME", odd.c_str(), 1);
  Reply r = open("a.txt", Bytes{'x'});
  ASSERT_EQ(r.kind, "ok") << r.text;
  ASSERT_EQ(opened_.size(), 1u);
  // rfind with position 0 can only match at the start, so this checks that the path begins with
  // the raw folder bytes.
  EXPECT_EQ(opened_[0].rfind(odd.string(), 0), 0u) << opened_[0];
  EXPECT_EQ(read(opened_[0]), "x");
  std::string answered = Json::parse(r.text).get<std::string>();
  // The byte FF can't stand in JSON text, so the answer carries U+FFFD in its place, which is EF
  // BF BD in UTF-8.
  EXPECT_NE(answered.find("c\xEF\xBF\xBD/"), std::string::npos) << answered;
}

void set_mtime(const fs::path& p, std::chrono::seconds from_now) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec += from_now.count();
  // times[1] is the modification time, the only one moved. Not following links ages the link
  // itself; otherwise the folder it points to would be aged instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(AttachmentCommands, OpenPrunesOnlyCopyFoldersOlderThanADay) {
  fs::create_directories(attachments() / "old" / "inner");
  std::ofstream(attachments() / "old" / "inner" / "f") << "x";
  fs::create_directories(attachments() / "recent");
  fs::create_directories(attachments() / "future");
  std::ofstream(attachments() / "plain") << "x";
  fs::create_symlink(root_ / "saved", attachments() / "link");
  // Ages are set after the contents are made, because adding an entry to a folder renews its
  // modification time.
  set_mtime(attachments() / "old", -std::chrono::hours(25));
  set_mtime(attachments() / "recent", -std::chrono::hours(23));
  set_mtime(attachments() / "future", std::chrono::hours(48));
  set_mtime(attachments() / "plain", -std::chrono::hours(25));
  set_mtime(attachments() / "link", -std::chrono::hours(25));
  // Opening any attachment triggers the pruning, and an empty body is still a valid copy. Of the
  // entries aged 25 hours only the real folder goes, with all it holds; the plain file and the
  // link stay.
  ASSERT_EQ(open("a.txt", Bytes{}).kind, "ok");
  EXPECT_FALSE(fs::exists(attachments() / "old"));
  // symlink_status looks at the link itself, so the check does not depend on its target.
  for (const char* kept : {"recent", "future", "plain", "link"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(attachments() / kept))) << kept;
  EXPECT_TRUE(fs::exists(root_ / "saved"));
}

TEST_F(AttachmentCommands, PruneAgeBoundaryIsExactlyOneDay) {
  const __int128 ns = 1'000'000'000;
  fs::path dir = root_ / "p";
  fs::create_directories(dir / "edge");
  fs::create_directories(dir / "past");
  struct stat st;
  ASSERT_EQ(::stat((dir / "edge").c_str(), &st), 0);
  // Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2,000,000,005. The 128-bit
  // type leaves no room for overflow.
  __int128 edge = __int128(st.st_mtim.tv_sec) * ns + st.st_mtim.tv_nsec;
  set_mtime(dir / "past", -std::chrono::seconds(10));
  // The current time is an argument, so the test can hit the limit exactly. "edge" is then 86,400
  // s old and stays, while "past", about ten seconds older, goes; one nanosecond more removes
  // "edge" too.
  prune_attachment_copies(dir, edge + 86'400 * ns);
  EXPECT_TRUE(fs::exists(dir / "edge"));
  EXPECT_FALSE(fs::exists(dir / "past"));
  prune_attachment_copies(dir, edge + 86'400 * ns + 1);
  EXPECT_FALSE(fs::exists(dir / "edge"));
}

TEST_F(AttachmentCommands, SaveWritesRecordsAndRevealsOnlySavedPaths) {
  fs::path target = root_ / "saved" / "a.pdf";
  dialog_answer_ = shell::FileDialogResult(std::vector<std::string>{target.string()});
  // Saving takes a type that opening refuses. The given name is only the dialog's suggestion; the
  // file goes to the path the dialog answers.
  Reply r = save("setup.exe", Bytes{'M', 'Z'});
  ASSERT_EQ(r.kind, "ok") << r.text;
  // Ordered, because the answer is compared as text and "path" has to come before "folder".
  OrderedJson expected = OrderedJson::object();
  expected["path"] = target.string();
  expected["folder"] = (root_ / "saved").string();
  EXPECT_EQ(r.text, expected.dump());
  EXPECT_EQ(read(target), "MZ");
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].file_name, "setup.exe");
  ASSERT_NE(parents_[0], nullptr);

  // The doubled slash still matches the recorded path, and the file manager is handed the
  // canonical form, not the caller's spelling.
  std::string doubled = (root_ / "saved").string() + "//a.pdf";
  EXPECT_EQ(reveal(doubled).kind, "ok");
  EXPECT_EQ(revealed_, (std::vector<std::string>{fs::canonical(target).string()}));
  Reply other = reveal((root_ / "saved" / "b.pdf").string());
  EXPECT_EQ(other.text, "Pfad nicht erlaubt");

  // The path stays recorded after its file is gone, so reveal gets past the permission check and
  // fails with the system's error instead.
  fs::remove(target);
  Reply gone = reveal(target.string());
  EXPECT_EQ(gone.kind, "err");
  EXPECT_EQ(gone.text, "No such file or directory (os error 2)");
}

TEST_F(AttachmentCommands, SaveCancelledOrFailedRecordsNothing) {
  // An empty list of paths is a cancelled dialog, which is a success with null and not an error.
  dialog_answer_ = shell::FileDialogResult(std::vector<std::string>{});
  Reply r = save("a.pdf", Bytes{'x'});
  EXPECT_EQ(r.kind, "ok");
  EXPECT_EQ(r.text, "null");
  dialog_answer_ = shell::FileDialogResult(qdx::err(std::string("Keine lokale Datei")));
  EXPECT_EQ(save("a.pdf", Bytes{'x'}).text, "Keine lokale Datei");
  fs::path missing = root_ / "nowhere" / "a.pdf";
  dialog_answer_ = shell::FileDialogResult(std::vector<std::string>{missing.string()});
  Reply failed = save("a.pdf", Bytes{'x'});
  EXPECT_EQ(failed.kind, "err");
  EXPECT_EQ(failed.text, "No such file or directory (os error 2)");
  // Had the failed save been recorded, this would answer "No such file or directory" as in the
  // test above.
  EXPECT_EQ(reveal(missing.string()).text, "Pfad nicht erlaubt");
  // A dialog that drops its callback still gets the call answered.
  dialog_answer_.reset();
  EXPECT_EQ(save("a.pdf", Bytes{'x'}).text, "channel closed");
  // The body is read before any dialog is shown.
  std::size_t shown = dialogs_.size();
  EXPECT_EQ(save("a.pdf", Json("x")).kind, "err");
  EXPECT_EQ(dialogs_.size(), shown);
}

TEST(SaveAnswer, PathThenFolder) {
  // A file directly under the root has the folder "/", a bare name has an empty one, and a byte
  // that is no UTF-8 is replaced in both fields.
  const std::pair<std::string, std::string> cases[] = {
      {"/a.pdf", R"({"path":"/a.pdf","folder":"/"})"},
      {"/home/u/a.pdf", R"({"path":"/home/u/a.pdf","folder":"/home/u"})"},
      {"a.pdf", R"({"path":"a.pdf","folder":""})"},
      {"/d\xFF/a", "{\"path\":\"/d\xEF\xBF\xBD/a\",\"folder\":\"/d\xEF\xBF\xBD\"}"},
  };
  for (const auto& [path, json] : cases) EXPECT_EQ(save_answer(path).dump(), json) << path;
}

TEST_F(AttachmentCommands, RevealWithoutTheStateIsNotAllowed) {
  // The fresh app never had SavedFiles managed. The missing record is answered like an unknown
  // path.
  app_ = std::make_shared<test::FakeApp>();
  EXPECT_EQ(reveal("/etc/passwd").text, "Pfad nicht erlaubt");
  EXPECT_TRUE(revealed_.empty());
}

TEST(SaveFilters, Table) {
  // The text after the last dot counts, in lower case. Ten characters still pass and eleven don't;
  // a hyphen, a letter outside ASCII or a name whose only dot comes first gives no filter.
  const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {"a.abcdefghij", "abcdefghij"},
      {"a.abcdefghijk", ""}, {"a.x-y", ""},           {".bashrc", ""},
      {"README", ""},        {"a.\xC3\xA4", ""},
  };
  for (const auto& [name, ext] : cases) {
    auto f = save_filters(name);
    if (!*ext) {
      EXPECT_TRUE(f.empty()) << name;
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << name;
    EXPECT_EQ(f[0].name, ext);
    EXPECT_EQ(f[0].extensions, std::vector<std::string>{ext});
  }
}

TEST(SamePath, ComparesComponents) {
  // Repeated and trailing slashes don't matter, but a "." component does, and a path that is
  // merely a text prefix of the other is not the same.
  EXPECT_TRUE(same_path("/home/u/a.pdf", "/home/u//a.pdf"));
  EXPECT_TRUE(same_path("/home/u/a.pdf", "/home/u/a.pdf/"));
  EXPECT_FALSE(same_path("/home/u/a.pdf", "home/u/a.pdf"));
  EXPECT_FALSE(same_path("/home/u/a.pdf", "/home/u/a.pd"));
  EXPECT_FALSE(same_path("/home/u/a.pdf", "/home/u/./a.pdf"));
}

TEST(WriteFileReplacing, AFailedWriteLeavesTheOldFileWhole) {
  fs::path dir = fs::temp_directory_path() / ("qdx-replace-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "keep.txt";
  std::ofstream(file) << "old content";
  ::chmod(file.c_str(), 0640);

  // A file-size limit stands in for a full disk.
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with error 27 instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. It holds for the
  // whole process and is put back before the first check, which might leave the test early.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_file_replacing(file, Bytes(100'000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read(file), "old content");
  // One entry means that the failed attempt left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  ASSERT_TRUE(write_file_replacing(file, Bytes{'n', 'e', 'w'}).ok());
  EXPECT_EQ(read(file), "new");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; replacing the content has to keep the 0640 set above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Through a link the linked file is replaced and the link stays.
  fs::create_symlink(file, dir / "link.txt");
  ASSERT_TRUE(write_file_replacing(dir / "link.txt", Bytes{'l'}).ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read(file), "l");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qdx::desktop::attachments
