#include "shell/modules/webview.h"

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

// Every window holds one web view that carries the window's label.
bool webview_module(Core& core, ModuleCall& call) {
  const std::string& c = call.command;
  if (c == "get_all_webviews") {
    Json out = Json::array();
    std::lock_guard lock(core.mu);
    for (auto& [label, w] : core.windows)
      if (w->view_) out.push_back({{"label", label}, {"windowLabel", label}});
    call.respond(Answer::ok(std::move(out)));
    return true;
  }
  if (c != "webview_position" && c != "webview_size" && c != "internal_toggle_devtools") return false;

  std::shared_ptr<GtkWin> win;
  if (auto label = args::text(call.args, "label")) {
    win = core.window(*label);
    if (!win || !win->view_) return call.respond(Answer::err_text(fmt::format("webview not found: {}", *label))), true;
  } else {
    win = call.window ? core.window(call.window->label()) : nullptr;
    if (!win || !win->view_) return call.respond(Answer::err_text("webview not found")), true;
  }
  GtkWidget* view = GTK_WIDGET(win->view_);
  const int s = std::max(1, gtk_widget_get_scale_factor(view));
  if (c == "webview_position") {
    // Relative to the window's client area, like the page's own coordinates.
    int x = 0, y = 0;
    if (gtk_widget_get_realized(view)) gtk_widget_translate_coordinates(view, win->window_, 0, 0, &x, &y);
    return call.respond(Answer::ok(Json{{"x", x * s}, {"y", y * s}})), true;
  }
  if (c == "webview_size") {
    int w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    if (!gtk_widget_get_realized(view)) gtk_window_get_size(GTK_WINDOW(win->window_), &w, &h);
    return call.respond(Answer::ok(Json{{"width", w * s}, {"height", h * s}})), true;
  }
  // The inspector exists only where developer extras are switched on;
  // a release build answers null and opens nothing.
  WebKitSettings* settings = webkit_web_view_get_settings(win->view_);
  if (settings && webkit_settings_get_enable_developer_extras(settings)) {
    WebKitWebInspector* insp = webkit_web_view_get_inspector(win->view_);
    if (webkit_web_inspector_get_web_view(insp))
      webkit_web_inspector_close(insp);
    else
      webkit_web_inspector_show(insp);
  }
  call.respond(Answer::ok(nullptr));
  return true;
}

}  // namespace qdx::shell
