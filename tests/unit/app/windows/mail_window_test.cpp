/*
 * Tests how the app's secondary windows are opened, placed, recorded and restored, using a fake
 * shell. open_or_focus has WindowApp build a FakeWindow; the test then changes the fake's size,
 * position or flags and fires events, which the handlers registered on it turn into saved geometry
 * and list changes in a WindowStateStore. Restore goes the other way and opens windows from the
 * store's list. The fixture has two stores on one temporary folder: one passed in directly, and
 * one in the app's state for the commands. A test has to check the store it worked through.
 */
#include "app/windows/mail_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "app/tray/flags.h"
#include "app/windows/commands.h"
#include "app/windows/geometry.h"
#include "app/windows/labels.h"
#include "commands/dispatch.h"
#include "support/fake_app.h"

namespace qdx::app::windows {
namespace {
namespace fs = std::filesystem;

// A window that records what was asked of it and answers set geometry.
struct FakeWindow : qdx::shell::Window {
  explicit FakeWindow(std::string l) : label_(std::move(l)) {}
  std::string label() const override { return label_; }
  // Tests compare the order of the entries in calls; hide, set_theme and navigate leave none.
  void show() override { calls.push_back("show"); visible = true; }
  void hide() override { visible = false; }
  void unminimize() override { calls.push_back("unminimize"); }
  void set_focus() override { calls.push_back("focus"); }
  void set_theme(std::optional<qdx::shell::Theme>) override {}
  void navigate(std::string) override {}
  void set_spellcheck(bool, std::vector<std::string>) override {}
  void allow_audio_capture() override { calls.push_back("audio"); }
  // The comma expression assigns first and then returns the empty optional, which stands for no
  // error.
  std::optional<std::string> set_title(std::string t) override { return title = t, std::nullopt; }
  // Tells the handlers that a close was requested but leaves the window registered in the app, so
  // app.fake(label) still finds it afterwards.
  qdx::shell::OpError close() override {
    for (auto& h : handlers) h(GeometryEvent::CloseRequested);
    return std::nullopt;
  }
  qdx::shell::OpError center() override { return calls.push_back("center"), std::nullopt; }
  qdx::shell::OpError maximize() override { return calls.push_back("maximize"), maximized = true, std::nullopt; }
  // Leaves no entry in calls, unlike center; tests look at position, which stays empty until the
  // window is placed.
  qdx::shell::OpError set_position(std::int32_t x, std::int32_t y) override { return position = {x, y}, std::nullopt; }
  std::optional<double> scale_factor() override { return scale; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() override { return size; }
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override { return position; }
  void on_geometry_event(std::function<void(GeometryEvent)> fn) override { handlers.push_back(std::move(fn)); }
  void fire(GeometryEvent e) {
    for (auto& h : handlers) h(e);
  }

  std::string label_;
  std::vector<std::string> calls;
  std::string title;
  bool visible = false, maximized = false, minimized = false;
  // A scale of 1 makes physical and logical sizes equal, so a test must change it to see the
  // conversion.
  std::optional<double> scale = 1;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::vector<std::function<void(GeometryEvent)>> handlers;
};

// Plays the shell: builds FakeWindows, registers them by label and keeps the spec of each
// successful build for comparison.
struct WindowApp : test::FakeApp {
  std::variant<std::shared_ptr<qdx::shell::Window>, std::string> build_window(const qdx::shell::WindowSpec& s) override {
    // Counted before any refusal, so a failed attempt shows here but not in specs.
    ++builds;
    if (fail_build) return std::string("kaputt");
    // A label can be used once, so an open that missed an existing window would get an error, not
    // a second window.
    if (window(s.label)) return std::string("label taken");
    auto w = std::make_shared<FakeWindow>(s.label);
    w->title = s.title;
    w->size = std::pair<std::uint32_t, std::uint32_t>(std::uint32_t(s.width), std::uint32_t(s.height));
    specs.push_back(s);
    // Registered before on_build runs, so the hook already finds the window under its label.
    put_window(s.label, w);
    if (on_build) on_build();
    return w;
  }
  std::vector<qdx::shell::Monitor> monitors() override { return screens; }
  // Null if the label is not registered or its window is not a FakeWindow.
  std::shared_ptr<FakeWindow> fake(const std::string& label) {
    return std::dynamic_pointer_cast<FakeWindow>(window(label));
  }
  int builds = 0;
  bool fail_build = false;
  std::vector<qdx::shell::WindowSpec> specs;
  std::vector<qdx::shell::Monitor> screens{{"", 0, 0, 1920, 1080}};
  std::function<void()> on_build;
};

// Gives each test an empty folder and an app without windows. Both stores write to that folder,
// but each holds its own state in memory.
class MailWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qdx-mwin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    store = std::make_shared<WindowStateStore>([d = dir]() -> std::optional<fs::path> { return d; });
    app.state().manage<WindowStateStore>([d = dir]() -> std::optional<fs::path> { return d; });
    // The flag is global and would survive a test that stopped early; left true, it would keep
    // closed windows in the list.
    tray::main_closing = false;
  }
  void TearDown() override {
    // Writes still under way would put files back into the folder.
    store->flush();
    app.state().get<WindowStateStore>()->flush();
    fs::remove_all(dir);
  }
  // Opens through the fixture's own store. Without a query it makes one from the kind, so
  // open("3", "chat") asks for fenster=chat&id=1. The result is empty on success and otherwise the
  // error text.
  std::optional<std::string> open(const std::string& key, const std::string& kind = "mail",
                                  std::string query = "") {
    if (query.empty()) query = "fenster=" + kind + "&id=1";
    return open_or_focus(app, store, key, query, "Titel", kind, nullptr);
  }
  fs::path dir;
  WindowApp app;
  std::shared_ptr<WindowStateStore> store;
};

// A key has 1 to 16 lower-case hex digits, and the query must name the same kind as the request.
// The row with both an empty key and the kind Mail fixes the order: the kind is reported first.
TEST(WindowChecks, OpenRequestTable) {
  struct Case {
    const char* name;
    std::string key, query, kind;
    std::optional<std::string> error;
  };
  // The prefix has 13 characters, so 4083 letters bring the query to exactly 4096 bytes, the
  // longest one accepted.
  const std::string q4096 = "fenster=mail&" + std::string(4096 - 13, 'a');
  const std::vector<Case> cases = {
      {"16 hex digits", "0123456789abcdef", "fenster=mail&id=1", "mail", {}},
      {"17 digits", "0123456789abcdef0", "fenster=mail&id=1", "mail", "Ungültiger Fensterschlüssel"},
      {"empty key", "", "fenster=mail&", "mail", "Ungültiger Fensterschlüssel"},
      {"upper-case hex", "1A", "fenster=mail&", "mail", "Ungültiger Fensterschlüssel"},
      {"kind with capital first, bad key too", "", "fenster=Mail&", "Mail", "Unbekannte Fensterart"},
      {"termine", "1", "fenster=termine&", "termine", "Unbekannte Fensterart"},
      {"query names another kind", "1", "fenster=chat&id=1", "mail", "Ungültige Fensteradresse"},
      {"query of 4096 bytes", "1", q4096, "mail", {}},
      {"query of 4097 bytes", "1", q4096 + "a", "mail", "Ungültige Fensteradresse"},
      {"space", "1", "fenster=mail&a b", "mail", "Ungültige Fensteradresse"},
      {"number sign", "1", "fenster=mail&a#b", "mail", "Ungültige Fensteradresse"},
      {"slash", "1", "fenster=mail&a/b", "mail", "Ungültige Fensteradresse"},
      {"question mark", "1", "fenster=mail&a?b", "mail", "Ungültige Fensteradresse"},
      {"every allowed sign", "1", "fenster=schreiben&%&*+-.=_~Zz09", "schreiben", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_open_request(c.key, c.query, c.kind), c.error) << c.name;
}

TEST(WindowChecks, TitlesAndFilter) {
  // Control characters are dropped and white space is trimmed, which leaves nothing here, so the
  // fallback title is used.
  EXPECT_EQ(clean_window_title("\x01\x7f \t\u0085 "), "Quendarimox.app");
  EXPECT_EQ(clean_window_title(std::string(300, 'a')), std::string(200, 'a'));
  // Trimming also covers the no-break space and the em space; the escape character goes from the
  // middle, while the inner space stays.
  EXPECT_EQ(clean_window_title("\u00a0 Betreff\x1b: Hallo \u2003"), "Betreff: Hallo");
  struct Nav {
    const char* url;
    bool allowed;
  };
  // The app's own origin passes in both spellings, as do its blob addresses and about:blank.
  // Another host under the app scheme, or localhost over plain http, does not.
  for (auto [url, allowed] : {Nav{"app://localhost/?fenster=mail&", true}, Nav{"app://other/", false},
                              Nav{"https://app.localhost/x", true}, Nav{"http://localhost:8080/", false},
                              Nav{"https://example.test/", false}, Nav{"blob:app://localhost/1", true},
                              Nav{"about:blank", true}, Nav{"file:///etc/passwd", false}})
    EXPECT_EQ(mail_window_navigation_filter(url), allowed) << url;
}

// place_window first tries the saved point moved by 28 on both axes for each open window, then the
// saved point itself. If neither fits, the result is empty and the window is to be centred. With
// two windows open, 100 becomes 100 + 2 * 28 = 156.
TEST(WindowPlacement, Table) {
  const std::vector<qdx::shell::Monitor> one{{"", 0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    double x, y, w;
    std::size_t open;
    std::vector<qdx::shell::Monitor> monitors;
    std::optional<std::pair<int, int>> at;
  };
  // From y 1000 the cascade gives 1056, just 24 above the monitor's bottom edge, which is too
  // little; the saved point leaves 80 and is taken. Sideways, x 1800 leaves 1920 - 1800 = 120 on
  // the monitor and fits, while 1801 leaves 119 and does not. The second monitor spans x 1920 to
  // 3200, so 2000 lies on it.
  const std::vector<Case> cases = {
      {"cascade by two windows", 100, 100, 900, 2, one, std::pair{156, 156}},
      {"cascade would leave the title band: saved point", 100, 1000, 900, 2, one, std::pair{100, 1000}},
      {"neither fits: centre", 5000, 5000, 900, 0, one, {}},
      {"no monitors: centre", 100, 100, 900, 0, {}, {}},
      {"top edge 8 above the monitor fits", 0, -8, 900, 0, one, std::pair{0, -8}},
      {"9 above does not", 0, -9, 900, 0, one, {}},
      {"overlap of 120 at the right edge", 1800, 0, 900, 0, one, std::pair{1800, 0}},
      {"overlap of 119 does not", 1801, 0, 900, 0, one, {}},
      {"second monitor", 2000, 10, 900, 0, {{"", 0, 0, 1920, 1080}, {"", 1920, 0, 1280, 1024}}, std::pair{2000, 10}},
      {"halves round away from zero", -0.5, 10.5, 900, 0, one, std::pair{-1, 11}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_window(c.x, c.y, c.w, c.open, c.monitors), c.at) << c.name;
}

// The window is built hidden and shown after it has been placed, so it does not appear in one spot
// and jump to another. The label joins a prefix and the key: lesen- for mail, fenster- for the
// chat and notiz windows in the tests below.
TEST_F(MailWindows, NewWindowBuiltListedAndShown) {
  ASSERT_EQ(open("1a2b"), std::nullopt);
  auto w = app.fake("lesen-1a2b");
  ASSERT_TRUE(w);
  const auto& spec = app.specs.at(0);
  EXPECT_EQ(spec.url, "/?fenster=mail&id=1");
  EXPECT_EQ(spec.width, 900);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 360);
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(spec.focus);
  // Nothing is saved for this kind yet, so the window is centred.
  EXPECT_EQ(w->calls, (std::vector<std::string>{"audio", "center", "show", "focus"}));
  ASSERT_EQ(store->snapshot().size(), 1u);
  EXPECT_EQ(store->snapshot()[0], (OpenWindow{"lesen-1a2b", "mail", "fenster=mail&id=1", "Titel"}));

  // A second open of the key only brings the window forward.
  ASSERT_EQ(open_or_focus(app, store, "1a2b", "fenster=mail&id=2", "Anders", "mail", nullptr), std::nullopt);
  EXPECT_EQ(app.builds, 1);
  EXPECT_EQ(w->title, "Titel");
  EXPECT_EQ(store->snapshot()[0].query, "fenster=mail&id=1");
}

TEST_F(MailWindows, SavedGeometryAndCascade) {
  // The values are width, height, x, y and maximized. The width of 200 is refused on its own;
  // height and position are still used.
  store->lock()->lage["chat"] = {200, 700, 100, 100, true};
  // The prefixes lesen- and fenster- count for the cascade and anmeldung does not, so two windows
  // move the saved 100 to 156.
  app.put_window("lesen-1", std::make_shared<FakeWindow>("lesen-1"));
  app.put_window("fenster-2", std::make_shared<FakeWindow>("fenster-2"));
  app.put_window("anmeldung", std::make_shared<FakeWindow>("anmeldung"));
  ASSERT_EQ(open("3", "chat"), std::nullopt);
  auto w = app.fake("fenster-3");
  EXPECT_EQ(app.specs.at(0).width, 560) << "bad width replaced by the kind's default";
  EXPECT_EQ(app.specs.at(0).height, 700);
  EXPECT_EQ(w->position, (std::pair<std::int32_t, std::int32_t>(156, 156)));
  EXPECT_TRUE(w->maximized);
}

TEST_F(MailWindows, FarPositionIsCentred) {
  // With one monitor 1920 wide, x 60000 fits neither with nor without the cascade, so set_position
  // is not called.
  store->lock()->lage["mail"] = {900, 800, 60000, 10, false};
  ASSERT_EQ(open("4"), std::nullopt);
  EXPECT_FALSE(app.fake("lesen-4")->position);
  // Index 0 is the audio entry that the open records first.
  EXPECT_EQ(app.fake("lesen-4")->calls[1], "center");
}

// A window that was never built must not be listed, or a later restore would try to open it. The
// shell's own text comes back behind a prefix.
TEST_F(MailWindows, BuildFailureLeavesNoTrace) {
  app.fail_build = true;
  EXPECT_EQ(open("5"), "Fenster: kaputt");
  EXPECT_TRUE(store->snapshot().empty());
  EXPECT_FALSE(fs::exists(dir / "fenster.json"));
}

// Regression: two opens of one key at the same moment built two windows
// under one label. The look-up and the build are one GUI step now; a
// second build under the label is refused by the shell either way.
TEST_F(MailWindows, SameKeyTwiceBuildsOnce) {
  ASSERT_EQ(open("6"), std::nullopt);
  ASSERT_EQ(open("6"), std::nullopt);
  EXPECT_EQ(app.builds, 1);
  EXPECT_EQ(store->snapshot().size(), 1u);
}

TEST_F(MailWindows, RecorderStoresBoundedGeometryAtClose) {
  ASSERT_EQ(open("7", "chat"), std::nullopt);
  auto w = app.fake("fenster-7");
  // Sizes are divided by the scale and positions are not: 1800 by 1400 at scale 2 is stored as 900
  // by 700, while 300,100 stays as it is.
  w->scale = 2;
  w->size = std::pair<std::uint32_t, std::uint32_t>(1800, 1400);
  w->position = std::pair<std::int32_t, std::int32_t>(300, 100);
  w->fire(qdx::shell::Window::GeometryEvent::Resized);
  w->maximized = true;
  // A maximized window has no normal size of its own to report, so what is stored is the geometry
  // from before, with the flag set.
  w->fire(qdx::shell::Window::GeometryEvent::Resized);
  w->close();
  auto g = store->saved_geometry("chat");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (Geometry{900, 700, 300, 100, true})) << "last normal geometry, maximized";
  // Closed while main stays open, so the entry goes and a restore will not bring the window back.
  EXPECT_TRUE(store->snapshot().empty());
  // Writes happen in the background, so the file is read after flush has seen them through.
  ASSERT_TRUE(store->flush());
  std::ifstream in(dir / "fenster.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find(
                R"("chat":{"width":900.0,"height":700.0,"x":300.0,"y":100.0,"maximized":true})"),
            std::string::npos);

  ASSERT_EQ(open("8", "chat"), std::nullopt);
  auto v = app.fake("fenster-8");
  v->maximized = false;  // opened maximized, as the saved geometry says; restored since
  // No event follows these changes, so the close has to read the window itself. Each value is
  // checked alone: width 200 becomes the default 560 of chat, height 500 stays, x 60000 is dropped
  // and y 5 stays.
  v->size = std::pair<std::uint32_t, std::uint32_t>(200, 500);
  v->position = std::pair<std::int32_t, std::int32_t>(60000, 5);
  // A window that closes because main does keeps its entry, so that a restore can open it again.
  tray::main_closing = true;
  v->close();
  EXPECT_EQ(*store->saved_geometry("chat"), (Geometry{560, 500, std::nullopt, 5, false}));
  EXPECT_EQ(store->snapshot().size(), 1u) << "kept while main closes";
  tray::main_closing = false;
}

// A minimized window can report a size that means nothing, here 1 by 1. Both the Resized event and
// the close must pass over it and keep what the Moved event cached.
TEST_F(MailWindows, MinimizedCloseKeepsCachedGeometry) {
  ASSERT_EQ(open("9", "notiz"), std::nullopt);
  auto w = app.fake("fenster-9");
  w->size = std::pair<std::uint32_t, std::uint32_t>(700, 650);
  w->position = std::pair<std::int32_t, std::int32_t>(10, 20);
  w->fire(qdx::shell::Window::GeometryEvent::Moved);
  w->minimized = true;
  w->size = std::pair<std::uint32_t, std::uint32_t>(1, 1);
  w->fire(qdx::shell::Window::GeometryEvent::Resized);
  w->close();
  EXPECT_EQ(*store->saved_geometry("notiz"), (Geometry{700, 650, 10, 20, false}));
}

// Puts the new host into the haupt parameter and leaves the rest of the query alone, empty parts
// included. A host that is empty, contains a dot or has 65 characters gives an empty value.
TEST(WindowRestore, HostRewrite) {
  EXPECT_EQ(rewrite_host("fenster=mail&id=7&haupt=alt", "ab12cd34"), "fenster=mail&id=7&haupt=ab12cd34");
  EXPECT_EQ(rewrite_host("fenster=mail&haupt=alt", ""), "fenster=mail&haupt=");
  EXPECT_EQ(rewrite_host("fenster=mail&haupt=alt", "a.b"), "fenster=mail&haupt=");
  EXPECT_EQ(rewrite_host("fenster=mail&haupt=alt", std::string(65, 'a')), "fenster=mail&haupt=");
  // The part must begin with haupt= to count, so haupt alone and hauptx=1 stay, and the empty last
  // one is filled.
  EXPECT_EQ(rewrite_host("fenster=mail&haupt&hauptx=1&haupt=", "h"), "fenster=mail&haupt&hauptx=1&haupt=h");
  EXPECT_EQ(rewrite_host("fenster=mail&&x", "h"), "fenster=mail&&x");
}

// Adds a visible main window, without which a restore opens nothing.
class Restore : public MailWindows {
 protected:
  void SetUp() override {
    MailWindows::SetUp();
    main = std::make_shared<FakeWindow>("main");
    main->visible = true;
    app.put_window("main", main);
  }
  // Sets the remembered list in memory without a save; the temporary lock lasts to the end of the
  // statement.
  void list(std::vector<OpenWindow> l) { store->lock()->offen = std::move(l); }
  std::shared_ptr<FakeWindow> main;
};

// Of 14 entries 12 are opened, and the other two also leave the list. The new windows are built
// without focus, and main is focused at the end.
TEST_F(Restore, ReopensUpToTwelveWithoutFocus) {
  std::vector<OpenWindow> l;
  for (int i = 0; i < 14; ++i)
    l.push_back({"fenster-" + std::to_string(10 + i), "chat", "fenster=chat&id=" + std::to_string(i), "t"});
  list(l);
  EXPECT_EQ(mail_window_restore(app, store, "h1"), 12u);
  EXPECT_EQ(store->snapshot().size(), 12u);
  EXPECT_FALSE(app.specs.at(0).focus);
  EXPECT_EQ(main->calls.back(), "focus") << "main comes to the front";
}

TEST_F(Restore, EntriesCheckedAndKept) {
  auto open_one = std::make_shared<FakeWindow>("lesen-a1");
  app.put_window("lesen-a1", open_one);
  // The first window is already open, so its entry stays unchanged and is not counted; the second
  // is built with the new host. The other five fail a check and are dropped. A window labelled
  // main does exist, so looking up the label alone would wrongly keep that entry as open.
  list({
      {"lesen-a1", "mail", "fenster=mail&haupt=alt", "offen"},
      {"lesen-b2", "mail", "fenster=mail&id=2&haupt=alt", "neu"},
      {"main", "mail", "fenster=mail&", "label of the main window"},
      {"fenster-c3", "mail", "fenster=mail&", "prefix does not fit the kind"},
      {"lesen-XYZ", "mail", "fenster=mail&", "key not lower-case hex"},
      {"lesen-../x", "mail", "fenster=mail&", "key with a path"},
      {"fenster-d4", "chat", "fenster=mail&", "query of another kind"},
  });
  EXPECT_EQ(mail_window_restore(app, store, "neuhost"), 1u);
  auto after = store->snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].query, "fenster=mail&haupt=alt") << "open window kept as it was";
  EXPECT_EQ(after[1].query, "fenster=mail&id=2&haupt=neuhost");
  EXPECT_EQ(app.builds, 1);
}

