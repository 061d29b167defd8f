// The speech-model download against the loopback HTTPS peer serving a
// small model and its digest file: answers and progress events of the
// commands, what is on disk after every failure, the size cap, stalls, and
// two calls at once.
#include "desktop/dictation/model_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/https_get.h"
#include "desktop/dictation/commands.h"
#include "support/command_output.h"
#include "support/fake_app.h"
#include "unit/desktop/desktop_env.h"
#include "unit/shell/modules/https_peer.h"

namespace qdx::desktop::dictation {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// The same answer serves a digest that does not match and a digest file without any word in it.
constexpr const char* kBroken = "Sprachmodell beschädigt – bitte erneut versuchen";

// The digest the way checksum tools write it, made by one of them.
std::string sha256sum_line(const fs::path& file) {
  // Changing into the folder first makes the tool print the bare file name after the digest, not
  // the whole path.
  std::string cmd = "cd '" + file.parent_path().string() + "' && sha256sum '" + file.filename().string() + "'";
  return qdx::test::run_command(cmd).out;
}

// Reproducible bytes that differ by seed. The product alone repeats every 256 bytes, so the XOR
// with i >> 9 changes the sequence from one 512-byte block to the next: with seed 1, byte 0 is 1,
// while byte 512 has the low byte 1 again but becomes 1 ^ 1 = 0.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

// Serves site_ through a local HTTPS peer and points the commands at it with
// QDX_DICTATION_MODEL_URL. Tests use call for the commands by name, or direct with download_model
// where they need limits of their own; requests and asked then show what reached the peer, and
// beside_model what stayed on disk.
class ModelDownloadTest : public qdx::test::DesktopEnv {
 protected:
  void SetUp() override {
    DesktopEnv::SetUp();
    site_ = root_ / "site";
    model_ = pattern(300'000, 1);
    put("m.bin", model_);
    peer_ = std::make_unique<qdx::test::HttpsPeer>(site_.string());
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(peer_->ok()) << peer_->why();
    use_url(peer_->url("/file/m.bin"));
  }
  void TearDown() override {
    // The peer goes first, because the base class then deletes the folder it serves from.
    peer_.reset();
    DesktopEnv::TearDown();
  }

  // A file of the site and, unless told otherwise, its digest file.
  void put(const std::string& name, const std::string& bytes, bool with_digest = true) {
    write(site_ / name, bytes);
    // The digest is taken from the file on disk, so the file has to be written before it.
    if (with_digest) write(site_ / (name + ".sha256"), sha256sum_line(site_ / name));
  }
  // Going through set lets TearDown put the variable back.
  void use_url(const std::string& url) { set("QDX_DICTATION_MODEL_URL", url); }
  // Spelled out here rather than asked of the code under test, so a changed location makes the
  // tests fail.
  fs::path model_path() const { return root_ / "data" / "app.quendarimox.desktop" / "whisper" / "ggml-base-q5_1.bin"; }
  // What the model's folder holds beside the model: a temporary file left
  // behind shows here.
  std::vector<std::string> beside_model() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields no entries instead of an
    // exception, so the list is empty before the first download.
    for (const auto& e : fs::directory_iterator(model_path().parent_path(), ec))
      if (e.path() != model_path()) out.push_back(e.path().filename().string());
    return out;
  }

