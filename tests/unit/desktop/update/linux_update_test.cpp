/*
 * Checks the installing side of a Linux update, from its helpers (version order, signature
 * decoding, running tools) up to whole runs of run_update_install. For a whole run the fixture
 * replaces the package tools with scripts on PATH that append their calls to one log. A test
 * stages a package with its signature, sets up the scripts, runs the install and then compares
 * exit status, message and log. The log shows how far a run got, so an empty one proves that no
 * scripted tool was started. PATH is shared by the whole process and is restored after each
 * fixture test.
 */
#include "desktop/update/linux_update.h"
#include "support/minisign_cases.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace qdx::desktop::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMismatch = "Signatur passt nicht – Paket wird nicht installiert";
using test::b64;
using test::kMarker;
using test::TestKey;

// A file that does not exist reads as empty text, because the failed stream is at its end at once.
// The checks for an empty call log rely on this.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The text is written and the stream closed before the mode is set, so a mode without write
// permission would work too. By default only the owner may read and write.
void write_text(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read |
                                                                          fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// mkdtemp replaces the six X in the buffer itself, hence the mutable string. It aborts on failure
// because a gtest ASSERT cannot be used in a function that returns a value.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qdx-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

TEST(UpdateVersions, RuleTable) {
  // Parts are compared as numbers, so 10 is above 9, and missing parts count as 0, which makes 1.0
  // equal to 1.0.0. What follows a -, + or ~ is ignored. The twenty-digit part does not fit in 64
  // bits and becomes 0, so that row compares 0.1 with 0.1.
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  } cases[] = {
      {"0.25.10", "0.25.9", std::strong_ordering::greater},
      {"0.26", "0.25.99", std::strong_ordering::greater},
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"0.25.6-2", "0.25.6", std::strong_ordering::equal},
      {"0.25.6+git1", "0.25.6~rc1", std::strong_ordering::equal},
      {"0.25.5", "0.25.6", std::strong_ordering::less},
      {"99999999999999999999.1", "0.1", std::strong_ordering::equal},  // too large counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // The epoch before the colon is dropped, not compared.
  EXPECT_EQ(parse_package_version("1:0.25.6"), (std::vector<std::uint64_t>{0, 25, 6}));
  // An empty part and a part that does not start with a digit each become 0 and keep their place.
  EXPECT_EQ(parse_package_version("1..x2"), (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(parse_package_version(""), (std::vector<std::uint64_t>{0}));
}

TEST(UpdateSignature, Base64IsStrictAndTrimmed) {
  // Trimming covers Unicode spaces too, here a no-break space in front and an ideographic space
  // behind.
  EXPECT_EQ(decode_base64_text(" \u00A0QQ==\n\u3000").value(), "A");
  // Refused in turn: missing padding, set bits that the padding should leave zero (R is 17, so its
  // low four bits are 0001), data after padding, a space inside, and a stray letter at the end.
  for (const char* bad : {"QQ", "QR==", "QQ==QQ==", "Q Q==", "QQ=="  "x"}) {
    auto r = decode_base64_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Signatur nicht lesbar: ")) << r.error();
  }
  // This is valid base64, but the decoded bytes are not UTF-8. The error then has no detail after
  // it, unlike the ones above.
  EXPECT_EQ(decode_base64_text("//7/").error(), "Signatur nicht lesbar");  // bytes ff fe ff
}

TEST(UpdateSignature, TheMinisignTable) {
  const auto table = test::minisign_table();
  for (const auto& c : table.cases)
    test::expect_minisign_text(verify_update_signature(table.data, c.sig, c.pub), c.install, c.label);
}

TEST(UpdateSignature, TheToolsOwnSignatures) {
  auto made = test::tool_signatures();
  ASSERT_TRUE(made) << "minisign is not installed (tools/install-deps.sh installs it)";
  for (const auto& [name, text] : made->sigs) {
    auto r = verify_update_signature(made->data, text, made->pub);
    // The error text is read only when the check fails; gtest does not evaluate the streamed part
    // otherwise, so a good result is not asked for its error.
    EXPECT_TRUE(r) << name << ": " << r.error();
    // The same signature must fail for other data, or a verifier that accepts everything would
    // pass this test.
    EXPECT_FALSE(verify_update_signature("deb-Inhalx", text, made->pub)) << name;
  }
}

TEST(UpdateTools, CaptureAndExistence) {
  // Lossy UTF-8, trimmed; a child that fills its error pipe must not hang us.
  EXPECT_EQ(run_capture_stdout("sh", {"-c", "head -c 200000 /dev/zero >&2; printf '  a\\377b\\n'"}),
            "a\xEF\xBF\xBD" "b");
  // Output that was already printed is dropped when the exit status is not zero.
  EXPECT_EQ(run_capture_stdout("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  EXPECT_EQ(run_capture_stdout("qdx-no-such-tool", {}), std::nullopt);
  EXPECT_TRUE(command_exists("sh"));
  EXPECT_FALSE(command_exists("qdx-no-such-tool"));
  // The name has to be treated as one word. Pasted unquoted into a shell line, the part after the
  // semicolon would run and turn the answer into a yes.
  EXPECT_FALSE(command_exists("sh; true"));
  EXPECT_TRUE(run_noninteractive("sh", {"-c", "[ \"$DEBIAN_FRONTEND\" = noninteractive ]"}));
  EXPECT_FALSE(run_noninteractive("sh", {"-c", "exit 1"}));
}

// Each test gets a folder of its own: tools holds the scripts, bin the real sh and cp, staging the
// user's files. The folder work is only named here, so whether it exists after a run tells what
// the updater did.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    tools_ = dir_ / "tools";
    fs::create_directories(tools_);
    fs::create_directories(dir_ / "staging");
    // Copied into a string because setenv below may invalidate the pointer that getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Only the stand-ins and the two programs they use are found, never a
    // real package tool of this machine.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* real : {"/bin/sh", "/bin/cp"}) fs::create_symlink(real, bin / fs::path(real).filename());
    ::setenv("PATH", (tools_.string() + ":" + bin.string()).c_str(), 1);
    // The user id is handed in as a value, so the root path can be tested without being root.
    env_.euid = 0;
    env_.work_dir = dir_ / "work";
    env_.public_key = key_.public_key_b64();
    env_.messages = &messages_;
    pkg_ = dir_ / "staging" / "quendarimox.app.deb";
    // The updater works on its own copy under this fixed name; the tools must be given this path
    // and not the staged one.
    copy_ = env_.work_dir / "update.deb";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Signs exactly the bytes it writes. A signer other than key_ therefore gives a well-formed
  // signature that only fails against the public key in env_.
  void stage(const TestKey& signer, std::string_view data = "deb-Inhalt") {
    write_text(pkg_, data);
    write_text(pkg_.string() + ".sig", b64(signer.sign(data)));
  }
  // The call is logged before the body runs, so a tool that then fails still shows up. The
  // arguments and DEBIAN_FRONTEND are expanded when the script runs, which makes the log show what
  // the updater really passed.
  void tool(const std::string& name, const std::string& body) {
    write_text(tools_ / name,
               "#!/bin/sh\necho \"" + name + " $* DF=$DEBIAN_FRONTEND\" >> '" + log_path() + "'\n" + body + "\n",
               fs::perms::owner_all);
  }
  // Stand-ins for the Debian tools; they print the wanted answers and log
  // every call, so the real tools are never reached.
  void fake_deb_tools(const std::string& name, const std::string& version, const std::string& installed,
                      int apt_rc, int dpkg_rc) {
    // The call is dpkg-deb -f COPY FIELD, which makes the field name the third argument.
    tool("dpkg-deb", "case \"$3\" in Package) echo '" + name + "';; Version) echo '" + version + "';; esac");
    // An empty installed version stands for a package that is not installed: no output and exit
    // status 1.
    tool("dpkg-query", "[ -n '" + installed + "' ] || exit 1\nprintf %s '" + installed + "'");
    // The fourth argument is the package, after install, -y and --no-install-recommends. It is
    // copied out because the work folder is gone once the run ends, and copied before the exit so
    // that a failing apt-get leaves it too.
    tool("apt-get", "cp \"$4\" '" + (dir_ / "installed").string() + "'\nexit " + std::to_string(apt_rc));
    tool("dpkg", "exit " + std::to_string(dpkg_rc));
  }
  std::string log_path() const { return (dir_ / "calls.log").string(); }
  std::string calls() const { return read_text(log_path()); }
  int run(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"/usr/bin/quendarimox", kInstallUpdateSwitch, pkg_.string()};
    return run_update_install(args, env_);
  }
  // Strips the prefix and the final line feed so that tests compare only the wording. No output
  // gives an empty string, which is how a successful run looks.
  std::string message() const {
    std::string m = messages_.str();
    const std::string prefix = "Quendarimox.app-Update: ";
    if (m.empty()) return m;
    EXPECT_TRUE(m.starts_with(prefix) && m.ends_with("\n")) << m;
    return m.substr(prefix.size(), m.size() - prefix.size() - 1);
  }

  fs::path dir_, tools_, pkg_, copy_;
  std::string old_path_;
  TestKey key_;
  UpdateEnv env_;
  std::ostringstream messages_;
};

TEST_F(UpdateInstall, RootTestComesBeforeArguments) {
  env_.euid = 1000;
  // The package argument is missing as well, so two errors are possible; the one about root must
  // win, and no work folder may appear.
  EXPECT_EQ(run({"/usr/bin/quendarimox", kInstallUpdateSwitch}), 1);
  EXPECT_EQ(message(), "nur über pkexec");
  EXPECT_FALSE(fs::exists(env_.work_dir));
}

TEST_F(UpdateInstall, ArgumentTable) {
  const std::string staging = (dir_ / "staging").string();
  // Only the last extension counts, in exact case: paket.deb.gz is a .gz file, and a file called
  // just .deb has no extension at all.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"/usr/bin/quendarimox", kInstallUpdateSwitch}, "kein Paket angegeben"},
      {{"p", kInstallUpdateSwitch, staging + "/paket.DEB"}, "unbekannte Paketart"},
      {{"p", kInstallUpdateSwitch, staging + "/.deb"}, "unbekannte Paketart"},
      {{"p", kInstallUpdateSwitch, staging + "/paket"}, "unbekannte Paketart"},
      {{"p", kInstallUpdateSwitch, staging + "/paket.deb.gz"}, "unbekannte Paketart"},
  };
  for (const auto& c : cases) {
    messages_.str("");
    EXPECT_EQ(run(c.args), 1) << c.args.back();
    EXPECT_EQ(message(), c.want) << c.args.back();
    EXPECT_FALSE(fs::exists(env_.work_dir));
  }
  messages_.str("");
  EXPECT_EQ(run({"p", kInstallUpdateSwitch, "paket\xff.deb"}), 1);  // not UTF-8: ends before any step
  EXPECT_EQ(messages_.str(), "");
}

TEST_F(UpdateInstall, SignatureByAnotherKeyLeavesEmptyWorkFolder) {
  fake_deb_tools("quendarimox-app", "0.26.0", "", 0, 0);
  stage(TestKey());
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(message(), kMismatch);
  // The folder stays behind after a refused signature, but without the copy, and only its owner
  // may enter it.
  ASSERT_TRUE(fs::is_directory(env_.work_dir));
  EXPECT_TRUE(fs::is_empty(env_.work_dir));
  EXPECT_EQ((fs::status(env_.work_dir).permissions() & fs::perms::all), fs::perms::owner_all);
  // No package tool may touch the file before its signature has passed.
  EXPECT_EQ(calls(), "");
}

// Root reads a path that the user named: links, special files and files of
// other users are refused.
TEST_F(UpdateInstall, RefusesFilesTheUserDoesNotOwn) {
  const fs::path target = dir_ / "root-only.deb";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    // Set only in the last case, to a user id that differs from the one that creates the files
    // here.
    std::optional<uid_t> owner;
  } cases[] = {
      {"package is a symlink",
       [&] {
         fs::remove(pkg_);
         write_text(target, "deb-Inhalt");
         fs::create_symlink(target, pkg_);
       },
       std::nullopt},
      {"signature is a symlink",
       [&] {
         const fs::path sig = pkg_.string() + ".sig";
         // The link leads to the genuine signature, so the refusal can only come from the link
         // itself and not from bad content.
         fs::rename(sig, target);
         fs::create_symlink(target, sig);
       },
       std::nullopt},
      {"package is a fifo",
       [&] {
         fs::remove(pkg_);
         // Opening a fifo for reading normally waits for a writer, so an updater that opened it
         // the plain way would hang here instead of failing.
         ASSERT_EQ(::mkfifo(pkg_.c_str(), 0600), 0);
       },
       std::nullopt},
      {"signature not UTF-8", [&] { write_text(pkg_.string() + ".sig", "\xff\xfe"); }, std::nullopt},
      {"owned by someone else", [] {}, ::getuid() + 1},
  };
  fake_deb_tools("quendarimox-app", "0.26.0", "", 0, 0);
  for (const auto& c : cases) {
    // Each case starts without leftovers. A target that still existed would make the rename or
    // link setup depend on the case before, and a link left at pkg_ would make stage write through
    // it, hence the removals at the end of the loop.
    fs::remove(target);
    stage(key_);
    c.prepare();
    env_.owner_uid = c.owner;
    messages_.str("");
    EXPECT_EQ(run(), 1) << c.label;
    EXPECT_EQ(message(), "Paket oder Signatur nicht lesbar") << c.label;
    // is_empty throws if the folder is missing, so this also requires that it was created.
    EXPECT_TRUE(fs::is_empty(env_.work_dir)) << c.label;
    fs::remove(pkg_);
    fs::remove(pkg_.string() + ".sig");
  }
  EXPECT_EQ(calls(), "");
}

