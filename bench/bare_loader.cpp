// The baseline for the start-up benchmark: the least a GTK + WebKitGTK
// program must do to show the same page and answer its bridge calls.
// Plain gtk_init, one window, one web view, the "app" scheme serving the
// program's own compressed asset table (the same brotli data, unpacked per
// request with the same one-shot call), the program's own page-side bridge
// and trivial native answers. Everything the real program adds on top of this
// (configuration, single instance, permission gate, dispatcher, setup hook)
// is what the benchmark weighs. What shapes WebKit's own work is done
// alike: the renderer, the window size, the spell-check languages at
// start-up and on the page's spellcheck_configure call.
//
//   bare_loader [--exit-after-first-ipc]
//
// Markers on standard output, one line each, flushed at once:
//   BENCH-FIRST-IPC cmd=<name> main_ms=<since main()> exec_ms=<since exec>
// The page's own "QDX-CHECK" console line (QDX_DEBUG_CONSOLE=1) comes from
// the web process, as in the real program.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glib_owner.h"
#include "shell/bridge_js.h"
#include "shell/embedded_assets.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIpcPrefix = "/__qdx/ipc/";

template <class T>
using GObj = qdx::GObjectRef<T>;

struct Loader {
  Clock::time_point main_start;
  std::unordered_map<std::string_view, const qdx::shell::embedded::Asset*> assets;
  bool exit_after_first_ipc = false;
  bool seen_ipc = false;
  WebKitWebView* view = nullptr;
  std::multimap<std::string, std::int64_t> listeners;  // event -> handler id
};

// Milliseconds since the kernel started this process, from /proc/self/stat
// (clock-tick resolution, 10 ms here): covers the dynamic loader as well.
double ms_since_exec() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; fields count from the last ')'.
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1e3 + now.tv_nsec / 1e6;
  return now_ms - static_cast<double>(start_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
      out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* req, int status, const char* type, std::string body) {
  auto* data = new std::string(std::move(body));
  qdx::GBytesOwner bytes(g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, data));
  const auto len = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  auto stream = GObj<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto resp = GObj<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), len));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(resp.get(), type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The bridge reads the type from the header, not from the response object.
  soup_message_headers_append(h, "Content-Type", type);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

std::string read_body(WebKitURISchemeRequest* req) {
  std::string out;
  auto s = GObj<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(req));
  if (!s) return out;
  char buf[65536];
  for (gssize n; (n = g_input_stream_read(s.get(), buf, sizeof buf, nullptr, nullptr)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The same unpacking the program does on an asset's first request.
std::optional<std::string> unpack(const qdx::shell::embedded::Asset& a) {
  std::string out(a.raw_size, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != a.raw_size)
    return std::nullopt;
  return out;
}

void set_spellcheck(WebKitWebView* view, bool enabled, std::vector<std::string> langs) {
  WebKitWebContext* ctx = webkit_web_view_get_context(view);
  webkit_web_context_set_spell_checking_enabled(ctx, enabled);
  std::vector<const gchar*> list;
  for (auto& t : langs) {
    std::replace(t.begin(), t.end(), '-', '_');
    list.push_back(t.c_str());
  }
  if (list.empty()) return;
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(ctx, list.data());
}

// The program's start-up languages: those of the first locale variable
// set, then en_US. Unknown dictionaries are dropped by WebKit.
std::vector<std::string> locale_languages() {
  std::vector<std::string> out;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = g_getenv(var);
    if (!v) continue;
    gchar** parts = g_strsplit(v, ":", -1);
    for (gchar** p = parts; *p; ++p) {
      std::string code(*p, std::strcspn(*p, ".@"));
      if (code.empty() || code == "C" || code == "POSIX") continue;
      out.push_back(code);
      if (auto us = code.find('_'); us != std::string::npos) out.push_back(code.substr(0, us));
    }
    g_strfreev(parts);
    if (!out.empty()) break;
  }
  out.emplace_back("en_US");
  return out;
}

void dispatch_event(Loader& l, const std::string& event, const Json& payload) {
  if (l.listeners.find(event) == l.listeners.end()) return;
  Json msg = {{"event", event}, {"payload", payload}};
  std::string js = "window.__QDX__&&window.__QDX__.__dispatch(" + msg.dump() + ")";
  webkit_web_view_evaluate_javascript(l.view, js.c_str(), -1, nullptr, "app://localhost/__qdx/event", nullptr,
                                      nullptr, nullptr);
}

// The answers the embedded page's checks expect, and no more.
void answer_ipc(Loader& l, WebKitURISchemeRequest* req, const std::string& cmd) {
  if (!l.seen_ipc) {
    l.seen_ipc = true;
    double main_ms = std::chrono::duration<double, std::milli>(Clock::now() - l.main_start).count();
    std::printf("BENCH-FIRST-IPC cmd=%s main_ms=%.1f exec_ms=%.0f\n", cmd.c_str(), main_ms, ms_since_exec());
    std::fflush(stdout);
    if (l.exit_after_first_ipc) _exit(0);
  }
  Json args = Json::parse(read_body(req), nullptr, false);
  if (args.is_discarded()) args = Json::object();
  auto ok = [&](const Json& v) { finish(req, 200, "application/json", v.dump()); };
  auto err = [&](const std::string& m) { finish(req, 400, "application/json", Json(m).dump()); };

  if (cmd == "plugin:app|name") return ok("quendarimox.app");
  if (cmd == "plugin:app|version") return ok("0.25.6");
  if (cmd == "plugin:event|listen" && args.contains("event") && args["event"].is_string() &&
      args.contains("handler") && args["handler"].is_number_integer()) {
    l.listeners.emplace(args["event"].get<std::string>(), args["handler"].get<std::int64_t>());
    return ok(args["handler"]);
  }
  if (cmd == "plugin:event|unlisten" && args.contains("eventId") && args["eventId"].is_number_integer()) {
    const auto id = args["eventId"].get<std::int64_t>();
    for (auto it = l.listeners.begin(); it != l.listeners.end();)
      it = it->second == id ? l.listeners.erase(it) : std::next(it);
    return ok(nullptr);
  }
  if (cmd == "plugin:event|emit" && args.contains("event") && args["event"].is_string()) {
    dispatch_event(l, args["event"].get<std::string>(), args.value("payload", Json()));
    return ok(nullptr);
  }
  if (cmd == "spellcheck_configure") {
    if (!args.contains("enabled") || !args["enabled"].is_boolean()) return err("missing required key enabled");
    // The same work the program does for this call: the dictionaries load
    // on the main thread before the answer.
    std::vector<std::string> langs;
    if (args.contains("languages") && args["languages"].is_array())
      for (const auto& v : args["languages"])
        if (v.is_string()) langs.push_back(v.get<std::string>());
    set_spellcheck(l.view, args["enabled"].get<bool>(), std::move(langs));
    return ok(nullptr);
  }
  err("Command " + cmd + " not found");
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer user) {
  auto& l = *static_cast<Loader*>(user);
  const gchar* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  if (path.rfind(kIpcPrefix, 0) == 0) {
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(req), "POST") != 0)
      return finish(req, 405, "text/plain", "POST only");
    return answer_ipc(l, req, percent_decode(std::string_view(path).substr(kIpcPrefix.size())));
  }
  path = percent_decode(path);
  if (path == "/" || path.empty()) path = "/index.html";
  auto it = l.assets.find(path);
  if (it == l.assets.end()) return finish(req, 404, "text/plain", "Not Found");
  auto body = unpack(*it->second);
  if (!body) return finish(req, 500, "text/plain", "damaged asset");
  finish(req, 200, mime_type_for(path), std::move(*body));
}

}  // namespace

