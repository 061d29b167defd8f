/*
 * Drives the tray's menu, badge and close handling through in-memory fakes. build_tray gets a
 * FakePort, which hands out fake items, menu and icon and keeps the callbacks it is given; the
 * tests then push state in through the background_ functions, or call on_menu as a click would,
 * and read the fakes back. The flags tray_ready, close_to_tray and main_closing are shared by all
 * tests in the process, so fixtures and tests reset them. For closing, the question put to the bus
 * is captured and the test answers it later.
 */
#include "app/tray/background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/tray/commands.h"
#include "app/tray/flags.h"
#include "commands/dispatch.h"
#include "support/fake_app.h"

namespace qdx::app::tray {
namespace {

struct FakeItem : Item {
  explicit FakeItem(std::string t) : text(std::move(t)) {}
  // The comma expression stores the text and then returns an empty OpError, which means success;
  // the fakes below use the same form.
  qdx::shell::OpError set_text(std::string t) override { return text = std::move(t), std::nullopt; }
  std::string text;
};
struct FakeMenu : Menu {
  std::vector<std::shared_ptr<Item>> items;
  qdx::shell::OpError insert(std::shared_ptr<Item> i, std::size_t pos) override {
    items.insert(items.begin() + std::min(pos, items.size()), std::move(i));
    return std::nullopt;
  }
  qdx::shell::OpError remove(const std::shared_ptr<Item>& i) override {
    auto it = std::find(items.begin(), items.end(), i);
    if (it == items.end()) return std::string("not in menu");
    items.erase(it);
    return std::nullopt;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    // The cast holds because FakePort makes both items and separators as FakeItem.
    for (auto& i : items) out.push_back(static_cast<FakeItem&>(*i).text);
    return out;
  }
};
struct FakeIcon : Icon {
  qdx::shell::OpError set_tooltip(std::string t) override { return tooltip = t, std::nullopt; }
  qdx::shell::OpError set_title(std::optional<std::string> t) override { return title = t, std::nullopt; }
  qdx::shell::OpError set_menu(std::shared_ptr<Menu>) override { return ++menu_sets, std::nullopt; }
  std::string tooltip;
  std::optional<std::string> title;
  // Counts set_menu calls, which shows whether an update touched the icon even when the labels
  // stay equal.
  int menu_sets = 0;
};
struct FakePort : Port {
  Result<std::shared_ptr<Item>, std::string> item(std::string, std::string text) override {
    return std::shared_ptr<Item>(std::make_shared<FakeItem>(std::move(text)));
  }
  Result<std::shared_ptr<Item>, std::string> separator() override {
    return std::shared_ptr<Item>(std::make_shared<FakeItem>("---"));
  }
  Result<std::shared_ptr<Menu>, std::string> menu(std::vector<std::shared_ptr<Item>> items) override {
    auto m = std::make_shared<FakeMenu>();
    m->items = std::move(items);
    the_menu = m;
    return std::shared_ptr<Menu>(m);
  }
  Result<std::shared_ptr<Icon>, std::string> icon(std::shared_ptr<Menu>, std::function<void(std::string_view)> m,
                                                  std::function<void(bool)> i) override {
    // Refuses before the callbacks are stored, so on_menu stays empty in that case and must not be
    // called.
    if (no_icon) return err(std::string("kein Infobereich"));
    on_menu = std::move(m);
    on_icon = std::move(i);
    return std::shared_ptr<Icon>(the_icon);
  }
  std::shared_ptr<Icon> find(std::string_view id) override { return id == "main" && !no_icon ? the_icon : nullptr; }
  void open_url(const std::string& url) override { opened.push_back(url); }

