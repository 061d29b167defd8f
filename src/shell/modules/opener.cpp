#include "shell/modules/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/glib_owner.h"
#include "base/sys_error.h"
#include "base/worker_pool.h"
#include "shell/desktop_services.h"
#include "shell/modules/url_scope.h"

namespace qdx::shell {
namespace {

qdx::Result<qdx::Unit, std::string> launch_failed(const qdx::GErrorOwner& e) {
  return qdx::err(fmt::format("Öffnen fehlgeschlagen: {}", e.message(qdx::kUnknownErrorText)));
}

// Without a local program for the URI, GIO asks the desktop portal when
// start-up chose it (GTK_USE_PORTAL, which GIO reads too). That call may
// take up to D-Bus's 25 s, so it runs on a context of its own and ends when
// the pool stops: the exit does not wait for a portal that never answers.
// Without the portal the plain call keeps GIO's own texts.
qdx::Result<qdx::Unit, std::string> launch_default(const std::string& uri) {
  const char* portal = g_getenv("GTK_USE_PORTAL");
  if (!portal || portal[0] != '1') {
    qdx::GErrorOwner e;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, e.out())) return launch_failed(e);
    return qdx::Unit{};
  }
  struct Launch {
    bool done = false;
    bool ok = false;
    qdx::GErrorOwner error;
  } launch;
  auto cancel = qdx::GObjectRef<GCancellable>::adopt(g_cancellable_new());
  qdx::StopHook on_exit([cancel] { g_cancellable_cancel(cancel.get()); });
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, cancel.get(),
      [](GObject*, GAsyncResult* res, gpointer p) {
        auto* l = static_cast<Launch*>(p);
        l->ok = g_app_info_launch_default_for_uri_finish(res, l->error.out());
        l->done = true;
      },
      &launch);
  while (!launch.done) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (launch.ok) return qdx::Unit{};
  if (g_error_matches(launch.error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return qdx::err(std::string(kNoGuiText));
  return launch_failed(launch.error);
}

std::string file_uri(const std::string& path) {
  qdx::GObjectRef<GFile> f = qdx::GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  return qdx::take_text(g_file_get_uri(f.get()));
}

qdx::Result<qdx::Unit, std::string> check_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return qdx::err(fmt::format("Pfad nicht absolut: {}", path));
  if (path.find('\0') != std::string::npos) return qdx::err(std::string("Pfad ungültig"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return qdx::err(fmt::format("Datei nicht gefunden: {}", path));
  return qdx::Unit{};
}

std::chrono::milliseconds g_reveal_timeout{5000};

}  // namespace

qdx::Result<qdx::Unit, std::string> open_path(const std::string& path) {
  auto ok = check_path(path);
  if (!ok.ok()) return ok;
  return launch_default(file_uri(path));
}

namespace {

// One reveal, from the bus lookup to its answer; done runs once.
struct Reveal {
  std::string path;
  RevealDone done;
  qdx::GObjectRef<GCancellable> cancel;
};

bool cancelled(const qdx::GErrorOwner& e) { return g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// No program owns the file manager's name and none can be started for it.
bool no_file_manager(const qdx::GErrorOwner& e) {
  if (!e || e.get()->domain != G_DBUS_ERROR) return false;
  const int code = e.get()->code;
  return code == G_DBUS_ERROR_SERVICE_UNKNOWN || code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         (code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && code <= G_DBUS_ERROR_SPAWN_NO_MEMORY);
}

// The folder alone, without the selection; asynchronous like the call
// before it, so neither holds the thread that waits for them.
void open_folder(std::unique_ptr<Reveal> r) {
  const std::filesystem::path parent = std::filesystem::path(r->path).parent_path();
  const std::string uri = file_uri(parent.empty() ? std::string("/") : parent.string());
  GCancellable* cancel = r->cancel.get();
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Reveal> r(static_cast<Reveal*>(p));
        qdx::GErrorOwner e;
        if (g_app_info_launch_default_for_uri_finish(res, e.out())) return r->done(qdx::Unit{});
        if (cancelled(e)) return r->done(qdx::err(std::string(kNoGuiText)));
        r->done(launch_failed(e));
      },
      r.release());
}

void on_shown(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(p));
  qdx::GErrorOwner e;
  auto reply = qdx::GVariantRef::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, e.out()));
  if (reply) return r->done(qdx::Unit{});
  if (cancelled(e)) return r->done(qdx::err(std::string(kNoGuiText)));
  if (no_file_manager(e)) return open_folder(std::move(r));
  // A file manager owns the name: opening the folder as well would show a
  // second window once it answers.
  if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return r->done(qdx::err(std::string("Der Dateimanager antwortet nicht")));
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  r->done(qdx::err(fmt::format("Anzeigen im Dateimanager fehlgeschlagen: {}", e.message(qdx::kUnknownErrorText))));
}

