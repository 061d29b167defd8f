/*
 * Checks how the arguments of a program start become a request that the user interface can pick
 * up. parse_launch_args sorts them into files, attachments, a mailto and an action,
 * store_launch_request merges the result into the Pending value in the app's managed state,
 * launch_take hands it out as bare names, and launch_read returns bytes by index. Pending has to
 * be managed before the commands run, and launch_read works on the lists of the last take. The
 * grammar cases treat paths as plain text, while the attachment, job and read cases need real
 * files in a temporary folder.
 */
#include "app/launch/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/launch/commands.h"
#include "commands/dispatch.h"
#include "support/fake_app.h"

namespace qdx::app::launch {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

std::vector<std::string> strs(const std::vector<Path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.string());
  return out;
}

// A folder under /tmp (a temporary root) for files the cases name.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qdx-launch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolved once here, because the cases compare attachment paths as text; if /tmp were itself
    // a link, a resolved result would not match an unresolved dir.
    dir = fs::canonical(tmpl);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links to
  // /etc/hostname leave their target alone.
  void TearDown() override { fs::remove_all(dir); }
  // Creates missing parent folders and replaces an existing file. The stream is a temporary that
  // closes at the end of its statement, so the content is on disk before the path is returned.
  fs::path touch(const std::string& rel, std::string content = "x") {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir;
};