  bool no_icon = false;
  std::shared_ptr<FakeMenu> the_menu;
  std::shared_ptr<FakeIcon> the_icon = std::make_shared<FakeIcon>();
  std::function<void(std::string_view)> on_menu;
  std::function<void(bool)> on_icon;
  std::vector<std::string> opened;
};

struct BadgeWindow : qdx::test::FakeWindow {
  qdx::shell::OpError set_badge_count(std::optional<std::int64_t> c) override { return badge = c, std::nullopt; }
  // Starts at -1, so that the case of count 0, which expects nullopt, passes only if the badge was
  // really set.
  std::optional<std::int64_t> badge = -1;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    tray_ready = false;
    close_to_tray = true;
    port = std::make_shared<FakePort>();
    ASSERT_TRUE(build_tray(app, port).ok());
  }
  std::vector<std::string> menu() { return port->the_menu->labels(); }
  test::FakeApp app;
  std::shared_ptr<FakePort> port;
};

// The menu without an event has four entries. An event puts its title and a separator in front,
// making six, and a web link adds the join entry, making seven.
const std::vector<std::string> kPlain{"Öffnen", "Neue E-Mail", "---", "Beenden"};

TEST_F(Tray, MenuFollowsNextEvent) {
  EXPECT_TRUE(tray_ready);
  EXPECT_EQ(menu(), kPlain);
  NextEvent linked{"e1", "09:00", "Team & Plan\nB", "https://meet.example.test/1"};
  background_next_event(app, linked, "Beitreten");
  EXPECT_EQ(menu(), (std::vector<std::string>{"Team && Plan B", "Beitreten", "---", "Öffnen", "Neue E-Mail", "---",
                                              "Beenden"}));
  const int sets = port->the_icon->menu_sets;
  background_next_event(app, linked, "Beitreten");
  EXPECT_EQ(port->the_icon->menu_sets, sets) << "the same event again changes nothing";

  // Same id, start and text, so only the missing link can cause the update; the join entry goes
  // and the title stays.
  NextEvent plain = linked;
  plain.url.reset();
  background_next_event(app, plain, "Beitreten");
  EXPECT_EQ(menu(), (std::vector<std::string>{"Team && Plan B", "---", "Öffnen", "Neue E-Mail", "---", "Beenden"}));

  background_next_event(app, std::nullopt, "Teilnehmen");
  EXPECT_EQ(menu(), kPlain);
  background_next_event(app, std::nullopt, "Teilnehmen");
  EXPECT_EQ(menu(), kPlain);
}

TEST_F(Tray, OnlyWebLinksJoin) {
  for (const char* url : {"ftp://x.test/", "mailto:a@b.test", "kein link"}) {
    background_next_event(app, NextEvent{"e", "s", "T", url}, "Beitreten");
    // Six entries mean the event title and its separator but no join entry. The stored url is
    // dropped as well, so a click on tray-join has nothing to open.
    EXPECT_EQ(menu().size(), 6u) << url;
    EXPECT_FALSE(current_next_event(app)->url) << url;
    port->on_menu("tray-join");
    EXPECT_TRUE(port->opened.empty()) << url;
  }
  background_next_event(app, NextEvent{"e", "s", "T", "https://x.test/a"}, "Beitreten");
  port->on_menu("tray-join");
  EXPECT_EQ(port->opened, std::vector<std::string>{"https://x.test/a"});
}

TEST_F(Tray, MenuHandlers) {
  port->on_menu("tray-event");
  EXPECT_TRUE(app.events().empty()) << "no event known";
  background_next_event(app, NextEvent{"e1", "morgen", "T", std::nullopt}, "J");
  port->on_menu("tray-event");
  port->on_menu("tray-compose");
  port->on_menu("unbekannt");
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "main");
  EXPECT_EQ(ev[0].name, "tray-open-event");
  EXPECT_EQ(ev[0].payload.dump(), R"({"id":"e1","start":"morgen","text":"T","url":null})") << "keys in this order";
  EXPECT_EQ(ev[1].name, "tray-compose");
}

