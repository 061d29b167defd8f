// One script run in a bench's page, its text as the result; the app ends
// when it has answered. Started only once the page has loaded: a script
// started while the page still loads is dropped with it ("Completion
// handler for function call is no longer reachable").
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/shell.h"

namespace bench {

struct PageScript {
  std::string* result;
  std::string script;
  std::shared_ptr<qdx::shell::App> app;
};

inline void run_page_script_now(WebKitWebView* view, PageScript* c) {
  webkit_web_view_call_async_javascript_function(
      view, c->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<PageScript*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          *c->result = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          *c->result = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        c->app->exit(0);
      },
      c);
}

inline void run_page_script(WebKitWebView* view, PageScript* c) {
  if (!webkit_web_view_is_loading(view)) return run_page_script_now(view, c);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     g_signal_handlers_disconnect_by_data(v, p);
                     run_page_script_now(v, static_cast<PageScript*>(p));
                   }),
                   c);
}

}  // namespace bench