// Neither file is read past its cap: a signature text of minisign's size
// with room to spare, a package no larger than the updater downloads.
TEST_F(UpdateInstall, PackageAndSignatureAreReadWithCaps) {
  struct Case {
    const char* label;
    std::size_t sig_size;        // padded with line feeds, which the decoder trims
    std::uintmax_t package_size;  // 0: the signed bytes; else a sparse file of this size
    int status;
  } cases[] = {
      {"signature at its cap", kMaxUpdateSignature, 0, 0},
      {"signature one byte over", kMaxUpdateSignature + 1, 0, 1},
      {"package one byte over", 0, kMaxUpdatePackage + 1, 1},
  };
  for (const auto& c : cases) {
    fake_deb_tools("quendarimox-app", "0.26.0", "0.25.6", 0, 0);
    messages_.str("");
    stage(key_);
    if (c.sig_size) {
      std::string sig = b64(key_.sign("deb-Inhalt"));
      // Guards the unsigned subtraction in the next line, which would wrap to a huge count if the
      // signature were already longer than the wanted size.
      ASSERT_LT(sig.size(), c.sig_size);
      write_text(pkg_.string() + ".sig", sig + std::string(c.sig_size - sig.size(), '\n'));
    }
    // Growing the file leaves a hole, so it takes almost no disk space. The signature no longer
    // matches either, yet the expected message is the one for unreadable files: the size has to be
    // judged first.
    if (c.package_size) fs::resize_file(pkg_, c.package_size);
    EXPECT_EQ(run(), c.status) << c.label << ": " << message();
    if (c.status) {
      EXPECT_EQ(message(), "Paket oder Signatur nicht lesbar") << c.label;
    }
  }
}