int main(int argc, char** argv) {
  Loader l;
  l.main_start = Clock::now();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-after-first-ipc") == 0) {
      l.exit_after_first_ipc = true;
    } else {
      std::fprintf(stderr, "usage: %s [--exit-after-first-ipc]\n", argv[0]);
      return 2;
    }
  }
  l.assets.reserve(qdx::shell::embedded::kAssetCount);
  for (std::size_t i = 0; i < qdx::shell::embedded::kAssetCount; ++i)
    l.assets.emplace(qdx::shell::embedded::kAssets[i].path, &qdx::shell::embedded::kAssets[i]);
  // The real program picks this renderer too; without it the two would
  // differ in the drawing path, not in the shell.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_loader: no display\n");
    return 1;
  }

  auto ctx = GObj<WebKitWebContext>::adopt(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(ctx.get(), "app", on_scheme_request, &l, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");

  auto ucm = GObj<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  qdx::GOwned<WebKitUserScript, webkit_user_script_unref> bridge(
      webkit_user_script_new(qdx::shell::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm.get(), bridge.get());

  auto settings = GObj<WebKitSettings>::adopt(webkit_settings_new());
  if (const char* dbg = g_getenv("QDX_DEBUG_CONSOLE"); dbg && *dbg == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.get(), "user-content-manager",
                                            ucm.get(), "settings", settings.get(), nullptr));
  l.view = WEBKIT_WEB_VIEW(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare_loader");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(l.view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  // The program sets these at start-up as well; the page's own call then
  // finds some of them loaded.
  set_spellcheck(l.view, true, locale_languages());
  gtk_main();
  return 0;
}