// Regression: a window listed while the restore ran lost its entry.
TEST_F(Restore, KeepsWindowsOpenedMeanwhile) {
  list({{"lesen-1", "mail", "fenster=mail&", "t"}});
  app.on_build = [this] {
    app.on_build = nullptr;
    store->record_open_window("fenster-99", "chat", "fenster=chat&", "neu");
  };
  EXPECT_EQ(mail_window_restore(app, store, "h"), 1u);
  // The restore must merge into the current list, not write back the one it read at its start: the
  // reopened window comes first, then the entry added during the build.
  auto after = store->snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].label, "fenster-99");
}

// In both cases the restore stops before any build or save; with main hidden, the entry stays for
// a later try.
TEST_F(Restore, HiddenMainOrNothingRemembered) {
  list({{"lesen-1", "mail", "fenster=mail&", "t"}});
  main->visible = false;
  EXPECT_EQ(mail_window_restore(app, store, "h"), 0u);
  EXPECT_EQ(store->snapshot().size(), 1u);
  main->visible = true;
  store->lock()->merken = false;
  EXPECT_EQ(mail_window_restore(app, store, "h"), 0u);
  EXPECT_EQ(app.builds, 0);
  EXPECT_FALSE(fs::exists(dir / "fenster.json"));
}

TEST_F(Restore, RememberOffEmptiesList) {
  list({{"lesen-1", "mail", "fenster=mail&", "t"}});
  mail_window_remember(*store, false);
  // Looks at offen directly, because snapshot is empty whenever merken is off, even with entries
  // left.
  EXPECT_TRUE(store->lock()->offen.empty());
  ASSERT_EQ(open("2"), std::nullopt);
  EXPECT_TRUE(store->lock()->offen.empty());
  app.fake("lesen-2")->close();
  EXPECT_TRUE(store->saved_geometry("mail")) << "geometry still stored";
}

