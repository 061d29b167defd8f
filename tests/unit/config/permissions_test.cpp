/*
 * Checks who may call which command: the label patterns, the generated table of grants, the
 * routing decision for a call, and the manifests the table is derived from. A call is first
 * matched by command key, then by page origin and by window or webview label; the grants that
 * survive carry the scope id for the module. Most tests read one shared gate, while the deny and
 * remote-origin rules use a small table made by hand. The last test expands the manifests again
 * and compares the result with the table, so an edit to one side alone fails.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using qdx::config::CallRoute;
using qdx::config::LabelPattern;
using qdx::config::PageOrigin;
using qdx::config::PermissionGate;

const PermissionGate& gate() {
  // Built once on first use and shared as const, so a test that needs other rules has to make its
  // own gate.
  static const PermissionGate g = qdx::config::build_permission_gate();
  return g;
}

// The flag marks the app's own pages, which need no address here. The remote one carries a full
// address, which the hand-made table below matches against a pattern.
const PageOrigin kLocal{true, ""};
const PageOrigin kRemote{false, "https://login.example.com/authorize"};

TEST(LabelPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A star stands for any run of characters, the empty one included, and the pattern must cover
  // the whole label with exact case. In "a*bc*c" against "abcc" both stars match nothing. "ab*ba"
  // refuses "aba" because the start and the end would have to share the one b; the shortest match
  // is "abba".
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "main2", false},        {"main", "", false},
      {"fenster-*", "fenster-", true}, {"fenster-*", "fenster-1a2b", true},
      {"fenster-*", "Fenster-1", false}, {"fenster-*", "xfenster-1", false},
      {"*", "", true},                 {"*", "anything", true},
      {"a*b*c", "abc", true},          {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "acb", false},         {"a*bc*c", "abcc", true},
      {"ab*ba", "aba", false},         {"*-*", "lesen-1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  EXPECT_EQ(LabelPattern("lesen-*").source(), "lesen-*");
}

TEST(PermissionGate, TableShape) {
  const PermissionGate& g = gate();
  EXPECT_EQ(g.allowed.size(), 123u);
  std::size_t grants = 0;
  std::set<std::string> two_grant_keys;
  for (const auto& [key, list] : g.allowed) {
    // No key may have an empty list: other tests here take front() of a list straight away.
    ASSERT_FALSE(list.empty()) << key;
    grants += list.size();
    if (list.size() == 2) two_grant_keys.insert(key);
    for (const auto& grant : list) {
      // Every grant is for local pages only, so a remote page can get nothing from this table,
      // whatever its window is called.
      EXPECT_TRUE(grant.origin.local) << key;
      // With no webview patterns, the window label alone decides in the generated table.
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  // 123 keys with at least one grant each, plus one more for the five keys below, make 128.
  // Together with the next check this proves that no key has three.
  EXPECT_EQ(grants, 128u);
  EXPECT_EQ(two_grant_keys,
            (std::set<std::string>{"plugin:event|emit", "plugin:event|emit_to",
                                   "plugin:event|listen", "plugin:event|unlisten",
                                   "plugin:opener|open_url"}));
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.global_scopes.empty());
  EXPECT_FALSE(g.check_own_commands);
  ASSERT_NE(g.global_cache, nullptr);

  // The shell version command sits between these two keys.
  auto it = g.allowed.find("plugin:app|tessel_version");
  // Asserted first, since the neighbours of end() must not be read. The keys are kept in sorted
  // order, so the neighbours show the exact place of the entry.
  ASSERT_NE(it, g.allowed.end());
  EXPECT_EQ(std::prev(it)->first, "plugin:app|supports_multiple_windows");
  EXPECT_EQ(std::next(it)->first, "plugin:app|version");
}

TEST(PermissionGate, CommandScopes) {
  const PermissionGate& g = gate();
  // The first pattern covers addresses without a port, the second those with one.
  const std::vector<std::string> https_only = {"https://*/*", "https://*:*/*"};
  const std::vector<std::string> opener = {"https://*", "http://*", "mailto:*", "tel:*"};
  ASSERT_EQ(g.command_scopes.size(), 7u);
  ASSERT_EQ(g.scope_caches.size(), 7u);
  // Ids 1 to 5 belong to the http commands and 6 and 7 to open_url. An id is the only link between
  // a grant and its record, so renumbering has to be done on both sides.
  for (std::uint64_t id = 1; id <= 7; ++id) {
    const qdx::config::ScopeRecord* rec = g.scope(id);
    ASSERT_NE(rec, nullptr) << id;
    std::vector<std::string> urls;
    for (const auto& e : rec->allow) {
      ASSERT_EQ(e.size(), 1u);
      urls.push_back(e.at("url").get<std::string>());
    }
    EXPECT_EQ(urls, id <= 5 ? https_only : opener) << id;
    EXPECT_TRUE(rec->deny.empty());
    EXPECT_TRUE(g.scope_caches.count(id));
  }
  // Ids start at 1, and an id outside the range gives null rather than a neighbouring record.
  EXPECT_EQ(g.scope(0), nullptr);
  EXPECT_EQ(g.scope(8), nullptr);
  // Each grant owns its record, even when two records hold the same entries.
  const std::pair<const char*, std::uint64_t> http[] = {{"fetch", 1},
                                                        {"fetch_cancel", 2},
                                                        {"fetch_send", 3},
                                                        {"fetch_read_body", 4},
                                                        {"fetch_cancel_body", 5}};
  // front() is enough because none of the http keys is among those with two grants.
  for (const auto& [command, id] : http)
    EXPECT_EQ(g.allowed.at(std::string("plugin:http|") + command).front().scope, id);
}