  // "ok <json>" or "err <text>", answered from whichever thread.
  std::string call(const std::string& name, const std::shared_ptr<qdx::test::FakeApp>& app) {
    // Shared with the handler, so an answer that comes after the 30 seconds still finds a living
    // promise.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answered = done->get_future();
    start(name, app, [done](std::string s) { done->set_value(std::move(s)); });
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "unanswered";
    return answered.get();
  }
  static void start(const std::string& name, const std::shared_ptr<qdx::test::FakeApp>& app,
                    std::function<void(std::string)> answered) {
    // Built once, on the first call. Initialisation of a local static is safe across threads,
    // which matters because a second start may come from the thread that emits progress.
    static const CommandTable table = [] {
      CommandTable t;
      for (const CommandRow& r : command_rows()) t.add(r);
      return t;
    }();
    shell::Invocation inv;
    inv.name = name;
    inv.payload = Json::object();
    inv.app = app;
    inv.respond = [answered = std::move(answered)](shell::Answer a) {
      // An error value is taken as a string here, without the fallback to JSON text that
      // DesktopEnv::call has.
      answered(a.kind == shell::Answer::Kind::Ok ? "ok " + a.json_text() : "err " + a.value.get<std::string>());
    };
    table.dispatch(inv);
  }

  // What the peer was asked for since it started.
  std::vector<std::string> requests() {
    auto r = platform::https_get({peer_->url("/requests"), "", {}});
    // A failed query becomes a single odd entry, so the comparison that uses it fails and can show
    // the reason.
    if (!r) return {"requests: " + r.error().text};
    return Json::parse(r->body).get<std::vector<std::string>>();
  }
  std::size_t asked(const std::string& path) {
    auto all = requests();
    // Whole entries are compared, query included: "/file/m.bin" does not count a request for
    // "/file/m.bin.sha256".
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), path));
  }

  // Bypasses the command table and the environment variable, so the caller can change the limits
  // before passing the result to download_model.
  ModelDownload direct(const std::string& path, double scale = 0.005) {
    return {peer_->url(path), model_path(), ModelDownloadLimits::standard(scale)};
  }

  fs::path site_;
  std::string model_;
  std::unique_ptr<qdx::test::HttpsPeer> peer_;
};

TEST(ModelDigest, HexWordsAndAddresses) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string body;
    const char* content_type;
    const char* word;
  };
  // The digest is the first word of the body, in lower case, after decoding by the charset of the
  // content type. In the UTF-16LE row the eight bytes decode to "AB x", which gives "ab"; the
  // explicit length keeps the zero bytes in the string. An unknown charset falls back to UTF-8,
  // where the stray byte FF becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"ABCdef0  ggml-base-q5_1.bin\n", "", "abcdef0"},
      {" \n\tabc\n", "text/plain", "abc"},
      {" \n\t \r\n", "text/plain", ""},
      {"", "", ""},
      {"abc\xC2\xA0rest", "text/plain; charset=utf-8", "abc"},  // NO-BREAK SPACE is white space
      {"abc\xA0rest", "text/plain; charset=ISO-8859-1", "abc"},
      {std::string("A\0B\0 \0x\0", 8), "text/plain; Charset=\"UTF-16LE\"", "ab"},
      {"abc\xFFz def", "text/plain; charset=no-such-charset", "abc\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_digest(c.body, c.content_type), c.word) << c.content_type;
  EXPECT_EQ(digest_url("https://h/p/m.bin"), "https://h/p/m.bin.sha256");
  // The suffix belongs to the path, so it goes before the query and the fragment. Appended at the
  // very end it would leave the path naming the model itself.
  EXPECT_EQ(digest_url("https://h/m.bin?n=1#f"), "https://h/m.bin.sha256?n=1#f");
}

TEST(ModelDigest, TheHostIsTheProductsUnlessALoopbackStandIn) {
  constexpr const char* kReal = "https://quendarimox.app/download/whisper/ggml-base-q5_1.bin";
  // Another host is refused even with https, and the loopback address is refused with plain http;
  // both fall back to the built-in address.
  for (const char* v : {"", "https://example.com/m.bin", "http://127.0.0.1:4443/m.bin"}) {
    ::setenv("QDX_DICTATION_MODEL_URL", v, 1);
    EXPECT_EQ(dictation_model_url(), kReal) << v;
  }
  ::setenv("QDX_DICTATION_MODEL_URL", "https://127.0.0.1:4443/m.bin", 1);
  EXPECT_EQ(dictation_model_url(), "https://127.0.0.1:4443/m.bin");
  ::unsetenv("QDX_DICTATION_MODEL_URL");
  EXPECT_EQ(dictation_model_url(), kReal);
}

