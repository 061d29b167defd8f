// The updater against a loopback update host (the HTTPS peer serving a
// folder) with packages signed by the real minisign tool: version checks,
// signature checks before anything is kept, size caps, the hand-over.
#include "shell/modules/updater.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_text.h"

#include "base/base64.h"
#include "shell/desktop_services.h"
#include "support/fake_app.h"
#include "support/minisign_cases.h"
#include "unit/shell/modules/https_peer.h"
#include "unit/shell/modules/module_call.h"

namespace fs = std::filesystem;
using qdx::test::call;
using qdx::test::error_text;
using qdx::shell::Answer;
using qdx::shell::Json;
using qdx::shell::modules::Updater;

namespace {

using qdx::test::read_text;
// Serves a temporary folder over loopback HTTPS, writes manifests into it and drives check,
// download and install, either on an Updater or through the module's commands. The fixture creates
// two key pairs and signs the package with one. settings() puts a shell script in the installer's
// place that copies what it was handed, so the tests can compare the copies, the events and the
// staging folder. Through the module, the id from check names the update in the later calls. The
// tests without the fixture pass signatures straight to verify_minisign or read the settings under
// a changed environment, which they restore.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// True for exit status 0 alone, so a missing program and a failed command both give false. The
// command's output is discarded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends the test here with a clear message, before the key and signing steps that need the
    // tool.
    ASSERT_TRUE(sh("command -v minisign")) << "minisign is not installed (tools/install-deps.sh installs it)";
    char tmpl[] = "/tmp/qdx-updater-XXXXXX";
    dir = ::mkdtemp(tmpl);
    site = dir / "site";
    fs::create_directories(site);
    // "k" is the key the settings name. "other" makes signatures that are well formed but come
    // from a key the updater does not know.
    ASSERT_TRUE(make_key("k", "eins"));
    ASSERT_TRUE(make_key("other", "zwei"));
    package = std::string("paket-inhalt\n") + std::string(300000, 'x');
    write_text(site / "pkg.deb", package);
    ASSERT_TRUE(sign("k", site / "pkg.deb"));
    // minisign writes its signature beside the file with .minisig added. The manifest carries that
    // whole text in base64.
    signature = qdx::base64_encode(read_text(site / "pkg.deb.minisig"));
    peer = std::make_unique<qdx::test::HttpsPeer>(site.string());
    ASSERT_TRUE(peer->ok()) << peer->why();
  }
  void TearDown() override {
    peer.reset();
    std::error_code ec;
    // gtest runs TearDown even when SetUp stopped early, and dir is still empty if that happened
    // at the first assertion.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // -W creates the secret key without a password, so neither this call nor a later signing waits
  // for input.
  bool make_key(const std::string& name, const std::string& comment) {
    return sh("minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".key")).string() +
              " -c " + comment);
  }
  // -l selects the older signature format and -t sets the trusted comment that is signed along
  // with it.
  bool sign(const std::string& key, const fs::path& file, bool legacy = false) {
    return sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key + ".key")).string() + " -m " +
              file.string() + " -t vertrauenswuerdig");
  }
  // The base64 covers the complete .pub file including its comment line, not just the key line.
  std::string pubkey(const std::string& name = "k") { return qdx::base64_encode(read_text(dir / (name + ".pub"))); }
  // An empty sig stands for the signature of pkg.deb, also when another file is named. That is how
  // the tampered package is offered with a genuine signature.
  void manifest(const std::string& version, const std::string& file = "pkg.deb", const std::string& sig = "") {
    Json m = {{"version", version},
              {"notes", "Neu"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"linux-x86_64-deb", {{"url", peer->url("/file/" + file)}, {"signature", sig.empty() ? signature : sig}}}}}};
    write_text(site / "update.json", m.dump());
  }
  // install_exit is the script's exit status. The copies are made before it, so a run that reports
  // failure still shows what was staged.
  qdx::shell::modules::UpdaterSettings settings(int install_exit = 0) {
    qdx::shell::modules::UpdaterSettings s;
    s.endpoints = {peer->url("/file/update.json")};
    s.pubkey = pubkey();
    s.current_version = "0.25.6";
    s.staging_dir = dir / "cache" / "update";
    // With "sh -c" the argument after the script becomes $0, which the closing "sh" fills. Without
    // it the package path would land in $0 and leave $1 empty.
    s.install_program = "/bin/sh";
    // The package path comes last: "$1" of the script.
    s.install_args = {"-c",
                      "p=\"$1\"; cp \"$p\" \"" + dir.string() + "/installed\" && cp \"$p.sig\" \"" + dir.string() +
                          "/installed.sig\"; exit " + std::to_string(install_exit),
                      "sh"};
    s.limits = qdx::shell::modules::UpdaterLimits::standard(1.0);
    return s;
  }

  fs::path dir, site;
  std::string package, signature;
  std::unique_ptr<qdx::test::HttpsPeer> peer;
};

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  struct Case {
    const char* version;
    int offered;  // 1 offered, 0 none, -1 an error
  };
  // Compared with 0.25.6 number by number: 0.9.99 is older because 9 is less than 25. A
  // pre-release ranks below its own release, so 0.25.6-rc.1 is older while 0.25.7-beta.1 is newer.
  // Build text after "+" does not count, and a leading v is accepted.
  const std::vector<Case> cases = {
      {"0.25.7", 1}, {"0.26.0", 1},        {"v1.0.0", 1},  {"0.25.6", 0},       {"0.25.5", 0},
      {"0.9.99", 0}, {"0.25.7-beta.1", 1}, {"0.25.6-rc.1", 0}, {"0.25.6+build7", 0}, {"banana", -1},
  };
  // One Updater serves the whole table, so check() has to fetch the rewritten manifest on each
  // call.
  Updater u(settings());
  for (const auto& c : cases) {
    manifest(c.version);
    auto r = u.check();
    if (c.offered < 0) {
      EXPECT_FALSE(r.ok()) << c.version;
      continue;
    }
    // A successful check without a value means that nothing newer exists. A version that cannot be
    // read is an error instead.
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.offered == 1) << c.version;
    if (*r) {
      // The version is reported as the manifest spells it, so v1.0.0 keeps its v.
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->signature, signature);
      EXPECT_EQ((*r)->notes, "Neu");
    }
  }
}