TEST_F(UpdateInstall, PackageCheckAndInstallTable) {
  const std::string copy = copy_.string();
  // These are whole lines as the scripts log them, so they check the path of the copy and the
  // noninteractive setting along with the arguments.
  const std::string apt = "apt-get install -y --no-install-recommends " + copy + " DF=noninteractive";
  const std::string dpkg = "dpkg -i " + copy + " DF=noninteractive";
  // In the row that is not newer, 0.25.6-2 loses its suffix and equals the installed 0.25.6, so
  // apt-get must not run. With nothing installed even 0.0.1 goes in. dpkg -i is expected only
  // after apt-get has failed.
  struct Case {
    const char* label;
    std::string name, version, installed;
    int apt_rc, dpkg_rc;
    int status;
    std::string message;
    std::vector<std::string> called, not_called;
  } cases[] = {
      {"foreign package", "x", "0.26.0", "0.25.6", 0, 0, 1, "fremdes Paket „x“", {}, {"dpkg-query", "apt-get"}},
      {"empty name is foreign", "", "0.26.0", "0.25.6", 0, 0, 1, "fremdes Paket „“", {}, {"dpkg-query", "apt-get"}},
      {"empty version is unreadable", "quendarimox-app", "", "", 0, 0, 1, "Paketangaben nicht lesbar", {},
       {"dpkg-query", "apt-get", "dpkg -i"}},
      {"not newer", "quendarimox-app", "0.25.6-2", "0.25.6", 0, 0, 1,
       "Version 0.25.6-2 ist nicht neuer als 0.25.6", {"dpkg-query -W -f=${Version} quendarimox-app"}, {"apt-get"}},
      {"not installed", "quendarimox.app", "0.0.1", "", 0, 0, 0, "",
       {"dpkg-query -W -f=${Version} quendarimox.app", apt}, {"dpkg -i"}},
      {"apt-get fails, dpkg takes over", "quendarimox-app", "0.26.0", "0.25.6", 100, 0, 0, "", {apt, dpkg}, {}},
      {"every tool fails", "quendarimox-app", "0.26.0", "0.25.6", 100, 2, 1, "Installation fehlgeschlagen",
       {apt, dpkg}, {}},
  };
  for (const auto& c : cases) {
    // The scripts append to the log, so calls from the case before would otherwise satisfy or
    // break the checks of this one.
    fs::remove(log_path());
    fs::remove(dir_ / "installed");
    messages_.str("");
    fake_deb_tools(c.name, c.version, c.installed, c.apt_rc, c.dpkg_rc);
    stage(key_);
    EXPECT_EQ(run(), c.status) << c.label;
    EXPECT_EQ(message(), c.message) << c.label;
    // Once the signature has passed, the work folder is removed on success and on failure alike.
    EXPECT_FALSE(fs::exists(env_.work_dir)) << c.label;
    const std::string log = calls();
    EXPECT_NE(log.find("dpkg-deb -f " + copy + " Package"), std::string::npos) << c.label << "\n" << log;
    for (const auto& s : c.called) EXPECT_NE(log.find(s), std::string::npos) << c.label << ": " << s << "\n" << log;
    for (const auto& s : c.not_called) EXPECT_EQ(log.find(s), std::string::npos) << c.label << ": " << s;
    // What the installer got is the verified copy.
    if (!c.called.empty() && c.called.back() == apt) {
      // Only the case that ends with apt-get gets here; the bytes come from the file that the
      // scripted apt-get saved.
      EXPECT_EQ(read_text(dir_ / "installed"), "deb-Inhalt") << c.label;
    }
  }
}

