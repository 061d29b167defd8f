/*
 * Runs the open, read and done commands through their command rows and compares the answers as
 * text, "ok " plus JSON or "err " plus a message. The fixture moves the cache folder into the
 * test's own root and replaces the desktop's opener with one that records paths. The command tests
 * open a file first, since that creates the stamp folder and yields the path that read and done
 * take. The helpers beneath the commands are also tested directly.
 */
#include "desktop/local_edit/commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/sys_error.h"
#include "desktop/files/cache_dir.h"
#include "desktop/local_edit/local_edit.h"
#include "support/fake_app.h"
#include "unit/desktop/desktop_env.h"

namespace qdx::desktop::local_edit {
namespace {

namespace fs = std::filesystem;

class LocalEdit : public test::DesktopEnv {
 protected:
  void SetUp() override {
    DesktopEnv::SetUp();
    set("XDG_CACHE_HOME", root_ / "cache");
    // The path is recorded before the failure is decided, so a test of a failed opening can still
    // find the file. open_fails_ is read at call time and may be set after SetUp.
    app_->fake_desktop.on_open_path = [this](const std::string& p) -> Result<Unit, std::string> {
      opened_.push_back(p);
      if (open_fails_) return err(std::string("Öffnen fehlgeschlagen: kaputt"));
      return Unit{};
    };
  }