// The first argument is the program path and yields nothing. An empty cwd means that no working
// directory is known, and a column left as {} expects an empty list or no value.
TEST(LaunchArgs, GrammarTable) {
  struct Case {
    const char* name;
    Args args;
    std::string cwd;
    std::vector<std::string> files, attach;
    std::optional<std::string> mailto, action;
  };
  // Position matters in several rows. With /b.eml --senden /c.eml the first path is judged as a
  // file to open and only the second becomes an attachment. --mapi takes the next argument as its
  // job path, so in --mapi --senden /a.pdf send mode is not switched on and the PDF is refused. In
  // the escape row %zz, %+5 and %2. stay as they are, since none has two hex digits after the
  // percent sign.
  const std::vector<Case> cases = {
      {"program path alone is empty", {"p"}, "/home/u", {}, {}, {}, {}},
      {"--neu=Termin gives termin", {"p", "--neu=Termin"}, "", {}, {}, {}, "termin"},
      {"--neu= with blanks is trimmed", {"p", "--neu= kontakt "}, "", {}, {}, {}, "kontakt"},
      {"--NEU= is not the option", {"p", "--NEU=mail"}, "", {}, {}, {}, {}},
      {"unknown kind ignored", {"p", "--neu=notiz"}, "", {}, {}, {}, {}},
      {"last --neu wins", {"p", "--neu=mail", "--neu=aufgabe"}, "", {}, {}, {}, "aufgabe"},
      {"--senden attaches any type", {"p", "--senden", "/a.pdf", "/b.txt"}, "", {}, {"/a.pdf", "/b.txt"}, {}, {}},
      {"other types refused without --senden", {"p", "/a.pdf", "/b.txt"}, "", {}, {}, {}, {}},
      {"send mode from its place on", {"p", "/b.eml", "--senden", "/c.eml"}, "", {"/b.eml"}, {"/c.eml"}, {}, {}},
      {"relative joined to cwd", {"p", "x.ics"}, "/home/u", {"/home/u/x.ics"}, {}, {}, {}},
      {"relative stays relative without cwd", {"p", "x.ics"}, "", {"x.ics"}, {}, {}, {}},
      {"file URL with localhost", {"p", "file://localhost/home/u/x.ics"}, "", {"/home/u/x.ics"}, {}, {}, {}},
      {"file URL with other host ignored", {"p", "file://host/home/u/x.ics"}, "", {}, {}, {}, {}},
      {"file://localhost alone ignored", {"p", "file://localhost"}, "", {}, {}, {}, {}},
      {"file URL decoded", {"p", "FILE:///a%20b.eml"}, "", {"/a b.eml"}, {}, {}, {}},
      {"bad escapes stay", {"p", "file:///x%zz%+5%2.eml"}, "", {"/x%zz%+5%2.eml"}, {}, {}, {}},
      {"other scheme ignored", {"p", "https://example.test/x.eml"}, "", {}, {}, {}, {}},
      {"plain name accepted", {"p", "/x.eml"}, "", {"/x.eml"}, {}, {}, {}},
      {"dot file refused", {"p", "/.eml"}, "", {}, {}, {}, {}},
      {"trailing dot refused", {"p", "/x.EML."}, "", {}, {}, {}, {}},
      {"upper-case VCARD accepted", {"p", "/X.VCARD"}, "", {"/X.VCARD"}, {}, {}, {}},
      {"duplicates compared by components", {"p", "/a/b.eml", "/a//b.eml", "/a/./b.eml/"}, "", {"/a/b.eml"}, {}, {}, {}},
      {"options ignored", {"p", "--minimized", "--foo", ""}, "", {}, {}, {}, {}},
      {"plain mailto", {"p", "mailto:a@b.test"}, "", {}, {}, "mailto:a@b.test", {}},
      {"mailto with a control character dropped", {"p", "mailto:a\x01@b"}, "", {}, {}, {}, {}},
      {"mailto attach outside temp roots removed", {"p", "mailto:x?attach=/etc/passwd"}, "", {}, {}, "mailto:x", {}},
      {"--mapi eats --senden", {"p", "--mapi", "--senden", "/a.pdf"}, "", {}, {}, {}, {}},
      {"--mapi last does nothing", {"p", "--mapi"}, "", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh result and all four fields are compared, so a row also proves that an
    // argument did not leak into another field.
    auto r = parse_launch_args(c.args, c.cwd);
    EXPECT_EQ(strs(r.files), c.files) << c.name;
    EXPECT_EQ(strs(r.attach), c.attach) << c.name;
    EXPECT_EQ(r.mailto, c.mailto) << c.name;
    EXPECT_EQ(r.action, c.action) << c.name;
  }
}

TEST(LaunchArgs, TwentyEntriesAtMost) {
  Args args{"p"};
  // The paths run from 0 to 24; the first twenty are kept in order, so the last one is 19 and 20
  // to 24 are dropped.
  for (int i = 0; i < 25; ++i) args.push_back("/m/" + std::to_string(i) + ".eml");
  auto r = parse_launch_args(args, "");
  ASSERT_EQ(r.files.size(), 20u);
  EXPECT_EQ(r.files.back(), "/m/19.eml");
}

TEST(LaunchArgs, MailtoArgumentLimit) {
  // The prefix mailto: has 7 characters, so the whole argument is exactly kMaxMailtoArgument long.
  // The limit is inclusive: one more letter makes the parser drop the mailto entirely, not shorten
  // it.
  std::string at_limit = "mailto:" + std::string(kMaxMailtoArgument - 7, 'a');
  EXPECT_EQ(parse_launch_args({"p", at_limit}, "").mailto, at_limit);
  EXPECT_FALSE(parse_launch_args({"p", at_limit + "a"}, "").mailto);
  // C1 controls count as control characters too.
  EXPECT_FALSE(parse_launch_args({"p", "mailto:a\u0085b"}, "").mailto);
}

TEST(LaunchArgs, WaitOnlyWithoutRequest) {
  EXPECT_FALSE(carries_request({"p"}));
  EXPECT_FALSE(carries_request({"p", "--minimized"}));
  // An unknown option and a file type refused without send mode leave nothing to do, so together
  // they still count as no request.
  EXPECT_FALSE(carries_request({"p", "--unknown", "/x.pdf"}));
  EXPECT_TRUE(carries_request({"p", "mailto:x"}));
  EXPECT_TRUE(carries_request({"p", "--neu=mail"}));
}

TEST_F(Launch, MailtoAttachmentsFromTempRoots) {
  fs::path x = touch("x.pdf");
  fs::path ab = touch("a b.pdf");
  std::string enc = x.string();
  // After a replacement i points at the new percent sign, and %2F holds no slash, so the search
  // moves on and the loop ends.
  for (std::size_t i = 0; (i = enc.find('/', i)) != std::string::npos;) enc.replace(i, 1, "%2F");
  // The attach field leaves the mailto and becomes an attachment, and the empty field between the
  // two ampersands disappears with it. The scheme is matched in any case but handed on as written.
  auto r = parse_launch_args({"p", "MAILTO:x?subject=Hi&attach=" + enc + "&&body=y"}, "");
  EXPECT_EQ(r.mailto, "MAILTO:x?subject=Hi&body=y");
  EXPECT_EQ(strs(r.attach), std::vector<std::string>{x.string()});

  // Quotes stripped, the file URL unwrapped and decoded a second time.
  std::string twice = ab.string();
  // The blank is encoded twice: decoding the mailto field turns %2520 into %20, and decoding the
  // file URL turns that into a blank. A single decode would look for a file that does not exist.
  twice.replace(twice.find(' '), 1, "%2520");
  r = parse_launch_args({"p", "mailto:y?Attachment='file://" + twice + "'"}, "");
  // When the only field is taken out, the question mark goes too.
  EXPECT_EQ(r.mailto, "mailto:y");
  EXPECT_EQ(strs(r.attach), std::vector<std::string>{ab.string()});

  // A link under /tmp that leads out of every temporary root is refused.
  fs::path link = dir / "link.pdf";
  // The link's own path lies under the temporary folder and would pass a check of its text; only
  // resolving it shows the target outside.
  fs::create_symlink("/etc/hostname", link);
  r = parse_launch_args({"p", "mailto:z?attach=" + link.string()}, "");
  EXPECT_TRUE(r.attach.empty());
}

TEST_F(Launch, MapiJob) {
  fs::path job = dir / "Quendarimox-MAPI" / "42" / "auftrag.txt";
  fs::path a = touch("Quendarimox-MAPI/42/a.pdf");
  touch("other/b.pdf");
  // The first line is the mailto, ended by CR LF to show that the CR is not kept. Of the three
  // paths after it only a.pdf is attached: b.pdf lies outside the job folder and the last one is
  // the job file itself.
  touch("Quendarimox-MAPI/42/auftrag.txt", "mailto:x?subject=Z\r\n" + a.string() + "\n" +
                                               (dir / "other/b.pdf").string() + "\n" + job.string() + "\n");
  auto r = parse_launch_args({"p", "--mapi", job.string()}, "");
  EXPECT_EQ(r.mailto, "mailto:x?subject=Z");
  EXPECT_EQ(strs(r.attach), std::vector<std::string>{a.string()});

  // The job folder is given relative to the working directory.
  r = parse_launch_args({"p", "--mapi", "Quendarimox-MAPI/42/auftrag.txt"}, dir);
  EXPECT_EQ(r.mailto, "mailto:x?subject=Z");
}

TEST_F(Launch, MapiJobRules) {
  // Folder and file name are spelled in other cases here than in MapiJob, and the job is still
  // accepted.
  fs::path folder = dir / "quendarimox-mapi" / "7";
  // This also creates the job folder, which must exist before the link can be placed in it.
  fs::path a = touch("quendarimox-mapi/7/a.pdf");
  // A link inside the job folder that points elsewhere is not attached.
  fs::create_symlink("/etc/hostname", folder / "evil.pdf");
  // The first line is no mailto, so the result falls back to a bare mailto:, which is enough
  // because an attachment follows. The empty line is skipped and the blanks around the path are
  // trimmed.
  touch("quendarimox-mapi/7/AUFTRAG.TXT", "not a url\n\n  " + a.string() + "  \n" + (folder / "evil.pdf").string());
  auto r = read_mapi_job(folder / "AUFTRAG.TXT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mailto, "mailto:");
  EXPECT_EQ(strs(r->attach), std::vector<std::string>{a.string()});

  // The content of this job and the next is valid, so the refusal can only come from the folder or
  // file name.
  touch("elsewhere/7/auftrag.txt", "mailto:x");
  EXPECT_FALSE(read_mapi_job(dir / "elsewhere/7/auftrag.txt")) << "outer folder not Quendarimox-MAPI";
  touch("Quendarimox-MAPI/8/job.txt", "mailto:x");
  EXPECT_FALSE(read_mapi_job(dir / "Quendarimox-MAPI/8/job.txt")) << "not auftrag.txt";
  // mailto:x has 8 bytes and the padding kMaxMapiJobFile - 7, which adds up to the limit plus one.
  touch("Quendarimox-MAPI/9/auftrag.txt", "mailto:x" + std::string(kMaxMapiJobFile - 8 + 1, ' '));
  EXPECT_FALSE(read_mapi_job(dir / "Quendarimox-MAPI/9/auftrag.txt")) << "one byte over the limit";
  // Without an attachment there is no fallback to a bare mailto:, so the whole job is refused.
  touch("Quendarimox-MAPI/10/auftrag.txt", "subject only\n");
  EXPECT_FALSE(read_mapi_job(dir / "Quendarimox-MAPI/10/auftrag.txt")) << "neither mailto nor attachment";
}

TEST(LaunchMerge, PendingRequestAcrossStarts) {
  LaunchRequest pending;
  // Merging keeps what a later start does not mention. The second start replaces the mailto and
  // adds no second /b.eml; the third brings only an action, so mailto and files stay.
  merge_launch_request(pending, parse_launch_args({"p", "mailto:one", "/a.eml", "/b.eml"}, ""));
  merge_launch_request(pending, parse_launch_args({"p", "mailto:two", "/b.eml"}, ""));
  EXPECT_EQ(pending.mailto, "mailto:two");
  EXPECT_EQ(strs(pending.files), (std::vector<std::string>{"/a.eml", "/b.eml"}));
  merge_launch_request(pending, parse_launch_args({"p", "--neu=aufgabe"}, ""));
  EXPECT_EQ(pending.action, "aufgabe");
  EXPECT_EQ(pending.mailto, "mailto:two");
  EXPECT_EQ(pending.files.size(), 2u);
}

// Runs one command of the launch rows on the fake app.
qdx::shell::Answer call(test::FakeApp& app, const std::string& name, Json args) {
  static const CommandTable table = [] {
    CommandTable t;
    for (const auto& r : command_rows()) t.add(r);
    return t;
  }();
  qdx::shell::Answer out;
  // The app lives on the caller's stack, so the shared pointer gets a deleter that does nothing.
  // The answer is written into a local variable, which suits only commands that respond before
  // dispatch returns.
  qdx::shell::Invocation inv{name, std::move(args), {}, nullptr, std::shared_ptr<qdx::shell::App>(&app, [](qdx::shell::App*) {}),
                        [&out](qdx::shell::Answer a) { out = std::move(a); }};
  EXPECT_TRUE(table.dispatch(inv));
  return out;
}

TEST_F(Launch, TakeAndRead) {
  test::FakeApp app;
  app.state().manage<Pending>();
  auto empty = call(app, "launch_take", Json::object());
  EXPECT_EQ(empty.json_text(), R"({"mailto":null,"files":[],"attach":[],"action":null})") << "keys in this order";
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}}).value, "Datei nicht übergeben");

  fs::path report = touch("x/Bericht.pdf", "PDF-bytes");
  fs::path mail = touch("m.eml", "mail");
  store_launch_request(app, LaunchRequest{}, true);
  EXPECT_TRUE(app.events().empty()) << "an empty request is dropped";
  // This start and the one with the mailto below are merged while nobody takes them, so a single
  // take returns the parts of both.
  store_launch_request(app, parse_launch_args({"p", mail.string(), "--senden", report.string()}, ""), true);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].target, "main");
  EXPECT_EQ(app.events()[0].name, "launch-args");

  store_launch_request(app, parse_launch_args({"p", "mailto:a@example.test", "--neu=aufgabe"}, ""), false);
  auto taken = call(app, "launch_take", Json::object());
  EXPECT_EQ(taken.json_text(),
            R"({"mailto":"mailto:a@example.test","files":["m.eml"],"attach":["Bericht.pdf"],"action":"aufgabe"})");
  EXPECT_EQ(taken.value["attach"], Json::array({"Bericht.pdf"}));
  auto bytes = [](const char* s) { return qdx::shell::Bytes(s, s + std::strlen(s)); };
  // Read twice on purpose: a read does not use up the entry. A null attach counts like a missing
  // one and selects the files list.
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}, {"attach", true}}).raw, bytes("PDF-bytes"));
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}, {"attach", true}}).raw, bytes("PDF-bytes"));
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}, {"attach", nullptr}}).raw, bytes("mail"));
  EXPECT_EQ(call(app, "launch_read", {{"index", 1}}).value, "Datei nicht übergeben");
  EXPECT_EQ(call(app, "launch_read", {{"index", -1}}).kind, qdx::shell::Answer::Kind::Err);

  // The entry stays in the taken list, so the index is still valid and the failure comes from
  // opening the file. Only the prefix is compared, since the rest is the system's text.
  fs::remove(mail);
  auto gone = call(app, "launch_read", {{"index", 0}});
  EXPECT_EQ(gone.kind, qdx::shell::Answer::Kind::Err);
  EXPECT_EQ(gone.value.get<std::string>().rfind("Datei nicht lesbar: ", 0), 0u) << gone.value;

  // The next take replaces the lists.
  call(app, "launch_take", Json::object());
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}, {"attach", true}}).value, "Datei nicht übergeben");
}