// Sends one command through the command table and returns its answer. The answer lands in a local
// variable, so this suits commands that answer before dispatch returns; those that answer after a
// save are tested with a promise below.
qdx::shell::Answer call(qdx::shell::App& app, const std::string& name, Json args, std::shared_ptr<qdx::shell::Window> w) {
  static const CommandTable table = [] {
    CommandTable t;
    for (const auto& r : command_rows()) t.add(r);
    return t;
  }();
  qdx::shell::Answer out;
  // The fixture owns the app, so the shared pointer gets a deleter that does nothing; the default
  // one would delete a member of the test object.
  qdx::shell::Invocation inv{name, std::move(args), {}, std::move(w), std::shared_ptr<qdx::shell::App>(&app, [](qdx::shell::App*) {}),
                        [&out](qdx::shell::Answer a) { out = std::move(a); }};
  EXPECT_TRUE(table.dispatch(inv));
  return out;
}

TEST_F(Restore, OwnWindowCommands) {
  // These commands act on the window that sent them, and main is not a window they may act on.
  EXPECT_EQ(call(app, "mail_window_close", Json::object(), main).value, "Nur im eigenen Fenster");
  EXPECT_EQ(call(app, "mail_window_title", {{"title", "x"}}, main).value, "Nur im eigenen Fenster");
  // Opened through the store in the app's state, since that is where the title command changes the
  // entry.
  ASSERT_EQ(open_or_focus(app, app.state().get<WindowStateStore>(), "1a2b", "fenster=mail&", "t", "mail", nullptr),
            std::nullopt);
  auto w = app.fake("lesen-1a2b");
  EXPECT_EQ(call(app, "mail_window_title", {{"title", "\x01\x02 "}}, w).kind, qdx::shell::Answer::Kind::Ok);
  EXPECT_EQ(w->title, "Quendarimox.app");
  EXPECT_EQ(app.state().get<WindowStateStore>()->snapshot()[0].title, "Quendarimox.app");
  // The text ja is not a boolean and is refused, not taken as true.
  EXPECT_EQ(call(app, "mail_window_remember", {{"on", "ja"}}, main).kind, qdx::shell::Answer::Kind::Err);
}