TEST_F(ModelDownloadTest, DownloadsVerifiesAndPlacesTheModelWithProgress) {
  auto app = std::make_shared<qdx::test::FakeApp>();
  // The size is a fixed figure: it stays 57 before and after, although the model served here has
  // 300,000 bytes.
  EXPECT_EQ(call("dictation_local_status", app), R"(ok {"supported":true,"ready":false,"sizeMb":57})");
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  EXPECT_EQ(read(model_path()), model_);
  EXPECT_EQ(beside_model(), std::vector<std::string>{});
  EXPECT_EQ(call("dictation_local_status", app), R"(ok {"supported":true,"ready":true,"sizeMb":57})");

  auto events = app->events();
  ASSERT_FALSE(events.empty());
  int last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "");
    EXPECT_EQ(e.name, "dictation-model-progress");
    ASSERT_TRUE(e.payload.is_number_integer()) << e.payload.dump();
    // Starting from 0, this demands a first value of at least 1 and a strict rise after it, so no
    // percentage is sent twice.
    EXPECT_GT(e.payload.get<int>(), last);
    last = e.payload.get<int>();
  }
  EXPECT_EQ(last, 100);

  // Present now: nothing is asked of the host again.
  const auto before = requests().size();
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  // This also relies on the peer leaving the "/requests" query itself out of its list.
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(app->events().size(), events.size());
}

TEST_F(ModelDownloadTest, APresentModelIsNeverFetchedOrChecked) {
  // Nothing can be fetched from this address, as the failure table below shows, so "ok null"
  // proves that no request was needed. The text written as the model matches no digest either.
  use_url("https://127.0.0.1:1/m.bin");
  auto app = std::make_shared<qdx::test::FakeApp>();
  write(model_path(), "kaputt");
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  EXPECT_EQ(read(model_path()), "kaputt");
  // Through a symbolic link too; a folder there is no model.
  fs::rename(model_path(), root_ / "elsewhere.bin");
  fs::create_symlink(root_ / "elsewhere.bin", model_path());
  EXPECT_EQ(call("dictation_local_status", app), R"(ok {"supported":true,"ready":true,"sizeMb":57})");
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  // Removes the link and not its target, which frees the name for the folder.
  fs::remove(model_path());
  fs::create_directory(model_path());
  EXPECT_EQ(call("dictation_local_status", app), R"(ok {"supported":true,"ready":false,"sizeMb":57})");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(ModelDownloadTest, FailuresAnswerTheirTextAndLeaveNoModel) {
  // absent.bin has no digest file, gone.bin a digest file only.
  write(site_ / "gone.bin.sha256", sha256sum_line(site_ / "m.bin"));
  put("bad.bin", pattern(5000, 2), false);
  write(site_ / "bad.bin.sha256", sha256sum_line(site_ / "m.bin"));
  put("blank.bin", pattern(5000, 3), false);
  write(site_ / "blank.bin.sha256", " \n\t ");
  put("upper.bin", pattern(5000, 4), false);
  std::string up = sha256sum_line(site_ / "upper.bin");
  // Raises only the hex letters, by the ASCII distance of 32. The file name in the line changes
  // too, to "uppEr.Bin", which does no harm because only the first word counts.
  std::transform(up.begin(), up.end(), up.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 32) : c; });
  write(site_ / "upper.bin.sha256", up);
  put("wide.bin", pattern(5000, 5), false);
  std::string wide;
  // Each ASCII character followed by a zero byte is its UTF-16LE form. The query of this case
  // names that charset, and digest_url carries the query over to the digest request.
  for (char c : sha256sum_line(site_ / "wide.bin")) wide += std::string{c, '\0'};
  write(site_ / "wide.bin.sha256", wide);

  struct Case {
    std::string url;
    std::string answer;
    std::string model_request;  // asked for or not, as the case says
    bool model_asked;
  };
  // The rows also fix the order of requests: without a digest file the model is not asked for at
  // all, while a digest without a model costs one request for it.
  const std::vector<Case> cases = {
      {peer_->url("/file/absent.bin"), "err Sprachmodell nicht verfügbar (Fehler 404)", "/file/absent.bin", false},
      {peer_->url("/file/gone.bin"), "err Sprachmodell nicht verfügbar (Fehler 404)", "/file/gone.bin", true},
      {"https://127.0.0.1:1/m.bin", "err Server nicht erreichbar", "", false},
      {peer_->url("/file/bad.bin"), std::string("err ") + kBroken, "/file/bad.bin", true},
      {peer_->url("/file/blank.bin"), std::string("err ") + kBroken, "/file/blank.bin", true},
      {peer_->url("/lying/m.bin?n=1000"), "err Laden abgebrochen", "/lying/m.bin?n=1000", true},
      {peer_->url("/file/upper.bin"), "ok null", "/file/upper.bin", true},
      {peer_->url("/file/wide.bin?type=text/plain;charset=utf-16le"), "ok null",
       "/file/wide.bin?type=text/plain;charset=utf-16le", true},
  };
  for (const auto& c : cases) {
    use_url(c.url);
    auto app = std::make_shared<qdx::test::FakeApp>();
    EXPECT_EQ(call("dictation_local_download", app), c.answer) << c.url;
    if (!c.model_request.empty()) {
      // The peer's list grows over the whole loop, so the counts hold because each row has a path
      // of its own.
      EXPECT_EQ(asked(c.model_request), c.model_asked ? 1u : 0u) << c.url;
    }
    EXPECT_EQ(fs::exists(model_path()), c.answer == "ok null") << c.url;
    EXPECT_EQ(beside_model(), std::vector<std::string>{}) << c.url;
    // A model left in place would make the next case answer "ok null" without any download.
    fs::remove(model_path());
  }
}

