/*
 * Checks which policy files are accepted and how their bytes become text, first through the reader
 * and the decoder, then through the command on its real path under /etc. Results are flattened to
 * one line, so tables can compare them and a forked child can send them back. The fixture needs
 * root because it gives files other owners; steps that drop root or change mounts run in such a
 * child.
 */
#include "desktop/policy/policy_file.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/policy/commands.h"

namespace {

namespace fs = std::filesystem;
using qdx::desktop::policy::decode_policy_text;
using qdx::desktop::policy::read_policy_file_at;

const std::string kOwner = "Richtliniendatei muss root gehören und darf nur von root beschreibbar sein";

// "text <t>", "null" or "err <t>": one line to compare in tables.
std::string show(const qdx::Result<std::optional<std::string>, std::string>& r) {
  if (!r) return "err " + r.error();
  return *r ? "text " + **r : "null";
}

// Runs fn in a child process and answers what it printed; the child may
// change its user or its mounts without touching the test process.
std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // A failed expectation inside fn would not reach the parent's result, so fn reports through
    // its return value.
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Reading to the end comes before waitpid: a child whose text exceeds the pipe's capacity would
  // otherwise wait for a reader forever. The end arrives because the parent has closed its own
  // write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owner tests need root";
    dir_ = fs::temp_directory_path() / ("qdx-policy-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when dir_ is still empty and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The mode is set by chmod after creation, because the umask could otherwise take away write
  // bits the tests need.
  fs::path write(const std::string& name, const std::string& bytes, mode_t mode = 0644, uid_t uid = 0) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    if (::chown(p.c_str(), uid, 0) != 0) ADD_FAILURE() << "chown";
    return p;
  }
  fs::path dir_;
};

TEST_F(PolicyFile, OwnerModeTypeAndSize) {
  const std::string json = "{\"a\":1}\n";
  // 0664 lets the group write and 0646 lets others write; either is enough to refuse. 65,536 bytes
  // is the largest size accepted. Mode 0200 works because root passes over the read bits.
  struct Case {
    const char* what;
    fs::path path;
    std::string want;
  } cases[] = {
      {"missing", dir_ / "none.json", "null"},
      {"root 0644", write("ok.json", json), "text " + json},
      {"root 0664", write("g.json", json, 0664), "err " + kOwner},
      {"root 0646", write("o.json", json, 0646), "err " + kOwner},
      {"other owner 0644", write("u.json", json, 0644, 1000), "err " + kOwner},
      {"folder", dir_, "err Richtliniendatei ist keine Datei"},
      {"64 KiB", write("max.json", std::string(65536, 'x')), "text " + std::string(65536, 'x')},
      {"64 KiB + 1", write("big.json", std::string(65537, 'x')),
       "err Richtliniendatei zu groß (höchstens 64 KB)"},
      {"no read bit for root is fine", write("r.json", json, 0200), "text " + json},
  };
  for (const auto& c : cases) EXPECT_EQ(show(read_policy_file_at(c.path)), c.want) << c.what;
}

TEST_F(PolicyFile, LinksAreFollowed) {
  fs::path target = write("t.json", "[]");
  fs::create_symlink(target, dir_ / "link.json");
  EXPECT_EQ(show(read_policy_file_at(dir_ / "link.json")), "text []");
  // The link's own owner does not count, only the target's.
  fs::create_symlink(write("g.json", "[]", 0666), dir_ / "bad.json");
  EXPECT_EQ(show(read_policy_file_at(dir_ / "bad.json")), "err " + kOwner);
  fs::create_symlink(dir_ / "gone", dir_ / "dangling.json");
  EXPECT_EQ(show(read_policy_file_at(dir_ / "dangling.json")), "null");
}

TEST_F(PolicyFile, FifoIsNoFileAndNeverBlocks) {
  // Opening a FIFO for reading normally waits for a writer, and none comes here; a plain blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(show(read_policy_file_at(dir_ / "fifo")), "err Richtliniendatei ist keine Datei");
}