TEST_F(UpdateInstall, RpmTriesZypperFirstWithoutDnf) {
  // The answer to -q is a sentence instead of a version, with exit status 0, and the update must
  // still go ahead. -U fails, so a run that fell through to rpm could not succeed.
  tool("rpm",
       "case \"$1\" in -qp) printf 'quendarimox-app\\n0.26.0\\n';; -q) echo 'package x is not installed';; "
       "-U) exit 1;; esac");
  tool("zypper", "exit 0");
  // The extension selects the rpm tools and also names the copy update.rpm. PATH holds no dnf,
  // which leaves zypper as the first installer found.
  pkg_ = dir_ / "staging" / "quendarimox.app.rpm";
  stage(key_);
  EXPECT_EQ(run(), 0) << message();
  const std::string copy = (env_.work_dir / "update.rpm").string();
  const std::string log = calls();
  EXPECT_NE(log.find("rpm -qp --qf %{NAME}\n%{VERSION} " + copy), std::string::npos) << log;
  EXPECT_NE(log.find("zypper --non-interactive install --allow-unsigned-rpm " + copy), std::string::npos) << log;
  EXPECT_EQ(log.find("rpm -U"), std::string::npos) << log;
}

}  // namespace
}  // namespace qdx::desktop::update

TEST(UpdateTools, LimitKillsTheWholeGroup) {
  const std::string pidfile = ::testing::TempDir() + "qdx-tool-grandchild.pid";
  // The shell puts sleep in the background, notes its process id and waits. If only the shell were
  // killed at the 300 ms limit, sleep would live on.
  EXPECT_EQ(qdx::desktop::update::run_capture_stdout("sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"},
                               std::chrono::milliseconds(300)),
            std::nullopt);
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  // Zero means that the file was missing or empty, so there would be no process to look for.
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie nobody reaped yet; the signal may take a moment.
  auto running = [&] {
    // The first three fields are process id, name and state. For a process that is gone the file
    // cannot be opened, the reads fail and the answer is no.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid_s, comm, state;
    return static_cast<bool>(stat >> pid_s >> comm >> state) && state != "Z";
  };
  // Waits two seconds at most, far less than the 30 of the sleep, so a process that is gone by
  // then was killed and did not simply finish.
  for (int i = 0; i < 200 && running(); ++i) ::usleep(10000);
  EXPECT_FALSE(running());
  std::remove(pidfile.c_str());
}
