// Runs script in a window's page from a GUI test and waits for its answer
// in a nested main loop, so a test reads as a sequence of steps.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace qdx::test {

// The web view of the toplevel whose title or first child matches; the
// shell puts one web view straight into each window.
inline WebKitWebView* view_of(GtkWidget* window) {
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Finds the window of a page by its URL's query text ("w=main").
inline WebKitWebView* view_with_uri_part(const std::string& part) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    WebKitWebView* v = view_of(GTK_WIDGET(l->data));
    const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
    if (uri && std::string(uri).find(part) != std::string::npos) found = v;
  }
  g_list_free(all);
  return found;
}

// Runs `body` as an async function with `arg` (a JSON value) bound to the
// name `arg`; the body returns a JSON-able value. Gives {"error": text} when
// the script threw or did not finish within timeout_ms.
inline nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, const nlohmann::json& arg,
                                  int timeout_ms = 20000) {
  struct Wait {
    GMainLoop* loop;
    nlohmann::json out;
    bool done = false;
    bool abandoned = false;
  };
  // Heap-held: a script that answers after the timeout finds it still there.
  auto* wait = new Wait{g_main_loop_new(nullptr, FALSE), nullptr};
  const std::string fn = "const arg = JSON.parse(argText); const r = await (async () => {" + body +
                         "})(); return JSON.stringify(r === undefined ? null : r);";
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "argText", g_variant_new_string(arg.dump().c_str()));
  webkit_web_view_call_async_javascript_function(
      view, fn.c_str(), -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* w = static_cast<Wait*>(p);
        GError* err = nullptr;
        if (w->abandoned) {
          JSCValue* late = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (late) g_object_unref(late);
          if (err) g_error_free(err);
          g_main_loop_unref(w->loop);
          delete w;
          return;
        }
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          w->out = {{"error", err ? err->message : "no value"}};
          if (err) g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          w->out = nlohmann::json::parse(s ? s : "null", nullptr, false);
          g_free(s);
          g_object_unref(v);
        }
        w->done = true;
        g_main_loop_quit(w->loop);
      },
      wait);
  guint timer = g_timeout_add(timeout_ms, [](gpointer p) -> gboolean {
    g_main_loop_quit(static_cast<Wait*>(p)->loop);
    return G_SOURCE_REMOVE;
  }, wait);
  g_main_loop_run(wait->loop);
  if (!wait->done) {
    wait->abandoned = true;
    return {{"error", "timeout"}};
  }
  g_source_remove(timer);
  nlohmann::json out = std::move(wait->out);
  g_main_loop_unref(wait->loop);
  delete wait;
  return out;
}

// Waits until the page's bridge is there and the document has loaded.
inline bool wait_for_bridge(WebKitWebView* view, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    auto r = run_in_page(view, "return !!window.__QDX__ && document.readyState === 'complete';", nullptr, 2000);
    if (r == true) return true;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }
  return false;
}

// Spins the loop for a while (a window manager's answer, a bus reply).
inline void pump(int ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(ms, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Pumps the loop until done() holds, for at most ms milliseconds; done()'s
// last answer.
template <class F>
bool wait_until(F done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    pump(20);
  }
  return done();
}

// Runs this test binary again in a child with `var` set to `value` and only
// the test `filter`: for what must hold before GTK starts. The child's pid,
// or -1 when it could not be started.
inline pid_t rerun_self(const char* var, const char* value, const std::string& filter) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  const std::string arg = "--gtest_filter=" + filter;
  pid_t pid = fork();
  if (pid == 0) {
    setenv(var, value, 1);
    execl(self, self, arg.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace qdx::test