TEST_F(PolicyFile, FolderWithoutSearchPermissionIsAnError) {
  fs::path sub = dir_ / "locked";
  fs::create_directories(sub);
  write("locked/p.json", "{}");
  ::chmod(sub.c_str(), 0700);
  ::chmod(dir_.c_str(), 0755);
  std::string got = in_child([&] {
    // The group goes first: once the user is no longer root, setgid would be refused. The result
    // must differ from "null", or an unreadable policy would pass for a missing one.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
    return show(read_policy_file_at(sub / "p.json"));
  });
  EXPECT_EQ(got, "err Richtliniendatei nicht lesbar: Permission denied (os error 13)");
}

TEST(PolicyText, Decoding) {
  const std::string bad16 = "err Richtliniendatei: ungültiges UTF-16";
  const std::string bad8 = "err Richtliniendatei: ungültiges UTF-8";
  // FF FE selects UTF-16 with the low byte first, so 3D D8 00 DE reads as D83D DE00 and joins to
  // U+1F600. FE FF selects nothing and fails as UTF-8, while a UTF-8 mark stays in the text.
  // Entries with a zero byte state their length, since a plain literal would end there.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "text "},
      {"\xFF\xFE", "text "},
      {"\xFF\xFE" "a", bad16},
      {std::string("\xFF\xFE" "a\0\xE4\0", 6), "text aä"},
      // U+1F600 as a surrogate pair.
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "text \xF0\x9F\x98\x80"},
      {"\xFF\xFE\x3D\xD8", bad16},
      {std::string("\xFF\xFE\x3D\xD8\x41\0", 6), bad16},
      {std::string("\xFF\xFE\x00\xDE", 4), bad16},
      {std::string("\xFE\xFF\0a", 4), bad8},
      {"\xEF\xBB\xBF{}", "text \xEF\xBB\xBF{}"},
      {" {\"x\": \"ü\"}\r\n", "text  {\"x\": \"ü\"}\r\n"},
      {"\xC3", bad8},
  };
  for (const auto& c : cases) {
    auto r = decode_policy_text(c.bytes);
    EXPECT_EQ(r ? "text " + *r : "err " + r.error(), c.want);
  }
}

// The command on the real path, with an overlay over /etc that only a
// private mount namespace sees.
TEST_F(PolicyFile, CommandReadsEtcInPrivateNamespace) {
  fs::create_directories(dir_ / "upper");
  fs::create_directories(dir_ / "work");
  qdx::CommandTable table;
  for (const auto& r : qdx::desktop::policy::command_rows()) table.add(r);
  // The text is returned right after dispatch, so the command has to answer before dispatch
  // returns.
  auto call = [&] {
    std::string out;
    qdx::shell::Invocation inv;
    inv.name = "read_policy_file";
    inv.payload = qdx::shell::Json::object();
    inv.respond = [&](qdx::shell::Answer a) {
      out = (a.kind == qdx::shell::Answer::Kind::Ok ? "ok " : "err ") + a.value.dump();
    };
    table.dispatch(inv);
    return out;
  };
  std::string got = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no namespace");
    // Without this, a shared mount would carry the overlay back to the host's /etc.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("no private mounts");
    std::string opts = "lowerdir=/etc,upperdir=" + (dir_ / "upper").string() + ",workdir=" + (dir_ / "work").string();
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return std::string("no overlay");
    std::string out = call() + "\n";
    fs::create_directories("/etc/quendarimox");
    std::ofstream("/etc/quendarimox/richtlinie.json") << "{\"signatur\":\"Grüße\"}";
    ::chmod("/etc/quendarimox/richtlinie.json", 0644);
    out += call() + "\n";
    ::chmod("/etc/quendarimox/richtlinie.json", 0666);
    return out + call();
  });
  // Setup failures start with "no ", which cannot be mistaken for an answer, as those start with
  // "ok " or "err ".
  if (got.rfind("no ", 0) == 0) FAIL() << got;
  EXPECT_EQ(got, "ok null\nok \"{\\\"signatur\\\":\\\"Grüße\\\"}\"\nerr \"" + kOwner + "\"");
  // The parent still sees the real /etc; the child's file went to the overlay's upper folder.
  EXPECT_FALSE(fs::exists("/etc/quendarimox/richtlinie.json"));
}

}  // namespace