TEST_F(UpdaterTest, CheckDownloadAndInstallThroughTheModule) {
  manifest("0.26.0");
  auto app = std::make_shared<qdx::test::FakeApp>();
  auto h = qdx::shell::modules::make_updater_module(settings());
  Answer offer = call(h, "check", Json::object(), {}, app);
  ASSERT_EQ(offer.kind, Answer::Kind::Ok) << offer.value.dump();
  EXPECT_EQ(offer.value["version"], "0.26.0");
  EXPECT_EQ(offer.value["currentVersion"], "0.25.6");
  // The id from the check's answer ties this call to the offered update.
  Answer done = call(h, "download_and_install", {{"id", offer.value["id"]}}, {}, app);
  ASSERT_EQ(done.kind, Answer::Kind::Ok) << done.value.dump();
  EXPECT_EQ(read_text(dir / "installed"), package);
  // The signature file holds the manifest's text byte for byte.
  EXPECT_EQ(read_text(dir / "installed.sig"), signature);
  // The staging folder itself goes after an install, not just the two files in it.
  EXPECT_FALSE(fs::exists(dir / "cache" / "update"));
  auto events = app->events();
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload["event"], "Started");
  EXPECT_EQ(events.back().payload["event"], "Finished");
  // Ends up with the last Progress value. It is a running total, so it has to equal the package
  // size.
  std::size_t received = 0;
  for (const auto& e : events)
    if (e.payload["event"] == "Progress") received = e.payload["received"].get<std::size_t>();
  EXPECT_EQ(received, package.size());
  // The native self-update reaches the same module.
  auto native = qdx::shell::check_for_update();
  // The first half says whether the check worked, the second whether it found an update.
  ASSERT_TRUE(native.ok() && *native) << (native.ok() ? "" : native.error());
  EXPECT_EQ((*native)->version, "0.26.0");
  auto bytes = qdx::shell::download_update(**native);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, package);
  (*native)->signature = qdx::base64_encode(read_text(dir / "other.pub"));
  // The signature travels in the update passed in, and here it was replaced by the text of a
  // public key. The package on the host is still the right one, so the refusal comes from the
  // signature.
  EXPECT_FALSE(qdx::shell::download_update(**native).ok());
  // The update is gone once installed.
  EXPECT_TRUE(error_text(call(h, "install", {{"id", offer.value["id"]}}, {}, app)).starts_with("Unbekanntes Update"));
}