// The commands that save answer once the file holds their change: record,
// save, answer.
TEST_F(Restore, AnswersAfterTheSaveIsWritten) {
  auto shared = app.state().get<WindowStateStore>();
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::function<bool(const State&)> written;
  };
  // The rows run in order on one store and build on each other: open leaves lesen-a1, restore adds
  // fenster-b2 with its host changed from x to h, and remember off clears both.
  const Case cases[] = {
      {"open", "mail_window_open", {{"key", "a1"}, {"query", "fenster=mail&id=1"}, {"title", "T"}},
       [](const State& s) { return s.offen.size() == 1 && s.offen[0].label == "lesen-a1"; }},
      {"restore", "mail_window_restore", {{"host", "h"}},
       [](const State& s) { return s.offen.size() == 2 && s.offen[1].query == "fenster=chat&haupt=h"; }},
      {"remember off", "mail_window_remember", {{"on", false}},
       [](const State& s) { return !s.merken && s.offen.empty(); }},
  };
  for (const auto& c : cases) {
    if (c.command == "mail_window_restore") shared->lock()->offen.push_back({"fenster-b2", "chat", "fenster=chat&haupt=x", "t"});
    std::promise<std::string> answered;
    qdx::shell::Invocation inv{c.command, c.args, {}, main, std::shared_ptr<qdx::shell::App>(&app, [](qdx::shell::App*) {}),
                          [&](qdx::shell::Answer a) {
                            EXPECT_EQ(a.kind, qdx::shell::Answer::Kind::Ok) << c.name << a.value;
                            // Read inside the answer itself; reading after the wait could hide an
                            // answer that was sent before the write.
                            std::ifstream in(dir / "fenster.json");
                            answered.set_value(std::string(std::istreambuf_iterator<char>(in), {}));
                          }};
    static const CommandTable table = [] {
      CommandTable t;
      for (const auto& r : command_rows()) t.add(r);
      return t;
    }();
    ASSERT_TRUE(table.dispatch(inv));
    auto f = answered.get_future();
    // The limit turns a missing answer into a failure instead of a hanging run.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto text = f.get();
    auto back = parse_state(text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << text;
    EXPECT_TRUE(c.written(*back)) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace qdx::app::windows