TEST_F(Launch, ReadRefusals) {
  test::FakeApp app;
  app.state().manage<Pending>();
  fs::create_directories(dir / "folder.eml");
  fs::path pdf = touch("a.pdf");
  {
    auto p = app.state().get<Pending>();
    // Filled directly, because parse_launch_args would not put a PDF into files. This shows that
    // launch_read checks the type again by itself; the folder has an allowed ending and fails only
    // for not being a file.
    p->taken_files = {dir / "folder.eml", pdf};
  }
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}}).value, "Datei zu groß oder keine Datei");
  EXPECT_EQ(call(app, "launch_read", {{"index", 1}}).value, "Dateiart nicht erlaubt");

  // No Pending is managed in this app, and the command answers with an error instead of failing.
  test::FakeApp bare;
  EXPECT_EQ(call(bare, "launch_read", {{"index", 0}}).value, "nicht verfügbar");
}

TEST_F(Launch, ReadSizeLimit) {
  test::FakeApp app;
  app.state().manage<Pending>();
  fs::path at = dir / "at.eml", over = dir / "over.eml";
  // resize_file needs an existing file, hence the empty touch first. The limit is inclusive:
  // exactly kMaxReadFile bytes are returned, one more is refused.
  fs::resize_file(touch("at.eml", ""), kMaxReadFile);
  fs::resize_file(touch("over.eml", ""), kMaxReadFile + 1);
  app.state().get<Pending>()->taken_files = {at, over};
  EXPECT_EQ(call(app, "launch_read", {{"index", 0}}).raw.size(), kMaxReadFile);
  EXPECT_EQ(call(app, "launch_read", {{"index", 1}}).value, "Datei zu groß oder keine Datei");
}

}  // namespace
}  // namespace qdx::app::launch