// The shell's view of each caller: route kind, error text and scope of the
// single kept grant.
TEST(CheckCall, CallersAndCommands) {
  struct Case {
    const char* name;
    const char* window;
    bool local;
    CallRoute::Kind kind;
    std::optional<std::uint64_t> scope;  // of the single kept grant
  };
  using K = CallRoute::Kind;
  const std::optional<std::uint64_t> none;
  // The same command can depend on the caller: open_url carries scope 6 for "main" and 7 for a
  // "lesen-" window. Own commands from a local page pass without an entry, even an unknown name,
  // as the own-command switch is off; from a remote page they are refused.
  const Case cases[] = {
      {"plugin:window|set_title", "main", true, K::Refused, none},
      {"plugin:window|title", "lesen-3f", true, K::Refused, none},
      {"plugin:window|title", "main", true, K::Module, none},
      {"plugin:window|internal_toggle_maximize", "main", true, K::Module, none},
      {"plugin:window|toggle_maximize", "main", true, K::Refused, none},
      {"plugin:event|listen", "fenster-a1", true, K::Module, none},
      {"plugin:event|listen", "main", true, K::Module, none},
      {"plugin:opener|open_url", "lesen-0", true, K::Module, 7},
      {"plugin:opener|open_url", "main", true, K::Module, 6},
      {"plugin:opener|open_path", "main", true, K::Refused, none},
      {"plugin:http|fetch", "fenster-1", true, K::Refused, none},
      {"plugin:http|fetch", "main", true, K::Module, 1},
      {"plugin:http|fetch_cancel_body", "main", true, K::Module, 5},
      {"plugin:dialog|open", "main", true, K::Refused, none},
      {"plugin:dialog|open", "fenster-1", true, K::Refused, none},
      {"plugin:process|restart", "main", true, K::Module, none},
      {"plugin:process|exit", "main", true, K::Refused, none},
      {"plugin:window|title", "Main", true, K::Refused, none},
      {"plugin:event|emit", "fenster-", true, K::Module, none},
      {"plugin:nosuchmodule|thing", "main", true, K::Refused, none},
      {"plugin:window|title", "main", false, K::Refused, none},
      {"plugin:event|emit", "fenster-1", false, K::Refused, none},
      {"mail_call", "lesen-7", true, K::Own, none},
      {"mail_call", "anmeldung", true, K::Own, none},
      {"mail_call", "lesen-7", false, K::Refused, none},
      {"mail_call", "anmeldung", false, K::Refused, none},
      {"no_such_command", "main", true, K::Own, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.window + (c.local ? " (local)" : " (remote)"));
    // The label serves as both window and webview here. A case where the two differ is in the
    // hand-made table further down.
    CallRoute r = qdx::config::check_call(gate(), c.name, c.window, c.window, c.local ? kLocal : kRemote);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Refused) {
      // The error text repeats the full name as it was called, prefix included, not the split
      // command.
      EXPECT_EQ(r.error, std::string("Command ") + c.name + " not allowed by ACL");
    } else if (c.kind == K::Module) {
      // Asserted because front() of an empty list is undefined.
      ASSERT_EQ(r.grants.size(), 1u);  // no caller matches both grants of a key
      EXPECT_EQ(r.grants.front().scope, c.scope);
    } else {
      // Own commands have no grants to hand on, and so no scope either.
      EXPECT_TRUE(r.grants.empty());
    }
  }
}