TEST_F(Tray, UnreadTitleAndLabels) {
  auto main = std::make_shared<BadgeWindow>();
  app.put_window("main", main);
  struct Case {
    std::uint32_t count;
    std::optional<std::string> title;
    std::optional<std::int64_t> badge;
  };
  // 999 is the last count shown as a number; from 1000 on the title is 999+, while the badge keeps
  // the exact count. The largest 32-bit value checks that the badge's 64-bit type carries it
  // without turning negative.
  for (auto [count, title, badge] : {Case{0, {}, {}}, Case{7, "7", 7}, Case{999, "999", 999},
                                     Case{1000, "999+", 1000}, Case{4294967295u, "999+", 4294967295}}) {
    background_unread(app, count, "Ungelesen");
    EXPECT_EQ(port->the_icon->title, title) << count;
    EXPECT_EQ(main->badge, badge) << count;
  }
  EXPECT_EQ(port->the_icon->tooltip, "Ungelesen");
  // The event title doubles & and turns a line break into a space; these labels get neither
  // treatment.
  background_configure(app, false, "Auf & zu\n", "Neu", "Ende");
  EXPECT_FALSE(close_to_tray);
  EXPECT_EQ(menu()[0], "Auf & zu\n") << "item labels are set unchanged";
}

TEST(TrayBuild, MissingIconKeepsState) {
  tray_ready = false;
  test::FakeApp app;
  auto port = std::make_shared<FakePort>();
  port->no_icon = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(build_tray(app, port).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Symbol im Infobereich nicht verfügbar: kein Infobereich\n");
  EXPECT_FALSE(tray_ready);
  background_next_event(app, NextEvent{"e", "s", "T", std::nullopt}, "J");
  EXPECT_EQ(port->the_menu->labels().size(), 6u) << "the menu objects still follow";
}

TEST_F(Tray, CommandArguments) {
  CommandTable t;
  for (const auto& r : command_rows()) t.add(r);
  auto call = [&](const char* name, Json args) {
    // The lambda writes to this local by reference, so the answer has to arrive before dispatch
    // returns.
    qdx::shell::Answer out;
    // The app is a member of the fixture, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete that member.
    qdx::shell::Invocation inv{name, std::move(args), {}, nullptr, std::shared_ptr<qdx::shell::App>(&app, [](qdx::shell::App*) {}),
                          [&out](qdx::shell::Answer a) { out = std::move(a); }};
    EXPECT_TRUE(t.dispatch(inv));
    return out;
  };
  EXPECT_EQ(call("background_configure", {{"closeToTray", "nein"}, {"open", "a"}, {"compose", "b"}, {"quit", "c"}}).kind,
            qdx::shell::Answer::Kind::Err);
  EXPECT_TRUE(close_to_tray) << "unchanged after an argument error";
  EXPECT_EQ(call("background_unread", {{"count", 3}, {"tooltip", "t"}}).kind, qdx::shell::Answer::Kind::Err)
      << "size is required";
  EXPECT_EQ(call("background_unread", {{"count", 3}, {"tooltip", "t"}, {"size", 16}}).kind, qdx::shell::Answer::Kind::Ok);
  // next may be null, as in the call after this one, but an object must be complete: this one has
  // only id and start.
  EXPECT_EQ(call("background_next_event", {{"next", {{"id", "e"}, {"start", "s"}}}, {"join", "j"}}).kind,
            qdx::shell::Answer::Kind::Err);
  EXPECT_EQ(call("background_next_event", {{"next", nullptr}, {"join", "j"}}).kind, qdx::shell::Answer::Kind::Ok);
  tray_ready = false;
  EXPECT_EQ(call("background_tray_available", Json::object()).value, false);
}

struct ClosingWindow : BadgeWindow {
  explicit ClosingWindow(std::string l) : l_(std::move(l)) {}
  std::string label() const override { return l_; }
  void hide() override { hidden = true; }
  qdx::shell::OpError destroy() override { return destroyed = true, std::nullopt; }
  std::string l_;
  bool hidden = false, destroyed = false;
};

class ClosingMain : public Tray {
 protected:
  void SetUp() override {
    Tray::SetUp();
    // Besides main there are two windows that close along with it and one, anmeldung, that stays
    // open.
    for (const char* l : {"main", "lesen-1", "fenster-2", "anmeldung"}) {
      w[l] = std::make_shared<ClosingWindow>(l);
      app.put_window(l, w[l]);
    }
  }
  void TearDown() override {
    // Tray::SetUp does not reset main_closing, so it would carry over into the next test.
    main_closing = false;
    close_to_tray = true;
  }
  // Records each question; the test answers it later, as the bus would.
  qdx::shell::WindowEvent close(const std::string& label) {
    qdx::shell::WindowEvent ev{label, qdx::shell::WindowEvent::Kind::CloseRequested};
    // When the bus is asked, on_window_event returns before the answer is known. It therefore sets
    // prevent_close at once to stop the close, and the answer later hides or destroys the window.
    on_window_event(app, ev, [this](std::function<void(bool)> answer) { asked.push_back(std::move(answer)); });
    return ev;
  }
  std::map<std::string, std::shared_ptr<ClosingWindow>> w;
  std::vector<std::function<void(bool)>> asked;
};

TEST_F(ClosingMain, WaitsForTheHostThenHides) {
  EXPECT_FALSE(close("lesen-1").prevent_close);
  EXPECT_TRUE(asked.empty()) << "a separate window's close is not handled here";

  EXPECT_TRUE(close("main").prevent_close);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(w["main"]->hidden) << "nothing happens before the host answers";
  EXPECT_TRUE(close("main").prevent_close) << "a second close while asking waits for the same answer";
  EXPECT_EQ(asked.size(), 1u);

  asked[0](true);
  EXPECT_TRUE(w["main"]->hidden);
  EXPECT_FALSE(w["main"]->destroyed);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "hidden-to-tray");
  EXPECT_FALSE(main_closing);
  EXPECT_FALSE(w["lesen-1"]->destroyed);

  EXPECT_TRUE(close("main").prevent_close);
  ASSERT_EQ(asked.size(), 2u) << "each close asks anew: a host may have gone";
  asked[1](true);
}