  fs::path edit_root() const { return root_ / "cache" / "quendarimox.app" / "quendarimox-bearbeiten"; }
  std::string run(const std::string& name, Json args) { return call(command_rows(), name, std::move(args), app_); }
  // The path of a successful opening, or the failure.
  std::string open(const std::string& name, Json bytes) {
    std::string r = run("local_edit_open", {{"name", name}, {"bytes", std::move(bytes)}});
    // Cutting the three characters of "ok " leaves a JSON string, which parsing unquotes. A
    // failure keeps its "err " prefix, so a test can compare it whole.
    return r.starts_with("ok ") ? Json::parse(r.substr(3)).get<std::string>() : r;
  }
  // Hides the base class's read, which returns a file's content; tests that want that one write
  // DesktopEnv::read.
  std::string read(const fs::path& p, bool with_bytes) {
    return run("local_edit_read", {{"path", p.string()}, {"withBytes", with_bytes}});
  }
  std::string done(const fs::path& p) { return run("local_edit_done", {{"path", p.string()}}); }

  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  std::vector<std::string> opened_;
  bool open_fails_ = false;
};

void set_mtime(const fs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(CleanEditName, Table) {
  const std::string long_name(200, 'x');
  std::string umlauts;
  // Adds the two bytes of U+00E4 per round, 400 in all. The expected 300 bytes are 150 characters,
  // so the limit counts characters and splits none. The cut may also take the extension, as the
  // long .pdf name shows.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  const std::pair<std::string, std::string> cases[] = {
      {"  Bericht: Q3/4.docx", "Bericht_ Q3_4.docx"},
      {"   ", "Dokument"},
      {"", "Dokument"},
      {"..notes.txt", "..notes.txt"},
      {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      // Control characters are replaced before the ends are trimmed.
      {" x\t", "x_"},
      {"\xC2\x85x", "_x"},                      // U+0085 is a control character first
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},       // ideographic space, em space
      {"a.pdf.", "a.pdf."},
      {long_name + ".pdf", long_name.substr(0, 150)},
      {umlauts, umlauts.substr(0, 300)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_edit_name(in), out) << in;
}

// Fractions are cut, not rounded: 1 s and 999,999,999 ns give 1999. Times before 1970 give 0, even
// -1 s plus 999 ms, just 1 ms short of the epoch.
TEST(ModifiedMs, Table) {
  const std::pair<struct timespec, std::uint64_t> cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 500'400'000}, 1'700'000'000'500},
      {{-1, 999'000'000}, 0},
      {{-86'400, 0}, 0},
  };
  for (const auto& [t, ms] : cases) EXPECT_EQ(modified_ms(t), ms) << t.tv_sec << "." << t.tv_nsec;
}

TEST_F(LocalEdit, OpenWritesIntoAFreshStampFolderAndOpensIt) {
  std::string a = open("  Bericht: Q3/4.docx", Json::array({104, 105}));
  std::string b = open("  Bericht: Q3/4.docx", Json::array());
  ASSERT_TRUE(fs::path(a).is_absolute()) << a;
  ASSERT_TRUE(fs::path(b).is_absolute()) << b;
  EXPECT_NE(a, b);
  for (const fs::path p : {a, b}) {
    EXPECT_EQ(p.filename(), "Bericht_ Q3_4.docx");
    // Going up two levels drops the file name and the stamp folder. The stamp is lowercase hex
    // without a leading zero.
    EXPECT_EQ(p.parent_path().parent_path(), edit_root());
    EXPECT_TRUE(std::regex_match(p.parent_path().filename().string(), std::regex("[1-9a-f][0-9a-f]*"))) << p;
  }
  EXPECT_EQ(DesktopEnv::read(a), "hi");
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(fs::file_size(b), 0u);
  EXPECT_EQ(opened_, (std::vector<std::string>{a, b}));
}

TEST_F(LocalEdit, OpenRefusesBlockedTypesAndBadBytesBeforeWriting) {
  // The extension counts whatever its case, and a trailing dot and blank do not hide it, as in
  // "x.desktop. ".
  for (const char* name : {"setup.exe", "tool.SH", "x.desktop. ", "a.pdf.exe"})
    EXPECT_EQ(open(name, Json::array({1})), "err blocked") << name;
  EXPECT_NE(open("a.pdf", Json::array({256})).find("invalid"), std::string::npos);
  EXPECT_NE(open("a.pdf", Json("hi")).find("invalid"), std::string::npos);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(edit_root()) || fs::is_empty(edit_root(), ec));
  EXPECT_TRUE(opened_.empty());
  // Only the last extension counts, as for attachments.
  EXPECT_TRUE(fs::exists(open("a.exe.pdf", Json::array())));
}

TEST_F(LocalEdit, OpenAnswersTheOpenersFailureAndLeavesTheFile) {
  open_fails_ = true;
  EXPECT_EQ(open("a.txt", Json::array({120})), "err Öffnen fehlgeschlagen: kaputt");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(DesktopEnv::read(opened_[0]), "x");
}

TEST_F(LocalEdit, OpenHandsTheOpenerThePathBytes) {
  // 0xFF cannot occur in UTF-8. The opener must get the raw byte to find the file, while the JSON
  // answer carries U+FFFD (EF BF BD) in its place.
  fs::path odd = root_ / "c\xFF";
  set("XDG_CACHE_HOME", odd);
  std::string r = open("a.txt", Json::array({120}));
  ASSERT_EQ(opened_.size(), 1u) << r;
  EXPECT_EQ(opened_[0].rfind(odd.string(), 0), 0u) << opened_[0];
  EXPECT_EQ(DesktopEnv::read(opened_[0]), "x");
  EXPECT_NE(r.find("c\xEF\xBF\xBD/"), std::string::npos) << r;
}

TEST_F(LocalEdit, EditFolderTakesTheNextStampWhenOneIsTaken) {
  fs::create_directories(edit_root() / "ff");
  std::ofstream(edit_root() / "ff" / "keep.txt") << "earlier";
  // 0xff is taken, so the folder becomes 0xff + 1 = 0x100, written "100".
  auto dir = make_edit_folder(edit_root(), 0xff);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, edit_root() / "100");
  EXPECT_EQ(DesktopEnv::read(edit_root() / "ff" / "keep.txt"), "earlier");
  // A regular file in the path is no taken stamp: a higher number would not help, so the system's
  // error comes back.
  std::ofstream(root_ / "home" / "file") << "not a folder";
  auto blocked = make_edit_folder(root_ / "home" / "file" / "x", 1);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST_F(LocalEdit, ReadAnswersBytesOnRequestAndTheModificationTime) {
  fs::path p = open("notiz.txt", Json::array({104, 105}));
  // 123,456,789 ns count as 123 ms, hence the ending 123 below. Without withBytes the key stays
  // and its array is empty.
  set_mtime(p, 1'700'000'000, 123'456'789);
  EXPECT_EQ(read(p, false), R"(ok {"bytes":[],"modified":1700000000123})");
  EXPECT_EQ(read(p, true), R"(ok {"bytes":[104,105],"modified":1700000000123})");
  // The editing program saves: new content, a later time.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string("\0\xFF\x09", 3);
  set_mtime(p, 1'700'000'060, 0);
  EXPECT_EQ(read(p, true), R"(ok {"bytes":[0,255,9],"modified":1700000060000})");
  set_mtime(p, -10, 0);
  EXPECT_EQ(read(p, false), R"(ok {"bytes":[],"modified":0})");
  // An empty file.
  std::ofstream(p, std::ios::trunc).close();
  set_mtime(p, 1, 0);
  EXPECT_EQ(read(p, true), R"(ok {"bytes":[],"modified":1000})");
}

TEST_F(LocalEdit, ReadRefusesPathsOutsideTheEditFolder) {
  fs::path p = open("notiz.txt", Json::array({1}));
  fs::path drag = root_ / "cache" / "quendarimox.app" / "quendarimox-ziehen" / "1-1" / "a.txt";
  write(drag, "x");
  // The link lies inside the edit folder but leads out, and the last path below leaves through
  // "..": what counts is where a path ends, not how it is spelled.
  fs::create_symlink("/etc/passwd", p.parent_path() / "link.txt");
  for (const fs::path& bad : {drag, fs::path("/etc/passwd"), p.parent_path() / "link.txt",
                              edit_root() / ".." / "quendarimox-ziehen" / "1-1" / "a.txt"})
    EXPECT_EQ(read(bad, true), "err Pfad nicht erlaubt") << bad;
  fs::remove(p);
  EXPECT_EQ(read(p, false), "err No such file or directory (os error 2)");
}

TEST_F(LocalEdit, ResolveEditPath) {
  // The expected paths must be canonical because resolve_edit_path answers with links resolved.
  // fs::canonical throws on a missing path, so the folder has to exist once app_cache_dir returns.
  fs::path folder = fs::canonical(files::app_cache_dir(files::kLocalEditDir));
  fs::create_directory(folder / "1");
  std::ofstream(folder / "1" / "brief.txt") << "x";
  std::ofstream(root_ / "outside.txt") << "x";
  fs::create_symlink(root_ / "outside.txt", folder / "1" / "link.txt");
  // This name starts with the whole path of the edit folder, so comparing bare text prefixes would
  // let it through; the match must end at a path component.
  fs::path sibling = folder.string() + "2";
  fs::create_directory(sibling);
  std::ofstream(sibling / "x") << "x";

  auto r = resolve_edit_path(folder.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, folder);
  r = resolve_edit_path((folder / "1" / ".." / "1" / "brief.txt").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, folder / "1" / "brief.txt");

  for (fs::path bad : {folder / "1" / "link.txt", root_ / "outside.txt", sibling / "x", folder / ".."}) {
    r = resolve_edit_path(bad.string());
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Pfad nicht erlaubt") << bad;
  }
  r = resolve_edit_path((folder / "fehlt.txt").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), system_error_text(ENOENT));
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

TEST_F(LocalEdit, ReadAnswersALargeFileWhole) {
  // Beyond what a JSON request could carry (64 MiB as numbers is about
  // 16 MiB of bytes): the answer still holds every byte.
  const std::size_t size = 20u << 20;
  fs::path p = open("gross.bin", Json::array());
  {
    std::string data(size, '\0');
    // The pattern varies so that lost or shifted bytes show: at i = 16, 2096 >> 3 is 262, stored
    // as its low byte 6.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string r = read(p, true);
  const std::string head = "ok {\"bytes\":[";
  ASSERT_EQ(r.rfind(head, 0), 0u) << r.substr(0, 100);
  std::size_t at = head.size(), count = 0;
  bool same = true;
  // Reads the numbers by hand, which spares building a JSON value for each of the 20,971,520
  // bytes.
  while (at < r.size() && r[at] != ']') {
    unsigned v = 0;
    while (r[at] >= '0' && r[at] <= '9') v = v * 10 + unsigned(r[at++] - '0');
    same = same && v == static_cast<unsigned char>((count * 131) >> 3);
    ++count;
    if (r[at] == ',') ++at;
  }
  EXPECT_EQ(count, size);
  EXPECT_TRUE(same);
  EXPECT_EQ(r.substr(at, 12), "],\"modified\"");
}

TEST_F(LocalEdit, DoneRemovesOnlyTheFilesOwnFolder) {
  fs::path a = open("a.txt", Json::array({1}));
  fs::path b = open("b.txt", Json::array({1}));
  EXPECT_EQ(done(a), "ok null");
  EXPECT_FALSE(fs::exists(a.parent_path()));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(done(a), "ok null");
  // The local-edit folder and an edit folder itself are not files of an edit.
  EXPECT_EQ(done(edit_root()), "ok null");
  // The parent of this path is the edit root, so removing the parent, as for a file, would take
  // b's folder with it.
  EXPECT_EQ(done(b.parent_path()), "ok null");
  EXPECT_TRUE(fs::exists(b));
  // A folder below an edit folder goes, the edit folder stays.
  write(b.parent_path() / "sub" / "c.txt", "x");
  EXPECT_EQ(done(b.parent_path() / "sub" / "c.txt"), "ok null");
  EXPECT_FALSE(fs::exists(b.parent_path() / "sub"));
  EXPECT_TRUE(fs::exists(b));
  // Outside, also through a link, nothing is removed.
  write(root_ / "home" / "own" / "x.txt", "mine");
  fs::create_symlink(root_ / "home" / "own" / "x.txt", b.parent_path() / "link.txt");
  // The link sits in b's folder but resolves outside, so neither folder is touched.
  EXPECT_EQ(done(b.parent_path() / "link.txt"), "ok null");
  EXPECT_EQ(done(root_ / "home" / "own" / "x.txt"), "ok null");
  EXPECT_EQ(DesktopEnv::read(root_ / "home" / "own" / "x.txt"), "mine");
  EXPECT_TRUE(fs::exists(b));
}

}  // namespace
}  // namespace qdx::desktop::local_edit