TEST(CheckCall, SplitsModuleAndCommand) {
  // The text between "plugin:" and the bar becomes the module, and the rest the command.
  CallRoute r = qdx::config::check_call(gate(), "plugin:event|listen", "fenster-9", "fenster-9", kLocal);
  ASSERT_EQ(r.kind, CallRoute::Kind::Module);
  EXPECT_EQ(r.module, "event");
  EXPECT_EQ(r.command, "listen");
  // The separate window keeps the second grant, with its two patterns in order.
  ASSERT_EQ(r.grants.front().windows.size(), 2u);
  EXPECT_EQ(r.grants.front().windows[0].source(), "fenster-*");
  EXPECT_EQ(r.grants.front().windows[1].source(), "lesen-*");

  // The channel fetch passes unchecked, from any page.
  r = qdx::config::check_call(gate(), qdx::config::kChannelFetchCommand, "anmeldung", "anmeldung", kRemote);
  // This route is of kind Module but has no grants, so code that handles module routes cannot rely
  // on a first grant being there.
  EXPECT_EQ(r.kind, CallRoute::Kind::Module);
  EXPECT_EQ(r.command, "fetch");
  EXPECT_TRUE(r.grants.empty());
}

// Hand-made tables for the rules the program's own table never exercises.
TEST(GrantsForCall, DenyWinsAndOriginsMatch) {
  PermissionGate g;
  // No origin is set here, so the checks below rest on a new grant being for local pages by
  // default.
  qdx::config::CommandGrant local;
  local.windows.emplace_back("main");
  qdx::config::CommandGrant remote;
  remote.windows.emplace_back("*");
  remote.origin = {false, "https://login.example.com/*"};
  // Has no window pattern at all, so it can match through the webview label only.
  qdx::config::CommandGrant by_webview;
  by_webview.webviews.emplace_back("inner-*");
  g.allowed["plugin:x|a"] = {local, remote, by_webview};
  g.allowed["plugin:x|b"] = {local, remote};
  qdx::config::CommandGrant deny_other_label;
  deny_other_label.windows.emplace_back("nobody");
  g.denied["plugin:x|b"] = {deny_other_label};

  // Of the three grants only the first stays: the second matches every window but has a remote
  // origin, and the third wants a webview label starting with "inner-".
  auto kept = g.grants_for_call("plugin:x|a", "main", "main", kLocal);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  kept = g.grants_for_call("plugin:x|a", "main", "main", kRemote);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->front().origin.local);
  // When no grant is left the result is an empty optional, not an empty list. The window pattern
  // "*" does not help a page whose address fails the origin pattern.
  EXPECT_FALSE(g.grants_for_call("plugin:x|a", "main", "main", {false, "https://evil.example/"}));
  // Window "other" matches nothing among the local grants, but the webview label does, and one of
  // the two is enough.
  kept = g.grants_for_call("plugin:x|a", "other", "inner-1", kLocal);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->front().webviews.size(), 1u);
  // A deny with a matching origin refuses whatever its labels say.
  EXPECT_FALSE(g.grants_for_call("plugin:x|b", "main", "main", kLocal));
  // ... but only for pages of its own origin.
  kept = g.grants_for_call("plugin:x|b", "main", "main", kRemote);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->front().origin.local);

  // With the own-command switch set, own commands need an entry too.
  g.check_own_commands = true;
  EXPECT_EQ(qdx::config::check_call(g, "mail_call", "main", "main", kLocal).kind,
            CallRoute::Kind::Refused);
}

