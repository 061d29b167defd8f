// The shell's built-in modules called from the embedded page in real
// WebKitGTK windows: every granted key of window, webview, app, event, path,
// image, resources, menu and tray answers with its shape, resources that do
// not exist or are of another kind are refused clearly, and a separate
// window is refused everything but the event commands.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "gui/page_driver.h"
#include "shell/shell.h"
#include "support/gui_app.h"

namespace {

using Json = nlohmann::json;
using qdx::test::run_in_page;

// Says how a row's answer is judged in the switch of the first test. Eq needs a successful call
// whose whole JSON value equals the expected one, Err needs a rejected call whose error contains
// the given text, and Shape needs success plus a tag that check_shape accepts, for answers that
// vary from run to run, such as positions and ids.
enum class Want { Eq, Err, Shape };

// One call made from the page and what must come back. The table is plain aggregate data: save has
// a default, so a row that keeps nothing simply ends after expect.
struct Row {
  const char* name;  // what the row shows
  // The page script puts "plugin:" in front of this to invoke it, and the coverage check compares
  // it with granted keys cut after those seven characters, so it must be spelled exactly like the
  // rest of the key.
  const char* cmd;   // "window|title" for plugin:window|title
  // Replacement works at any depth: {"rid":"$menu","items":["$item","$check"]} gets three ids
  // before the call. A lone "$" is left as it is. $png and $png_path come from the test itself,
  // not from a row.
  const char* args;  // JSON; "$x" strings are ids saved by earlier rows
  Want want;
  // The text for Err is searched in the JSON dump of the error, so an error given as a string and
  // one given as an object both work, but a double quote inside a message appears there with a
  // backslash before it. For Eq, a "rid" of "$" accepts any unsigned number.
  const char* expect;  // Eq: JSON; Err: part of the error text; Shape: a tag
  // Filled when the call succeeds. If it fails, later rows that use the name send undefined
  // instead of an id, so one broken row can make a group of following rows fail; look at the first
  // failure first.
  const char* save = nullptr;  // keeps the answer's rid (or the answer) as $save
};

// Rows run in order in the main window; later rows use ids of earlier ones.
const Row kRows[] = {
    // window
    {"title of the calling window", "window|title", "{}", Want::Eq, R"("Quendarimox.app")"},
    {"title of another window by label", "window|title", R"({"label":"lesen-1a"})", Want::Eq, R"("Lesen")"},
    {"unknown label", "window|title", R"({"label":"nope"})", Want::Err, "window not found: nope"},
    {"scale factor without GDK_SCALE", "window|scale_factor", "{}", Want::Eq, "1.0"},
    {"inner position", "window|inner_position", "{}", Want::Shape, "point"},
    {"outer position", "window|outer_position", "{}", Want::Shape, "point"},
    {"inner size is the configured size", "window|inner_size", "{}", Want::Eq, R"({"width":640,"height":480})"},
    {"outer size", "window|outer_size", "{}", Want::Shape, "size"},
    {"not fullscreen", "window|is_fullscreen", "{}", Want::Eq, "false"},
    {"not minimized", "window|is_minimized", "{}", Want::Eq, "false"},
    {"not maximized", "window|is_maximized", "{}", Want::Eq, "false"},
    {"focus is a boolean", "window|is_focused", "{}", Want::Shape, "bool"},
    {"decorated", "window|is_decorated", "{}", Want::Eq, "true"},
    {"resizable", "window|is_resizable", "{}", Want::Eq, "true"},
    {"maximizable", "window|is_maximizable", "{}", Want::Eq, "true"},
    {"minimizable", "window|is_minimizable", "{}", Want::Eq, "true"},
    {"closable", "window|is_closable", "{}", Want::Eq, "true"},
    {"visible", "window|is_visible", "{}", Want::Eq, "true"},
    {"hidden window by label", "window|is_visible", R"({"label":"lesen-1a"})", Want::Eq, "false"},
    {"enabled", "window|is_enabled", "{}", Want::Eq, "true"},
    {"not always on top", "window|is_always_on_top", "{}", Want::Eq, "false"},
    {"theme", "window|theme", "{}", Want::Eq, R"("light")"},
    {"current monitor is the screen", "window|current_monitor", "{}", Want::Shape, "screen"},
    {"primary monitor is the screen", "window|primary_monitor", "{}", Want::Shape, "screen"},
    {"monitors", "window|available_monitors", "{}", Want::Shape, "screens"},
    {"monitor at a point", "window|monitor_from_point", R"({"x":10,"y":10})", Want::Shape, "screen"},
    {"no monitor far away", "window|monitor_from_point", R"({"x":-50000,"y":0})", Want::Eq, "null"},
    {"point needs numbers", "window|monitor_from_point", R"({"x":"1"})", Want::Err, "`x` and `y`"},
    {"cursor position", "window|cursor_position", "{}", Want::Shape, "point"},
    {"activity name is Android's", "window|activity_name", "{}", Want::Err, "Android only"},
    {"scene identifier is iOS's", "window|scene_identifier", "{}", Want::Err, "iOS only"},
    {"toggle maximize answers null", "window|internal_toggle_maximize", "{}", Want::Eq, "null"},
    {"all windows", "window|get_all_windows", "{}", Want::Eq, R"(["lesen-1a","main"])"},
    // webview
    {"all web views", "webview|get_all_webviews", "{}", Want::Eq,
     R"([{"label":"lesen-1a","windowLabel":"lesen-1a"},{"label":"main","windowLabel":"main"}])"},
    {"web view fills the window", "webview|webview_position", "{}", Want::Eq, R"({"x":0,"y":0})"},
    {"web view size", "webview|webview_size", "{}", Want::Eq, R"({"width":640,"height":480})"},
    {"devtools off in this build", "webview|internal_toggle_devtools", "{}", Want::Eq, "null"},
    // app
    {"version", "app|version", "{}", Want::Eq, R"("0.25.6")"},
    {"name", "app|name", "{}", Want::Eq, R"("quendarimox.app")"},
    {"identifier", "app|identifier", "{}", Want::Shape, "string"},
    {"shell version", "app|tessel_version", "{}", Want::Eq, R"("0.1.0")"},
    {"no package in a build folder", "app|bundle_type", "{}", Want::Eq, "null"},
    {"several windows", "app|supports_multiple_windows", "{}", Want::Eq, "true"},
    {"listener id comes back", "app|register_listener", R"({"event":"resumed","handler":7})", Want::Eq, "7"},
    {"listener removed", "app|remove_listener", R"({"event":"resumed","channelId":7})", Want::Eq, "null"},
    {"listener needs an event", "app|register_listener", "{}", Want::Err, "`event`"},
    // event
    {"listen", "event|listen", R"({"event":"modtest","handler":3})", Want::Eq, "3"},
    {"emit", "event|emit", R"({"event":"modtest","payload":1})", Want::Eq, "null"},
    {"emit to one window", "event|emit_to", R"({"target":"main","event":"modtest"})", Want::Eq, "null"},
    {"unlisten", "event|unlisten", R"({"event":"modtest","eventId":3})", Want::Eq, "null"},
    {"event names are checked", "event|emit", R"({"event":"bad name"})", Want::Err, "invalid args"},
    // path
    {"join", "path|join", R"({"paths":["a","b/../c",""]})", Want::Eq, R"("a/c")"},
    {"normalize", "path|normalize", R"({"path":"/a//b/./c/.."})", Want::Eq, R"("/a/b")"},
    {"dirname", "path|dirname", R"({"path":"/a/b/c.txt"})", Want::Eq, R"("/a/b")"},
    {"extname", "path|extname", R"({"path":"x.tar.gz"})", Want::Eq, R"(".gz")"},
    {"basename without extension", "path|basename", R"({"path":"/a/b.txt","ext":".txt"})", Want::Eq, R"("b")"},
    {"absolute", "path|is_absolute", R"({"path":"/x"})", Want::Eq, "true"},
    {"resolve", "path|resolve", R"({"paths":["/tmp","x","..","y"]})", Want::Eq, R"("/tmp/y")"},
    {"a NUL in a path is refused", "path|normalize", "{\"path\":\"a\\u0000b\"}", Want::Err, "without NUL"},
    {"application data folder", "path|resolve_directory", R"({"directory":"appData"})", Want::Shape, "appdata"},
    {"no way out of a folder", "path|resolve_directory", R"({"directory":"appData","path":"../x"})", Want::Err,
     "must stay inside"},
    {"unknown folder name", "path|resolve_directory", R"({"directory":"nope"})", Want::Err, "unknown directory"},
    // image
    {"image from pixels", "image|new", R"({"rgba":[255,0,0,255,0,255,0,255],"width":2,"height":1})", Want::Shape,
     "number", "img"},
    {"pixels must fit the size", "image|new", R"({"rgba":[1,2,3,4],"width":2,"height":1})", Want::Err,
     "rgba holds 4 bytes; 2x1 pixels need 8"},
    {"image size", "image|size", R"({"rid":"$img"})", Want::Eq, R"({"width":2,"height":1})"},
    {"image pixels as bytes", "image|rgba", R"({"rid":"$img"})", Want::Eq, "[255,0,0,255,0,255,0,255]"},
    {"image from PNG bytes", "image|from_bytes", R"({"bytes":"$png"})", Want::Shape, "number", "png_img"},
    {"size of the PNG", "image|size", R"({"rid":"$png_img"})", Want::Eq, R"({"width":3,"height":2})"},
    {"bytes that are no picture", "image|from_bytes", R"({"bytes":[1,2,3]})", Want::Err, "image not readable"},
    {"image from a file", "image|from_path", R"({"path":"$png_path"})", Want::Shape, "number"},
    {"missing file", "image|from_path", R"({"path":"/nonexistent/x.png"})", Want::Err, "image file not found"},
    // menu
    {"new menu", "menu|new", R"({"kind":"menu","options":{}})", Want::Shape, "made", "menu"},
    {"new entry", "menu|new", R"({"kind":"item","options":{"id":"open","text":"&Öffnen"}})", Want::Eq,
     R"({"rid":"$","id":"open"})", "item"},
    {"new check entry", "menu|new", R"({"kind":"check","options":{"id":"c","text":"C","checked":true}})",
     Want::Shape, "made", "check"},
    {"new submenu", "menu|new", R"({"kind":"submenu","options":{"id":"sub","text":"Sub"}})", Want::Shape, "made",
     "sub"},
    {"new icon entry", "menu|new", R"({"kind":"icon","options":{"id":"ic","text":"I","icon":"$img"}})",
     Want::Shape, "made", "icon"},
    {"unknown kind", "menu|new", R"({"kind":"wheel","options":{}})", Want::Err, "unknown menu kind"},
    {"append", "menu|append", R"({"rid":"$menu","items":["$item","$check"]})", Want::Eq, "null"},
    {"prepend", "menu|prepend", R"({"rid":"$menu","items":"$sub"})", Want::Eq, "null"},
    {"insert", "menu|insert", R"({"rid":"$menu","items":["$icon"],"position":1})", Want::Eq, "null"},
    {"entries in order", "menu|items", R"({"rid":"$menu"})", Want::Shape, "ids:sub,ic,open,c"},
    {"an entry is in one menu only", "menu|append", R"({"rid":"$sub","items":["$item"]})", Want::Err,
     "already in a menu"},
    {"second submenu", "menu|new", R"({"kind":"submenu","options":{"id":"sub2","text":"Sub 2"}})", Want::Shape,
     "made", "sub2"},
    {"a submenu cannot hold itself", "menu|append", R"({"rid":"$sub2","items":["$sub2"]})", Want::Err,
     "would hold itself"},
    {"get by id", "menu|get", R"({"rid":"$menu","id":"c"})", Want::Shape, "id:c"},
    {"get of a missing id", "menu|get", R"({"rid":"$menu","id":"zz"})", Want::Eq, "null"},
    {"text as given", "menu|text", R"({"rid":"$item"})", Want::Eq, R"("&Öffnen")"},
    {"set text", "menu|set_text", R"({"rid":"$item","text":"A && B"})", Want::Eq, "null"},
    {"text after set", "menu|text", R"({"rid":"$item"})", Want::Eq, R"("A && B")"},
    {"enabled", "menu|is_enabled", R"({"rid":"$item"})", Want::Eq, "true"},
    {"disable", "menu|set_enabled", R"({"rid":"$item","enabled":false})", Want::Eq, "null"},
    {"disabled", "menu|is_enabled", R"({"rid":"$item"})", Want::Eq, "false"},
    {"checked", "menu|is_checked", R"({"rid":"$check"})", Want::Eq, "true"},
    {"uncheck", "menu|set_checked", R"({"rid":"$check","checked":false})", Want::Eq, "null"},
    {"unchecked", "menu|is_checked", R"({"rid":"$check"})", Want::Eq, "false"},
    {"plain entry has no check", "menu|is_checked", R"({"rid":"$item"})", Want::Err, "not a check entry"},
    {"accelerator", "menu|set_accelerator", R"({"rid":"$item","accelerator":"CmdOrCtrl+Shift+N"})", Want::Eq,
     "null"},
    {"accelerator removed", "menu|set_accelerator", R"({"rid":"$item","accelerator":null})", Want::Eq, "null"},
    {"bad accelerator", "menu|set_accelerator", R"({"rid":"$item","accelerator":"Hyper+Q"})", Want::Err,
     "invalid accelerator"},
    {"icon of an icon entry", "menu|set_icon", R"({"rid":"$icon","icon":"$img"})", Want::Eq, "null"},
    {"icon of a plain entry", "menu|set_icon", R"({"rid":"$item","icon":"$img"})", Want::Err,
     "not an icon entry"},
    {"remove", "menu|remove", R"({"rid":"$menu","item":"$check"})", Want::Eq, "null"},
    {"remove twice", "menu|remove", R"({"rid":"$menu","item":"$check"})", Want::Err, "not in this menu"},
    {"remove at", "menu|remove_at", R"({"rid":"$menu","position":0})", Want::Shape, "id:sub"},
    {"remove past the end", "menu|remove_at", R"({"rid":"$menu","position":99})", Want::Eq, "null"},
    {"popup in a shown window", "menu|popup", R"({"rid":"$menu"})", Want::Eq, "null"},
    {"default menu", "menu|create_default", "{}", Want::Shape, "made"},
    {"no menu bars", "menu|set_as_app_menu", R"({"rid":"$menu"})", Want::Err, "menu bars are not shown"},
    {"no window menu bars", "menu|set_as_window_menu", R"({"rid":"$menu"})", Want::Err, "menu bars are not shown"},
    {"help menu is macOS's", "menu|set_as_help_menu_for_nsapp", R"({"rid":"$menu"})", Want::Err, "macOS only"},
    {"windows menu is macOS's", "menu|set_as_windows_menu_for_nsapp", R"({"rid":"$menu"})", Want::Err,
     "macOS only"},
    // tray, with no tray host on this bus: the icon waits for one
    {"made without a tray host", "tray|new", R"({"options":{"id":"t"}})", Want::Shape, "made"},
    {"same id again", "tray|new", R"({"options":{"id":"t"}})", Want::Err, "a tray icon with id `t` already exists"},
    {"removed", "tray|remove_by_id", R"({"id":"t"})", Want::Eq, "null"},
    {"no icon of that id", "tray|get_by_id", R"({"id":"t"})", Want::Eq, "null"},
    {"removing a missing icon", "tray|remove_by_id", R"({"id":"t"})", Want::Err, "tray icon `t` not found"},
    {"a menu is no tray icon", "tray|set_icon", R"({"rid":"$menu","icon":"$img"})", Want::Err,
     "is not a tray icon (it is a menu)"},
    {"unknown rid: menu", "tray|set_menu", R"({"rid":424242,"menu":"$menu"})", Want::Err,
     "resource id 424242 not found"},
    {"unknown rid: tooltip", "tray|set_tooltip", R"({"rid":424242,"tooltip":"x"})", Want::Err, "not found"},
    {"unknown rid: title", "tray|set_title", R"({"rid":424242,"title":"x"})", Want::Err, "not found"},
    {"unknown rid: visible", "tray|set_visible", R"({"rid":424242,"visible":true})", Want::Err, "not found"},
    {"unknown rid: temp dir", "tray|set_temp_dir_path", R"({"rid":424242,"path":"/tmp"})", Want::Err,
     "not found"},
    {"unknown rid: template", "tray|set_icon_as_template", R"({"rid":424242,"asTemplate":true})", Want::Err,
     "not found"},
    {"unknown rid: icon with template", "tray|set_icon_with_as_template", R"({"rid":424242,"asTemplate":true})",
     Want::Err, "not found"},
    {"unknown rid: left click", "tray|set_show_menu_on_left_click", R"({"rid":424242,"onLeft":true})", Want::Err,
     "not found"},
    // resources
    {"an image is no menu", "menu|items", R"({"rid":"$img"})", Want::Err, "is not a menu (it is an image)"},
    {"a menu is no image", "image|size", R"({"rid":"$menu"})", Want::Err, "is not an image (it is a menu)"},
    {"an id that never was", "resources|close", R"({"rid":999999})", Want::Err, "resource id 999999 not found"},
    {"rid must be a number", "resources|close", R"({"rid":"x"})", Want::Err, "resource id"},
    {"close", "resources|close", R"({"rid":"$png_img"})", Want::Eq, "null"},
    {"closed id is gone", "image|size", R"({"rid":"$png_img"})", Want::Err, "not found"},
    {"close twice", "resources|close", R"({"rid":"$png_img"})", Want::Err, "not found"},
};

// Takes {rows, vars} as arg and makes the calls strictly one after another, because a row may need
// an id saved by the one before. A rejected call is caught and recorded as {ok: false}, so the
// loop goes on and out has one entry per row, in table order. Bytes arriving as an ArrayBuffer are
// turned into a number array, since an ArrayBuffer has no JSON form of its own. The truthiness
// test in sub lets null through unchanged, which the row that removes an accelerator relies on.
const char* kRunner = R"JS(
const vars = arg.vars;
const sub = (v) => {
  if (typeof v === 'string' && v.startsWith('$') && v.length > 1) return vars[v.slice(1)];
  if (Array.isArray(v)) return v.map(sub);
  if (v && typeof v === 'object') { const o = {}; for (const k in v) o[k] = sub(v[k]); return o; }
  return v;
};
const out = [];
for (const row of arg.rows) {
  let r;
  try {
    let value = await window.__QDX__.invoke('plugin:' + row.cmd, sub(row.args));
    if (value instanceof ArrayBuffer) value = Array.from(new Uint8Array(value));
    r = {ok: true, value};
    if (row.save) vars[row.save] = (value && typeof value === 'object' && 'rid' in value) ? value.rid : value;
  } catch (e) {
    r = {ok: false, value: e instanceof Error ? String(e) : e};
  }
  out.push(r);
}
return {out, vars};
)JS";

// Encodes a picture of one opaque colour in memory, so the test needs no image file beside it. The
// fill value is read as red, green, blue, alpha, one byte each; the last byte, ff, makes it
// opaque.
std::vector<std::uint8_t> png_bytes(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x336699ff);
  gchar* buf = nullptr;
  gsize len = 0;
  // The first nullptr is the error slot; the last one ends the variable list of option pairs and
  // must stay, or the function would read on past its arguments.
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  // The bytes are copied out here because the encoder's buffer belongs to the caller and is
  // released with g_free on the next line.
  std::vector<std::uint8_t> out(buf, buf + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// Exactly two members are accepted, so an extra field in the answer fails too. Negative and
// fractional coordinates pass. The object test comes first because looking up a name in a JSON
// value of another type throws.
bool is_point(const Json& v) { return v.is_object() && v.size() == 2 && v["x"].is_number() && v["y"].is_number(); }
// Stricter than is_point: the parser stores 640 as an unsigned integer, while 640.0 and -1 get
// other number types and fail. The width must also be above zero.
bool is_size(const Json& v) {
  return v.is_object() && v.size() == 2 && v["width"].is_number_unsigned() && v["height"].is_number_unsigned() &&
         v["width"].get<int>() > 0;
}
// The Xvfb screen of with-display.sh.
bool is_screen(const Json& v) {
  // Compared with fixed numbers, one screen of 1280 by 900 at the origin with scale 1, so a change
  // of the virtual screen's size has to be made here as well. The work area is checked for form
  // alone, and further fields in the answer are allowed.
  return v.is_object() && v["name"].is_string() && v["position"] == Json({{"x", 0}, {"y", 0}}) &&
         v["size"] == Json({{"width", 1280}, {"height", 900}}) && v["scaleFactor"] == 1.0 &&
         is_point(v["workArea"]["position"]) && is_size(v["workArea"]["size"]);
}

// Returns an empty string when the value fits the tag and otherwise a message with the value in
// it. The caller compares the result with "", so a mismatch prints what really arrived.
std::string check_shape(const std::string& tag, const Json& v, const std::string& identifier) {
  // Stays false when no branch knows the tag, so a misspelt tag in the table fails its row instead
  // of passing unnoticed.
  bool ok = false;
  // Fixed tags are compared whole; the last two are prefixes with data behind them, and
  // rfind(prefix, 0) == 0 means "starts with". "ids:" does not start with "id:", as its third
  // character is an s, so the order of those two branches does not matter. Each branch tests the
  // type before it reads the value. "number" also refuses 0.
  if (tag == "point") ok = is_point(v);
  else if (tag == "size") ok = is_size(v);
  else if (tag == "bool") ok = v.is_boolean();
  else if (tag == "string") ok = v.is_string() && !v.get<std::string>().empty();
  else if (tag == "number") ok = v.is_number_unsigned() && v.get<std::uint64_t>() > 0;
  else if (tag == "screen") ok = is_screen(v);
  else if (tag == "screens") ok = v.is_array() && v.size() == 1 && is_screen(v[0]);
  else if (tag == "made") ok = v.is_object() && v["rid"].is_number_unsigned() && v["id"].is_string();
  else if (tag == "appdata") ok = v.is_string() && v.get<std::string>().ends_with("/" + identifier) && v.get<std::string>()[0] == '/';
  else if (tag.rfind("id:", 0) == 0)
    ok = v.is_object() && v["id"] == tag.substr(3) && v["rid"].is_number_unsigned() && v["kind"].is_string();
  else if (tag.rfind("ids:", 0) == 0) {
    // Joins the entries' ids with commas, with "?" for an entry that has none, so one comparison
    // covers number, identity and order.
    std::string ids;
    // An answer that is no array leaves the list empty, which cannot equal a tag that names
    // entries.
    if (v.is_array())
      for (const auto& e : v) ids += (ids.empty() ? "" : ",") + e.value("id", std::string("?"));
    // Cuts off the four characters of "ids:". For the menu rows, append gives open,c; prepend
    // makes it sub,open,c; insert at position 1 makes it sub,ic,open,c, which is the text
    // expected.
    ok = ids == tag.substr(4);
  }
  return ok ? std::string() : "shape " + tag + " expected, got " + v.dump();
}

// Holds no state of its own; each test starts its own application through run() and hands results
// out through variables its lambda captures by reference. Both tests read these straight after
// run(), so run_app has to be finished with the steps when it returns.
class Modules : public ::testing::Test {
 protected:
  // Runs steps(app) on the GUI thread once both windows' pages are up.
  void run(std::function<void(qdx::shell::App&)> steps) {
    // The w= part of the address is how the steps find the right web view later, and the label is
    // what rows name and what the two windows' permissions are told apart by.
    qdx::shell::WindowBuilder main("main", "index.html?w=main");
    // The rows for the inner size and the web view size expect exactly these numbers.
    main.inner_size(640, 480);
    qdx::shell::WindowBuilder other("lesen-1a", "index.html?w=lesen");
    // Title and hidden state are both expected by rows that ask about lesen-1a by label. The
    // second test shows the window itself.
    other.title("Lesen").visible(false);
    qdx::test::run_app({main, other}, std::move(steps));
  }
};

// Works in three steps: compare the table with the permission gate, send the whole table to the
// main window's page in one script, then judge the collected answers here. Judging outside the
// page lets a wrong answer be reported while the remaining rows are still checked.
TEST_F(Modules, EveryGrantedKeyAnswersWithItsShape) {
  const auto gate = qdx::config::build_permission_gate();
  const std::set<std::string> mine = {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  std::set<std::string> granted, covered;
  for (const auto& [key, grants] : gate.allowed) {
    // For "plugin:window|title" the bar is at 13, so substr(7, 6) gives "window" and substr(7)
    // gives "window|title", the spelling used in the table. Keys of other modules are passed over.
    auto bar = key.find('|');
    if (mine.count(key.substr(7, bar - 7))) granted.insert(key.substr(7));
  }
  // A set, because many commands have several rows, for instance one for success and one for an
  // error.
  for (const Row& r : kRows) covered.insert(r.cmd);
  for (const auto& k : granted) EXPECT_TRUE(covered.count(k)) << "no row calls " << k;
  // Pins the number of grants in these modules, so that adding or dropping one is noticed even if
  // the table still covers the rest. The other test expects the same number and has to change with
  // it.
  EXPECT_EQ(granted.size(), 92u);

  // An array and not a pointer to a literal, since mkstemps writes the unique name over the six X.
  // Its second argument, 4, is the length of ".png", which has to stay at the end.
  char png_path[] = "/tmp/qdx-modules-XXXXXX.png";
  int fd = mkstemps(png_path, 4);
  ASSERT_GE(fd, 0);
  // The 3 by 2 size is what the row "size of the PNG" expects. The same bytes go into the file and
  // into the page's variables, so both ways of loading are tried.
  auto png = png_bytes(3, 2);
  ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(fd);

  // Stays null if an assertion inside the lambda fails, as that leaves the lambda and not the
  // test. The check for "out" after the run then stops the test.
  Json result;
  run([&](qdx::shell::App&) {
    WebKitWebView* view = qdx::test::view_with_uri_part("w=main");
    ASSERT_TRUE(view);
    // The script calls window.__QDX__.invoke at once, so the bridge must be there before it is
    // sent.
    ASSERT_TRUE(qdx::test::wait_for_bridge(view));
    Json rows = Json::array();
    for (const Row& r : kRows) {
      // The arguments are parsed here, so a table entry with broken JSON throws before anything
      // reaches the page.
      Json row = {{"cmd", r.cmd}, {"args", Json::parse(r.args)}};
      // Left out when there is nothing to keep; the script then reads undefined and skips the
      // saving.
      if (r.save) row["save"] = r.save;
      rows.push_back(row);
    }
    // The byte vector becomes a JSON array of numbers, the form in which image|from_bytes is given
    // its data here.
    result = run_in_page(view, kRunner, {{"rows", rows}, {"vars", {{"png", png}, {"png_path", png_path}}}}, 60000);
  });
  // Only now, because a row loads the picture from this path during the run.
  unlink(png_path);
  ASSERT_TRUE(result.contains("out")) << result.dump();
  const Json& out = result["out"];
  // Answers are matched to rows by index below, so a differing count has to stop the test.
  ASSERT_EQ(out.size(), std::size(kRows));
  // Taken from the same generated configuration the application uses, so the check of the data
  // folder's last part follows a changed identifier.
  const std::string identifier = qdx::config::generated_context(qdx::shell::embedded_asset_provider()).config.identifier;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    const Json& got = out[i];
    // All rows share the same assertions, so without this a failure would not say which row it
    // belongs to.
    SCOPED_TRACE(std::string(r.name) + " (" + r.cmd + " " + r.args + ")");
    ASSERT_TRUE(got.is_object() && got["ok"].is_boolean()) << got.dump();
    switch (r.want) {
      case Want::Eq: {
        Json want = Json::parse(r.expect);
        // A copy, because the id in it may be overwritten before the comparison.
        Json value = got["value"];
        // Ids are not known beforehand. With {"rid":"$","id":"open"} expected, an answer
        // {"rid":12,"id":"open"} has its 12 checked for type and then replaced by "$", so the
        // comparison still covers all other fields. The object test must come first, since value()
        // throws on other types.
        if (want.is_object() && want.value("rid", Json()) == "$") {  // any rid
          ASSERT_TRUE(value.is_object() && value["rid"].is_number_unsigned()) << value.dump();
          value["rid"] = "$";
        }
        // Checked apart from the value, because a rejected call could carry a value that happens
        // to equal the expected one.
        EXPECT_TRUE(got["ok"].get<bool>()) << got.dump();
        EXPECT_EQ(value, want);
        break;
      }
      case Want::Err:
        EXPECT_FALSE(got["ok"].get<bool>()) << got.dump();
        // A part of the text is enough, so wording around it may change without touching the
        // table.
        EXPECT_NE(got["value"].dump().find(r.expect), std::string::npos) << got.dump();
        break;
      case Want::Shape:
        EXPECT_TRUE(got["ok"].get<bool>()) << got.dump();
        // Runs even if the call was rejected; the message then shows the error that came instead
        // of the value.
        EXPECT_EQ(check_shape(r.expect, got["value"], identifier), "");
        break;
    }
  }
}

// Tries each key granted in these modules from the separate window, then some ungranted ones from
// the main window. The refusal text is compared in full, so a call that got past the permission
// check and failed later, say over missing arguments, does not count as refused.
TEST_F(Modules, SeparateWindowGetsOnlyTheEventCommands) {
  const auto gate = qdx::config::build_permission_gate();
  // Must name the same modules as the set in the first test, as both expect 92 keys.
  const std::set<std::string> mine = {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
  Json keys = Json::array();
  for (const auto& [key, grants] : gate.allowed) {
    auto bar = key.find('|');
    // The whole key is kept here, prefix included, because the script invokes it as it stands and
    // files the outcome under it.
    if (mine.count(key.substr(7, bar - 7))) keys.push_back(key);
  }
  // Keys no window holds are refused to the main window too.
  const Json never = {"plugin:window|set_title", "plugin:window|close", "plugin:webview|print", "plugin:app|exit",
                      "plugin:window|start_dragging"};
  // Gives back an object from key to "passed" or the error. The event commands get one argument
  // object with enough fields for all of them, so they can succeed; the others get an empty one,
  // as they are expected to be refused before their arguments matter.
  const char* body = R"JS(
const out = {};
for (const k of arg.keys) {
  try { await window.__QDX__.invoke(k, k.startsWith('plugin:event|') ? {event: 'x', handler: 1, eventId: 1, target: 'main'} : {}); out[k] = 'passed'; }
  catch (e) { out[k] = e instanceof Error ? String(e) : e; }
}
return out;
)JS";
  // Both stay null if the steps stop early. The size check and the comparisons with the refusal
  // text then fail.
  Json from_lesen, from_main;
  run([&](qdx::shell::App& app) {
    app.window("lesen-1a")->show();
    WebKitWebView* lesen = qdx::test::view_with_uri_part("w=lesen");
    WebKitWebView* main = qdx::test::view_with_uri_part("w=main");
    ASSERT_TRUE(lesen && main);
    ASSERT_TRUE(qdx::test::wait_for_bridge(lesen));
    ASSERT_TRUE(qdx::test::wait_for_bridge(main));
    from_lesen = run_in_page(lesen, body, {{"keys", keys}});
    from_main = run_in_page(main, body, {{"keys", never}});
  });
  // Without this an empty answer would pass, since the loop below would have nothing to check.
  ASSERT_EQ(from_lesen.size(), 92u) << from_lesen.dump();
  for (const auto& [k, v] : from_lesen.items()) {
    if (k.rfind("plugin:event|", 0) == 0)
      EXPECT_EQ(v, "passed") << k;
    else
      EXPECT_EQ(v, "Command " + k + " not allowed by ACL");
  }
  // A key missing from the answer is read as null, which differs from the text, so a call that was
  // never made fails as well.
  for (const auto& k : never) EXPECT_EQ(from_main[k.get<std::string>()], "Command " + k.get<std::string>() + " not allowed by ACL");
}

}  // namespace