void on_bus(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(p));
  qdx::GErrorOwner e;
  auto bus = qdx::GObjectRef<GDBusConnection>::adopt(g_bus_get_finish(res, e.out()));
  if (cancelled(e)) return r->done(qdx::err(std::string(kNoGuiText)));
  if (!bus) return open_folder(std::move(r));
  const std::string uri = file_uri(r->path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GCancellable* cancel = r->cancel.get();
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(g_reveal_timeout.count()), cancel, on_shown,
                         r.release());
}

// On the thread's default context: done runs there, from the replies.
void start_reveal(const std::string& path, RevealDone done, qdx::GObjectRef<GCancellable> cancel) {
  if (auto ok = check_path(path); !ok.ok()) return done(ok);
  auto* r = new Reveal{path, std::move(done), std::move(cancel)};
  g_bus_get(G_BUS_TYPE_SESSION, r->cancel.get(), on_bus, r);
}

}  // namespace

void reveal_item_in_dir(const std::string& path, RevealDone done) {
  start_reveal(path, std::move(done), qdx::GObjectRef<GCancellable>::adopt(g_cancellable_new()));
}

qdx::Result<qdx::Unit, std::string> reveal_item_in_dir(const std::string& path) {
  // A worker waits for the replies on a context of its own, and leaves
  // when the pool stops.
  std::optional<qdx::Result<qdx::Unit, std::string>> result;
  auto cancel = qdx::GObjectRef<GCancellable>::adopt(g_cancellable_new());
  qdx::StopHook on_exit([cancel] { g_cancellable_cancel(cancel.get()); });
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  start_reveal(path, [&result](qdx::Result<qdx::Unit, std::string> r) { result = std::move(r); }, cancel);
  while (!result) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return std::move(*result);
}

namespace modules {

ModuleHandler make_opener_module(OpenerLimits limits) {
  g_reveal_timeout = limits.reveal_call;
  return [](ModuleCall& c) {
    // Launching asks the desktop over D-Bus and revealing waits up to the
    // reveal limit for the file manager: neither may hold the GUI thread.
    auto answer = [&](std::function<qdx::Result<qdx::Unit, std::string>()> op) {
      auto respond = c.respond;
      run_off_gui(
          c.app,
          [op = std::move(op), respond] {
            auto r = op();
            respond(r.ok() ? Answer::ok(nullptr) : Answer::err_text(r.error()));
          },
          respond, Answer::err_text(kNoGuiText));
    };
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (!c.args.is_object() || !c.args.contains(key) || !c.args[key].is_string()) return std::nullopt;
      return c.args[key].get<std::string>();
    };
    if (c.command == "open_url") {
      auto url = text_arg("url");
      if (!url) return c.respond(Answer::err_text("Ungültige Argumente: „url“ fehlt")), true;
      if (c.args.contains("with") && !c.args["with"].is_null())
        return c.respond(Answer::err_text("Nur das Standardprogramm kann öffnen")), true;
      switch (check_url_scope(c.scopes, *url)) {
        case ScopeVerdict::Allowed: break;
        case ScopeVerdict::Malformed: return c.respond(Answer::err_text(fmt::format("URL ungültig: {}", *url))), true;
        case ScopeVerdict::Refused:
          return c.respond(Answer::err_text(fmt::format("URL nicht erlaubt: {}", *url))), true;
      }
      return answer([url = *url] { return launch_default(url); }), true;
    }
    if (c.command == "open_path") {
      auto path = text_arg("path");
      if (!path) return c.respond(Answer::err_text("Ungültige Argumente: „path“ fehlt")), true;
      if (c.args.contains("with") && !c.args["with"].is_null())
        return c.respond(Answer::err_text("Nur das Standardprogramm kann öffnen")), true;
      return answer([path = *path] { return open_path(path); }), true;
    }
    if (c.command == "reveal_item_in_dir") {
      auto path = text_arg("path");
      if (!path) return c.respond(Answer::err_text("Ungültige Argumente: „path“ fehlt")), true;
      return answer([path = *path] { return reveal_item_in_dir(path); }), true;
    }
    return false;
  };
}

}  // namespace modules
}  // namespace qdx::shell