TEST_F(ClosingMain, NoHostClosesMainAndItsWindows) {
  EXPECT_TRUE(close("main").prevent_close);
  ASSERT_EQ(asked.size(), 1u);
  // The close was already stopped, so main has to be destroyed explicitly here, unlike in the case
  // where the bus is not asked.
  asked[0](false);
  EXPECT_TRUE(main_closing);
  EXPECT_TRUE(w["main"]->destroyed) << "the stopped close is carried out";
  EXPECT_FALSE(w["main"]->hidden);
  EXPECT_TRUE(w["lesen-1"]->destroyed);
  EXPECT_TRUE(w["fenster-2"]->destroyed);
  EXPECT_FALSE(w["anmeldung"]->destroyed);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(ClosingMain, WithoutBothFlagsTheBusIsNotAsked) {
  // Each round turns off one of the two flags: first close_to_tray, then tray_ready. main_closing
  // and the window's destroyed mark are cleared each time, as the first round sets both.
  for (bool ready : {true, false}) {
    close_to_tray = !ready;
    tray_ready = ready;
    main_closing = false;
    w["lesen-1"]->destroyed = false;
    EXPECT_FALSE(close("main").prevent_close) << ready;
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(main_closing);
    EXPECT_TRUE(w["lesen-1"]->destroyed);
    EXPECT_FALSE(w["main"]->destroyed) << "the close goes ahead by itself";
  }
}

TEST(TrayLabels, Clean) {
  // The & is doubled, as a single one would mark a mnemonic in the menu. Each control character
  // becomes one space, so U+0001 and U+0085 give two, although the latter takes two bytes in
  // UTF-8.
  EXPECT_EQ(clean_menu_label("a&b\x01\u0085c"), "a&&b  c");
}

}  // namespace
}  // namespace qdx::app::tray