TEST_F(ModelDownloadTest, AQuietHostEndsTheDownload) {
  struct Case {
    const char* path;
    const char* answer;
  };
  // The text depends on how far the model got: silence before its head counts as an unreachable
  // server, silence after it as a broken download.
  const std::vector<Case> cases = {
      {"/stallhead/x.bin", "Server nicht erreichbar"},  // the digest's head never comes
      {"/stallhead/m.bin", "Server nicht erreichbar"},  // the digest comes, the model's head not
      {"/stall/m.bin", "Laden abgebrochen"},            // the model's body stops
  };
  for (const auto& c : cases) {
    auto r = download_model(direct(c.path), {});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.answer) << c.path;
    EXPECT_FALSE(fs::exists(model_path())) << c.path;
  }
}

// A model of exactly max_model bytes passes and one byte more fails. The chunked rows announce no
// length, so there the cap can only work by counting what arrives.
TEST_F(ModelDownloadTest, TheSizeCapCountsReceivedBytes) {
  put("cap.bin", pattern(5000, 6));
  put("over.bin", pattern(5001, 7));
  struct Case {
    const char* path;
    const char* answer;  // empty: placed
  };
  const std::vector<Case> cases = {
      {"/file/cap.bin?chunked=1", ""},
      {"/file/cap.bin", ""},
      {"/file/over.bin?chunked=1", "Sprachmodell zu groß"},
      {"/file/over.bin", "Sprachmodell zu groß"},
  };
  for (const auto& c : cases) {
    auto d = direct(c.path);
    d.limits.max_model = 5000;
    auto r = download_model(d, {});
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.answer) << c.path;
    // An empty answer marks the rows where the model must be in place.
    EXPECT_EQ(fs::exists(model_path()), !*c.answer) << c.path;
    fs::remove(model_path());
  }
}

