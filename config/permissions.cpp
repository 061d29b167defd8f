/*
 * Decides whether a page may call a command, and builds the fixed tables that decision reads.
 * check_call splits the name, works out whether the call needs a grant, and asks
 * PermissionGate::grants_for_call, which tries the denied table first and then filters the allowed
 * grants by origin and label. build_permission_gate fills the tables once: the manifests describe
 * permissions, while build_allowed writes the grants and, through its reference parameter, the
 * scope records they point to by id. The check never reads the manifests, so changing what a call
 * may do means changing the allowed or denied table.
 */
#include "config/permissions.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace qdx::config {

namespace {

// check_call strips this prefix and key writes it, so incoming names and table keys keep the same
// form as long as both use the constant.
constexpr std::string_view kModulePrefix = "plugin:";

// The shell's own version command; its name comes from the shell's package
// name ("tessel").
constexpr std::string_view kShellVersionCommand = "tessel_version";

}  // namespace

// ---------------------------------------------------------------------------
// Label patterns

LabelPattern::LabelPattern(std::string source) : source_(std::move(source)) {
  // Cuts the source at each star, so there is one piece more than there are stars: "main" gives
  // one piece, "fenster-*" gives "fenster-" and "", and "*" gives two empty ones. matches relies
  // on that count to tell a plain label from a pattern.
  std::string piece;
  for (char c : source_) {
    if (c == '*') {
      pieces_.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next run is
      // collected.
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // The run after the last star is stored even when empty: it is the tail that matches compares,
  // and an empty tail accepts any ending.
  pieces_.push_back(std::move(piece));
}

bool LabelPattern::matches(std::string_view label) const {
  // Without a star, head and tail would be the same piece and the length test below would demand
  // "main" twice over, so this case is settled by equality.
  if (pieces_.size() == 1) return label == pieces_.front();
  const std::string& head = pieces_.front();
  const std::string& tail = pieces_.back();
  // Head and tail may not share characters: "ab*ba" needs at least four, so "aba" is refused here
  // although it starts with "ab" and ends with "ba". The test also keeps the subtraction for end
  // from wrapping around.
  if (label.size() < head.size() + tail.size()) return false;
  if (!label.starts_with(head) || !label.ends_with(tail)) return false;
  // Leftmost placement of each middle run is always safe with '*' as the
  // only wildcard: it leaves the most room for the runs after it.
  std::size_t pos = head.size();
  const std::size_t end = label.size() - tail.size();
  // The search stops at end, so a middle run cannot borrow characters from the tail. For "a*b*bc"
  // and the label "abc", pos and end are both 1, "b" is not found and the label fails. An empty
  // run from two adjacent stars is found at pos at once.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const std::string& mid = pieces_[i];
    std::size_t found = label.substr(0, end).find(mid, pos);
    if (found == std::string_view::npos) return false;
    pos = found + mid.size();
  }
  return true;
}

bool GrantOrigin::matches(const PageOrigin& page) const {
  // Once either side is local, the answer is whether both are: a local grant never covers a remote
  // page, nor a remote grant a local one. URLs are compared only when both sides are remote.
  if (local || page.local) return local && page.local;
  // The label rules apply to the URL as a whole, so an empty url_pattern matches only an empty
  // URL.
  return LabelPattern(url_pattern).matches(page.url);
}

const Permission* Manifest::permission(std::string_view id) const {
  // This map has no transparent comparator, so the view is copied into a string for the lookup.
  // The returned pointer is valid only while the manifest keeps that entry.
  auto it = permissions.find(std::string(id));
  return it == permissions.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Lookup

std::optional<std::vector<CommandGrant>> PermissionGate::grants_for_call(
    std::string_view name, std::string_view window, std::string_view webview,
    const PageOrigin& origin) const {
  // A deny for the origin wins regardless of its label patterns.
  if (auto it = denied.find(name); it != denied.end()) {
    // One match is enough, and the allowed table is then not consulted. build_permission_gate
    // leaves denied empty, so a gate fresh from it never enters this loop.
    for (const CommandGrant& g : it->second)
      if (g.origin.matches(origin)) return std::nullopt;
  }
  // The key is the whole name, such as "plugin:opener|open_url". A name without an entry is
  // refused, so a command that needs a grant has no access until it is listed.
  auto it = allowed.find(name);
  if (it == allowed.end()) return std::nullopt;

  std::vector<CommandGrant> kept;
  for (const CommandGrant& g : it->second) {
    if (!g.origin.matches(origin)) continue;
    // The two label lists are alternatives: a match in either is enough, and a grant with both
    // lists empty matches no caller.
    bool label_ok = false;
    for (const LabelPattern& p : g.webviews) label_ok = label_ok || p.matches(webview);
    for (const LabelPattern& p : g.windows) label_ok = label_ok || p.matches(window);
    // The loop goes on after a match, so the caller receives a copy of every grant that fits, each
    // with its own scope id, and not just the first.
    if (label_ok) kept.push_back(g);
  }
  // An empty list is turned into nothing, so a result that holds a value has at least one grant
  // and check_call needs to test only the optional.
  if (kept.empty()) return std::nullopt;
  return kept;
}

const ScopeRecord* PermissionGate::scope(std::uint64_t id) const {
  // Gives null for an id without a record. The scope of a grant may itself be unset, so test that
  // before passing its id here.
  auto it = command_scopes.find(id);
  return it == command_scopes.end() ? nullptr : &it->second;
}

CallRoute check_call(const PermissionGate& gate, std::string_view name, std::string_view window,
                     std::string_view webview, const PageOrigin& origin) {
  // The route starts as Refused by default, and its kind is changed only in the last step, after
  // the check has passed.
  CallRoute route;
  const bool is_module = name.starts_with(kModulePrefix);
  if (is_module) {
    std::string_view rest = name.substr(kModulePrefix.size());
    std::size_t bar = rest.find('|');
    // "plugin:opener|open_url" gives "opener" and "open_url". Without a bar, the whole rest
    // becomes the module and the command stays empty. These parts only fill the route; the check
    // below uses the full name.
    route.module = std::string(rest.substr(0, bar));
    route.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  }
  // Module calls need a grant, except the channel command, which is recognised by its full name.
  // An own command needs one if the page is remote or check_own_commands is set. build_allowed
  // makes keys for module commands only, so with its table a checked own command is refused;
  // setting the flag therefore calls for entries under the plain command names.
  const bool required = is_module ? name != kChannelFetchCommand
                                  : (!origin.local || gate.check_own_commands);
  if (required) {
    auto grants = gate.grants_for_call(name, window, webview, origin);
    if (!grants) {
      // A fresh route carries the refusal, so the module and command parsed above are not passed
      // on with it.
      CallRoute refused;
      refused.kind = CallRoute::Kind::Refused;
      refused.error = fmt::format("Command {} not allowed by ACL", name);
      return refused;
    }
    // Filled only when the check ran. Empty grants on a route that is not refused mean that the
    // call needed no grant.
    route.grants = std::move(*grants);
  }
  route.kind = is_module ? CallRoute::Kind::Module : CallRoute::Kind::Own;
  return route;
}

// ---------------------------------------------------------------------------
// Manifests

namespace {

using Names = std::initializer_list<std::string_view>;

// Permission identifiers use dashes where commands use underscores: "is_enabled" becomes
// "is-enabled", which leads to "allow-is-enabled".
std::string dashed(std::string_view command) {
  std::string d(command);
  for (char& c : d)
    if (c == '_') c = '-';
  return d;
}

// Leaves the scope lists, platforms, version and description unset, which is not the same as
// empty. A caller that wants a scope assigns it afterwards, as the opener manifest does.
Permission make_permission(std::string id, std::vector<std::string> allow,
                           std::vector<std::string> deny) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_allow = std::move(allow);
  p.commands_deny = std::move(deny);
  return p;
}

// One "allow-"/"deny-" pair named `stem` for `command`.
void add_pair(Manifest& m, std::string_view stem, std::string_view command) {
  std::string allow = "allow-" + std::string(stem);
  std::string deny = "deny-" + std::string(stem);
  // emplace keeps an existing entry, so adding a second pair under the same stem changes nothing.
  m.permissions.emplace(allow, make_permission(allow, {std::string(command)}, {}));
  m.permissions.emplace(deny, make_permission(deny, {}, {std::string(command)}));
}

// The member names are copied as given and not looked up, so spelling them as the permissions are
// spelled is up to the caller.
PermissionSet default_set(Names members) {
  PermissionSet s;
  s.identifier = "default";
  for (std::string_view m : members) s.members.emplace_back(m);
  return s;
}

// A manifest made by the command rule: one pair per command, nothing else.
Manifest rule_manifest(Names commands, Names defaults) {
  Manifest m;
  // Only the stem is dashed: "fetch_send" yields "allow-fetch-send" and "deny-fetch-send", and
  // both still list the command as "fetch_send".
  for (std::string_view c : commands) add_pair(m, dashed(c), c);
  m.default_set = default_set(defaults);
  return m;
}

nlohmann::json url_entry(std::string_view url) { return nlohmann::json{{"url", url}}; }

// The map is keyed by module, with some keys starting with "core:". Call names do not carry that
// part: "core:app" describes commands called as "plugin:app|version" and the like. A default set
// gives no access by itself, so a command meant to be callable also needs an entry in
// build_allowed.
ManifestMap build_manifests() {
  ManifestMap map;

  map.emplace("autostart", rule_manifest({"disable", "enable", "is_enabled"},
                                         {"allow-enable", "allow-disable", "allow-is-enabled"}));

  {
    Manifest core;
    // This manifest has no permissions of its own; each member is the key of another manifest in
    // this map followed by ":default".
    core.default_set = default_set({"core:path:default", "core:event:default",
                                    "core:window:default", "core:webview:default",
                                    "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default",
                                    "core:tray:default"});
    map.emplace("core", std::move(core));
  }

  // Derived from the constant, here "allow-tessel-version", so the default member stays in step
  // with the pair made for the same command below.
  const std::string shell_version_allow = "allow-" + dashed(kShellVersionCommand);
  {
    // The defaults are narrower than the command list: "app_hide", "exit" and "set_app_theme",
    // among others, get their pairs but are not default members.
    Manifest app = rule_manifest(
        {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
         "fetch_data_store_identifiers", "identifier", "name", "register_listener",
         "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
         "supports_multiple_windows", kShellVersionCommand, "version"},
        {"allow-version", "allow-name", shell_version_allow, "allow-identifier",
         "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
         "allow-supports-multiple-windows"});
    map.emplace("core:app", std::move(app));
  }

  map.emplace("core:event",
              rule_manifest({"emit", "emit_to", "listen", "unlisten"},
                            {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  map.emplace("core:image",
              rule_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                            {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                             "allow-size"}));

  map.emplace(
      "core:menu",
      rule_manifest(
          {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
           "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
           "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
           "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
           "set_text", "text"},
          {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
           "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
           "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
           "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
           "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
           "allow-is-checked", "allow-set-checked", "allow-set-icon"}));

  map.emplace("core:path",
              rule_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                             "resolve", "resolve_directory"},
                            {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                             "allow-join", "allow-dirname", "allow-extname", "allow-basename",
                             "allow-is-absolute"}));

  map.emplace("core:resources", rule_manifest({"close"}, {"allow-close"}));

  map.emplace("core:tray",
              rule_manifest({"get_by_id", "new", "remove_by_id", "set_icon",
                             "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                             "set_tooltip", "set_visible"},
                            {"allow-new", "allow-get-by-id", "allow-remove-by-id",
                             "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
                             "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                             "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                             "allow-set-show-menu-on-left-click"}));

  // The defaults are three queries and the devtools toggle; commands that create, move or close a
  // webview have pairs only.
  map.emplace("core:webview",
              rule_manifest({"clear_all_browsing_data", "create_webview", "create_webview_window",
                             "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                             "set_webview_auto_resize", "set_webview_background_color",
                             "set_webview_focus", "set_webview_position", "set_webview_size",
                             "set_webview_zoom", "webview_close", "webview_hide",
                             "webview_position", "webview_show", "webview_size"},
                            {"allow-get-all-webviews", "allow-webview-position",
                             "allow-webview-size", "allow-internal-toggle-devtools"}));

  // The defaults are the queries plus "internal_toggle_maximize". The other actions and the
  // setters have pairs but are not default members.
  map.emplace(
      "core:window",
      rule_manifest(
          {// queries
           "activity_name", "available_monitors", "current_monitor", "cursor_position",
           "get_all_windows", "inner_position", "inner_size", "is_always_on_top", "is_closable",
           "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
           "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
           "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
           "scale_factor", "scene_identifier", "theme", "title",
           // actions
           "center", "close", "create", "destroy", "hide", "internal_toggle_maximize",
           "maximize", "minimize", "request_user_attention", "show", "start_dragging",
           "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize",
           // setters
           "set_always_on_bottom", "set_always_on_top", "set_background_color",
           "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
           "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
           "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
           "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
           "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
           "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
           "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
           "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
           "set_title_bar_style", "set_visible_on_all_workspaces"},
          {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
           "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
           "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
           "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
           "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
           "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
           "allow-available-monitors", "allow-cursor-position", "allow-theme",
           "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
           "allow-internal-toggle-maximize"}));

  {
    // "ask" and "confirm" are shown as messages; their pairs stand for `message`.
    Manifest dialog = rule_manifest({"message", "open", "save"},
                                    {"allow-message", "allow-save", "allow-open"});
    // rule_manifest would take the command from the stem, so these pairs are added by hand:
    // "allow-ask" lists the command "message".
    add_pair(dialog, "ask", "message");
    add_pair(dialog, "confirm", "message");
    map.emplace("dialog", std::move(dialog));
  }

  map.emplace("http", rule_manifest({"fetch", "fetch_cancel", "fetch_cancel_body",
                                     "fetch_read_body", "fetch_send"},
                                    {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                     "allow-fetch-read-body", "allow-fetch-cancel-body"}));

  map.emplace(
      "notification",
      rule_manifest({"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                     "get_active", "get_pending", "is_permission_granted", "list_channels",
                     "notify", "permission_state", "register_action_types", "register_listener",
                     "remove_active", "remove_listener", "request_permission", "show"},
                    {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                     "allow-register-action-types", "allow-register-listener",
                     "allow-remove-listener", "allow-cancel", "allow-get-pending",
                     "allow-remove-active", "allow-get-active", "allow-check-permissions",
                     "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
                     "allow-create-channel", "allow-permission-state"}));

  {
    Manifest opener = rule_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                    {"allow-open-url", "allow-reveal-item-in-dir",
                                     "allow-default-urls"});
    // A scope only: no command, and no deny list at all.
    Permission urls = make_permission("allow-default-urls", {}, {});
    urls.scope.allow = std::vector<nlohmann::json>{url_entry("mailto:*"), url_entry("tel:*"),
                                                   url_entry("http://*"), url_entry("https://*")};
    // std::move is only a cast at this point. The map's pair copies the identifier into its key
    // before the permission is moved into its value, so the key is not taken from an emptied
    // string.
    opener.permissions.emplace(urls.identifier, std::move(urls));
    map.emplace("opener", std::move(opener));
  }

  map.emplace("process", rule_manifest({"exit", "restart"}, {"allow-exit", "allow-restart"}));

  map.emplace("updater", rule_manifest({"check", "download", "download_and_install", "install"},
                                       {"allow-check", "allow-download", "allow-install",
                                        "allow-download-and-install"}));
  return map;
}

// ---------------------------------------------------------------------------
// The allowed table

CommandGrant local_grant(Names windows, std::optional<std::uint64_t> scope = std::nullopt) {
  // The webviews list stays empty, so grants_for_call can match such a grant by window label only.
  // The local origin means that it never fits a remote page.
  CommandGrant g;
  g.scope = scope;
  for (std::string_view w : windows) g.windows.emplace_back(std::string(w));
  g.origin.local = true;
  return g;
}

// Has to produce exactly the name the page sends, because the lookup compares for equality:
// key("http", "fetch") is "plugin:http|fetch".
std::string key(std::string_view module, std::string_view command) {
  return fmt::format("{}{}|{}", kModulePrefix, module, command);
}

// A row holds a view and an initializer list and owns neither, so it must not be kept beyond the
// list it is written in.
struct ModuleRow {
  std::string_view module;
  Names commands;
};

// Returns the grants and fills scopes on the way. A grant's scope id means something only if a
// record with the same id is in that map, so both are written together below.
GrantTable build_allowed(std::map<std::uint64_t, ScopeRecord>& scopes) {
  // Commands granted to "main" alone without a scope.
  const std::initializer_list<ModuleRow> main_only = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", kShellVersionCommand, "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };

  GrantTable table;
  // A key added twice would keep its first grants and drop the later ones. Several grants for one
  // command therefore go into one vector, as for the event commands.
  auto add = [&table](std::string k, std::vector<CommandGrant> grants) {
    bool inserted = table.emplace(std::move(k), std::move(grants)).second;
    (void)inserted;  // every key is listed once
  };

  // These rows decide access, whatever the manifests list as default: "plugin:process|restart" is
  // granted, while "plugin:process|exit" has no row and is refused, although "allow-exit" is a
  // default member.
  for (const ModuleRow& row : main_only)
    for (std::string_view c : row.commands) add(key(row.module, c), {local_grant({"main"})});

  // Two grants per command: a call from "main" keeps the first, one from "fenster-3" or "lesen-3"
  // keeps the second. A star also matches nothing, so the bare label "fenster-" would fit too.
  for (std::string_view c : {"emit", "emit_to", "listen", "unlisten"})
    add(key("event", c), {local_grant({"main"}), local_grant({"fenster-*", "lesen-*"})});

  // Scope ids follow the HTTP module's default-set order, then the opener's
  // two grants; each grant gets a record of its own.
  const std::initializer_list<std::string_view> http_order = {
      "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  // Ids start at 1 and follow the order of the list above: "fetch" gets 1, "fetch_send" 3 and
  // "fetch_cancel_body" 5. Reordering or inserting a command shifts the ids after it, including
  // the opener's.
  std::uint64_t id = 1;
  for (std::string_view c : http_order) {
    ScopeRecord rec;
    rec.allow = {url_entry("https://*/*"), url_entry("https://*:*/*")};
    scopes.emplace(id, std::move(rec));
    // The grant carries the id of the record just stored, which is why id moves on only after both
    // are in place.
    add(key("http", c), {local_grant({"main"}, id)});
    ++id;
  }
  // With five HTTP commands before them, these become 6 and 7. The two records start out equal,
  // but separate ids let one be changed without the other.
  const std::uint64_t opener_main = id++;
  const std::uint64_t opener_windows = id++;
  for (std::uint64_t sid : {opener_main, opener_windows}) {
    ScopeRecord rec;
    rec.allow = {url_entry("https://*"), url_entry("http://*"), url_entry("mailto:*"),
                 url_entry("tel:*")};
    scopes.emplace(sid, std::move(rec));
  }
  // A call from "main" gets the grant with scope 6 and one from a "fenster-" or "lesen-" window
  // gets scope 7. Both are in one vector because a second add for the same key would be dropped.
  add(key("opener", "open_url"),
      {local_grant({"main"}, opener_main), local_grant({"fenster-*", "lesen-*"}, opener_windows)});
  return table;
}

}  // namespace

PermissionGate build_permission_gate() {
  PermissionGate gate;
  gate.manifests = build_manifests();
  // Also fills command_scopes, so it has to run before the loop below, which makes one cache for
  // each scope id found there.
  gate.allowed = build_allowed(gate.command_scopes);
  for (const auto& entry : gate.command_scopes)
    gate.scope_caches.emplace(entry.first, std::make_unique<ScopeCache>());
  // Caches are held by pointer because their mutex can be neither copied nor moved. The gate
  // itself can still be moved, but not copied.
  gate.global_cache = std::make_unique<ScopeCache>();
  // Lets local pages call the program's own commands without a grant; check_call still demands one
  // from remote pages.
  gate.check_own_commands = false;
  return gate;
}

}  // namespace qdx::config