TEST(Manifests, ModulesAndPermissionCounts) {
  const auto& m = gate().manifests;
  // Listed in the sorted order of the manifest map, because the loop walks both side by side. A
  // new module must be put in its sorted place.
  const std::pair<const char*, std::size_t> expected[] = {
      {"autostart", 6},      {"core", 0},           {"core:app", 32},     {"core:event", 8},
      {"core:image", 10},    {"core:menu", 44},     {"core:path", 16},    {"core:resources", 2},
      {"core:tray", 24},     {"core:webview", 36},  {"core:window", 158}, {"dialog", 10},
      {"http", 10},          {"notification", 34},  {"opener", 7},        {"process", 4},
      {"updater", 8}};
  // Equal sizes are asserted first, otherwise the iterator could run past the end of the map.
  ASSERT_EQ(m.size(), std::size(expected));
  auto it = m.begin();
  for (const auto& [name, count] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.permissions.size(), count);
    ASSERT_TRUE(it->second.default_set);
    EXPECT_EQ(it->second.default_set->identifier, "default");
    EXPECT_TRUE(it->second.default_set->description.empty());
    EXPECT_TRUE(it->second.permission_sets.empty());
    EXPECT_FALSE(it->second.global_scope_schema);
    // Default sets only allow. A deny member would be lost in the expansion test below, which
    // collects allowed commands only.
    for (const std::string& member : it->second.default_set->members)
      EXPECT_FALSE(member.starts_with("deny-")) << member;
    ++it;
  }
  EXPECT_EQ(m.at("core:window").default_set->members.size(), 28u);
  // Members keep their listed order, so the position is part of the check.
  EXPECT_EQ(m.at("core:app").default_set->members.at(2), "allow-tessel-version");
}

TEST(Manifests, Exceptions) {
  const auto& m = gate().manifests;
  // These three permissions have ids of their own but all lead to the one command "message", so an
  // id cannot simply be turned into a command name.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    const qdx::config::Permission* p = m.at("dialog").permission(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_EQ(p->commands_allow, std::vector<std::string>{"message"});
    EXPECT_TRUE(p->commands_deny.empty());
  }
  EXPECT_EQ(m.at("dialog").permission("deny-confirm")->commands_deny,
            std::vector<std::string>{"message"});
  const qdx::config::Permission* urls = m.at("opener").permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->commands_allow.empty() && urls->commands_deny.empty());
  ASSERT_TRUE(urls->scope.allow);
  EXPECT_EQ(urls->scope.allow->size(), 4u);
  EXPECT_EQ(urls->scope.allow->front().at("url"), "mailto:*");
  EXPECT_FALSE(urls->scope.deny);  // absent, not empty
  EXPECT_EQ(m.at("opener").permission("deny-default-urls"), nullptr);
  // Ids are written with hyphens, command names with underscores.
  EXPECT_EQ(m.at("core:window").permission("allow-set-fullscreen-on-monitor")->commands_allow,
            std::vector<std::string>{"set_fullscreen_on_monitor"});
  EXPECT_EQ(m.at("core:window").permission("allow-nothing"), nullptr);
}

// The table must be what the named default sets expand to, plus the two
// single extra grants; anything else means the two drifted apart.
TEST(Manifests, AllowedTableIsExpandedDefaultSets) {
  const auto& m = gate().manifests;
  std::set<std::string> expanded;
  auto add_set = [&](const std::string& module) {
    // Keys in the table drop the "core:" part, five characters: "core:window" gives
    // "plugin:window|title". Modules without it keep their name.
    const std::string bare = module.starts_with("core:") ? module.substr(5) : module;
    for (const std::string& member : m.at(module).default_set->members)
      for (const std::string& c : m.at(module).permission(member)->commands_allow)
        expanded.insert("plugin:" + bare + "|" + c);
  };
  // The members of "core" name the default sets of other modules. Cutting at the last colon turns
  // a reference of the form "core:app:default" into "core:app"; cutting at the first would leave
  // only "core".
  for (const std::string& ref : m.at("core").default_set->members)
    add_set(ref.substr(0, ref.rfind(':')));
  // Dialog is not in this list, which agrees with plugin:dialog|open being refused above. Process
  // and opener are left out too, as just one command of each is granted.
  for (const char* module : {"autostart", "notification", "updater", "http"}) add_set(module);
  expanded.insert("plugin:process|restart");
  expanded.insert("plugin:opener|open_url");

  std::set<std::string> table;
  for (const auto& entry : gate().allowed) table.insert(entry.first);
  // Comparing whole sets catches a grant too many as well as one missing, and a failure prints
  // both sides.
  EXPECT_EQ(table, expanded);
}

}  // namespace