TEST_F(ModelDownloadTest, WithoutALengthProgressUsesTheAssumedSize) {
  put("big.bin", pattern(3 << 20, 8));
  struct Case {
    std::size_t assumed;
    int last;
  };
  // 3 MiB against 1 MiB reaches 100 early; against 57 MiB it stays at 5.
  for (const Case c : {Case{1 << 20, 100}, Case{59'768'832, 5}}) {
    auto d = direct("/file/big.bin?chunked=1");
    d.limits.assumed_size = c.assumed;
    std::vector<int> seen;
    ASSERT_TRUE(download_model(d, [&](int p) { seen.push_back(p); }).ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.last);
    EXPECT_GE(seen.front(), 1);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    fs::remove(model_path());
  }
}

TEST_F(ModelDownloadTest, AFailedRenameLeavesNoTemporaryFileAndTheNextCallDownloads) {
  // A file cannot be renamed onto a folder, so the download runs through and fails at its last
  // step with error 21, EISDIR. The entry inside shows that the folder is not emptied to make
  // room.
  fs::create_directories(model_path() / "inhalt");
  auto app = std::make_shared<qdx::test::FakeApp>();
  const std::string answer = call("dictation_local_download", app);
  EXPECT_TRUE(answer.starts_with("err ") && answer.ends_with("(os error 21)")) << answer;
  EXPECT_EQ(beside_model(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(model_path()));
  fs::remove_all(model_path());
  // The failure must not stick: once the folder is gone, the same process downloads normally.
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  EXPECT_EQ(read(model_path()), model_);
  EXPECT_EQ(beside_model(), std::vector<std::string>{});
}

TEST_F(ModelDownloadTest, FolderFailuresAreAnswered) {
  auto app = std::make_shared<qdx::test::FakeApp>();
  // Without both variables there is no data folder. The status still answers, as not ready, and
  // only the download reports the error.
  unset("HOME");
  unset("XDG_DATA_HOME");
  EXPECT_EQ(call("dictation_local_status", app), R"(ok {"supported":true,"ready":false,"sizeMb":57})");
  EXPECT_EQ(call("dictation_local_download", app), "err Kein Datenordner: HOME fehlt");
  set("XDG_DATA_HOME", root_ / "data");
  // A file where a folder is needed gives error 20, ENOTDIR. Only the ends of the answer are
  // compared, since the text between comes from the system.
  write(root_ / "data" / "app.quendarimox.desktop", "eine Datei, kein Ordner");
  const std::string answer = call("dictation_local_download", app);
  EXPECT_TRUE(answer.starts_with("err ") && answer.ends_with("(os error 20)")) << answer;
}

TEST_F(ModelDownloadTest, ASecondCallWaitsForTheFirstAndDownloadsNothing) {
  auto app = std::make_shared<qdx::test::FakeApp>();
  std::promise<std::string> second;
  auto second_answer = second.get_future();
  bool second_waited = false;
  bool started = false;
  // Runs inside the first call's progress event, so the download is surely under way when the
  // second call starts. The flag is set before start so that later events do not launch a third.
  app->on_emit = [&](std::string_view, const Json&) {
    if (started) return;
    started = true;
    start("dictation_local_download", app, [&](std::string s) { second.set_value(std::move(s)); });
    // The first holds the download; the second must not answer meanwhile.
    second_waited = second_answer.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  };
  EXPECT_EQ(call("dictation_local_download", app), "ok null");
  // Checked before get, which would otherwise block without limit if the second call never
  // answered.
  ASSERT_EQ(second_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second_answer.get(), "ok null");
  EXPECT_TRUE(second_waited);
  // One request for each file shows that the second call, once let in, found the model in place.
  EXPECT_EQ(asked("/file/m.bin"), 1u);
  EXPECT_EQ(asked("/file/m.bin.sha256"), 1u);
  EXPECT_EQ(read(model_path()), model_);
}

}  // namespace
}  // namespace qdx::desktop::dictation