TEST_F(UpdaterTest, NothingIsKeptOfAPackageThatFailsItsChecks) {
  write_text(site / "tampered.deb", package + "!");
  write_text(site / "foreign.deb", package);
  // The same bytes as the real package with a valid signature from the second key, so the key is
  // the sole difference.
  ASSERT_TRUE(sign("other", site / "foreign.deb"));
  std::string foreign_sig = qdx::base64_encode(read_text(site / "foreign.deb.minisig"));
  struct Case {
    const char* name;
    std::string file, sig;
    std::size_t cap;
    const char* error_start;
  };
  // A cap of 0 keeps the standard limit. The 1000 is well below the package's 300013 bytes, so
  // that row fails on size although its signature is right.
  const std::vector<Case> cases = {
      {"tampered bytes", "tampered.deb", "", 0, "Signatur des Updates ungültig"},
      {"another key", "foreign.deb", foreign_sig, 0, "Update mit einem fremden Schlüssel"},
      {"signature not base64", "pkg.deb", "%%%", 0, "Signatur des Updates ungültig"},
      {"larger than the cap", "pkg.deb", "", 1000, "Antwort größer als erlaubt"},
      {"missing package", "fehlt.deb", "", 0, "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    manifest("0.26.0", c.file, c.sig);
    auto s = settings();
    if (c.cap) s.limits.max_package = c.cap;
    // App and module are new for each row, so no update from the row before can be installed.
    auto app = std::make_shared<qdx::test::FakeApp>();
    auto h = qdx::shell::modules::make_updater_module(s);
    Answer offer = call(h, "check", Json::object(), {}, app);
    ASSERT_EQ(offer.kind, Answer::Kind::Ok) << c.name;
    Answer got = call(h, "download", {{"id", offer.value["id"]}}, {}, app);
    EXPECT_TRUE(error_text(got).starts_with(c.error_start)) << c.name << ": " << got.value.dump();
    // The id is known from the check, but the failed download left nothing behind. Install
    // therefore asks for a download first instead of calling the update unknown.
    EXPECT_EQ(error_text(call(h, "install", {{"id", offer.value["id"]}}, {}, app)),
              "Kein geprüftes Update: erst herunterladen")
        << c.name;
    EXPECT_FALSE(fs::exists(dir / "installed")) << c.name;
    // The staging folder was not even created: a package has to pass its checks before anything is
    // written there.
    EXPECT_FALSE(fs::exists(dir / "cache" / "update")) << c.name;
  }
}

TEST_F(UpdaterTest, AFailedHandOverIsReportedAndTheStagingFolderGoes) {
  manifest("0.26.0");
  // A folder left by an earlier attempt, which install has to clear before it stages the new
  // package.
  fs::create_directories(dir / "cache" / "update");
  write_text(dir / "cache" / "update" / "alt", "von früher");
  // The script copies both files and then ends with 1, so staging succeeds and the hand-over
  // fails.
  Updater u(settings(1));
  auto offer = u.check();
  ASSERT_TRUE(offer.ok() && *offer);
  auto bytes = u.download(**offer);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto r = u.install(**offer, *bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Das Update konnte nicht installiert werden.");
  EXPECT_EQ(read_text(dir / "installed"), package);  // the leftover was cleared first, the new one staged
  EXPECT_FALSE(fs::exists(dir / "cache" / "update"));
  // Bytes that do not match the signature are never staged.
  fs::remove(dir / "installed");
  // install checks the signature again on the bytes it is given, even though the download has done
  // so. The copy was removed just before, so its absence shows that the script did not run.
  EXPECT_FALSE(u.install(**offer, *bytes + "x").ok());
  EXPECT_FALSE(fs::exists(dir / "installed"));
}

TEST_F(UpdaterTest, LegacySignaturesVerifyToo) {
  // The signed text is given to verify_minisign as a literal below, so it has to match the file
  // byte for byte, without a line end.
  write_text(dir / "legacy.bin", "alt signiert");
  ASSERT_TRUE(sign("k", dir / "legacy.bin", true));
  std::string sig = qdx::base64_encode(read_text(dir / "legacy.bin.minisig"));
  EXPECT_TRUE(qdx::shell::modules::verify_minisign("alt signiert", sig, pubkey()).ok());
  EXPECT_FALSE(qdx::shell::modules::verify_minisign("alt signiert!", sig, pubkey()).ok());
  // A key that cannot be read comes back as a failed result like a wrong signature does.
  EXPECT_FALSE(qdx::shell::modules::verify_minisign("alt signiert", sig, "kein Schlüssel").ok());
}

TEST(UpdaterSignature, TheMinisignTable) {
  const auto table = qdx::test::minisign_table();
  // The rows sign the same data and differ in signature and key. The updater field holds the
  // outcome expected from this verifier.
  for (const auto& c : table.cases)
    qdx::test::expect_minisign_text(qdx::shell::modules::verify_minisign(table.data, c.sig, c.pub), c.updater,
                                    c.label);
}

TEST(UpdaterSignature, TheToolsOwnSignatures) {
  auto made = qdx::test::tool_signatures();
  ASSERT_TRUE(made) << "minisign is not installed (tools/install-deps.sh installs it)";
  for (const auto& [name, text] : made->sigs) {
    auto r = qdx::shell::modules::verify_minisign(made->data, text, made->pub);
    EXPECT_TRUE(r) << name << ": " << r.error();
    // The same signature over other text has to fail, which shows that the data is checked and not
    // merely the signature's form.
    EXPECT_FALSE(qdx::shell::modules::verify_minisign("deb-Inhalx", text, made->pub)) << name;
  }
}

TEST(UpdaterSettings, TheTestEndpointIsLoopbackOnlyAndTheKeyStaysTheProgramsOwn) {
  auto ctx = qdx::config::generated_context(nullptr);
  struct Case {
    const char* override_url;
    bool taken;
  };
  // The refused rows differ in one point each from an accepted form: a host that is not loopback,
  // plain http, and a user name before the host.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:4443/update.json", true},
      {"https://localhost:4443/update.json", true},
      {"https://example.com/update.json", false},
      {"http://127.0.0.1:4443/update.json", false},
      {"https://user@127.0.0.1/update.json", false},
  };
  for (const auto& c : cases) {
    ::setenv("QDX_UPDATER_ENDPOINT", c.override_url, 1);
    auto s = qdx::shell::modules::UpdaterSettings::from_config(ctx.config);
    // Guards the index below. An override replaces the configured endpoint and is not added to it.
    ASSERT_EQ(s.endpoints.size(), 1u);
    // Compares two truth values, so the row also fails when a URL that should be refused is taken.
    EXPECT_EQ(s.endpoints[0] == c.override_url, c.taken) << c.override_url;
    // The key comes from the configuration whether or not the endpoint was overridden, so a test
    // host still has to offer packages signed for that key.
    EXPECT_EQ(s.pubkey, ctx.config.plugins["updater"]["pubkey"].get<std::string>());
    EXPECT_EQ(s.current_version, "0.25.6");
  }
  ::unsetenv("QDX_UPDATER_ENDPOINT");
}

TEST(UpdaterSettings, StagingIsUpdateInTheShellsCacheFolder) {
  auto ctx = qdx::config::generated_context(nullptr);
  const char* old = std::getenv("XDG_CACHE_HOME");
  // The text is copied before setenv, after which the pointer may no longer be valid. From then on
  // old serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", "/var/tmp/qdx-cache", 1);
  EXPECT_EQ(qdx::shell::modules::UpdaterSettings::from_config(ctx.config).staging_dir,
            "/var/tmp/qdx-cache/app.quendarimox.desktop/update");
  // Only an absolute XDG_CACHE_HOME counts; else .cache in the home folder.
  for (const char* value : {"relativ/cache", ""}) {
    ::setenv("XDG_CACHE_HOME", value, 1);
    auto s = qdx::shell::modules::UpdaterSettings::from_config(ctx.config);
    EXPECT_TRUE(s.staging_dir.is_absolute()) << value;
    EXPECT_TRUE(s.staging_dir.string().ends_with("/.cache/app.quendarimox.desktop/update")) << value;
    // Falling back to the home folder is a normal result and reports no error.
    EXPECT_EQ(s.staging_error, "") << value;
  }
  // Removes the variable if it was unset before, since an empty value would not be the same state.
  old ? ::setenv("XDG_CACHE_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
