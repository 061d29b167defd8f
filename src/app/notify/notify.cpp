/*
 * Shows a notification, blocks its worker until the wait ends, and turns the user's choice into
 * events for the web interface. The default action also brings the window "main" forward; other
 * actions are passed on with the notification's tag.
 */
#include "app/notify/notify.h"

#include "app/lib.h"
#include "shell/notify_client.h"

namespace qdx::app::notify {

namespace {

shell::NotificationWaiters g_waiters{.most = kMaxWaiters};

}  // namespace

void notification_thread(NotificationJob job) {
  shell::DesktopNotification n;
  n.app_name = "Quendarimox.app";
  n.summary = job.title;
  n.body = job.body;
  n.icon = job.app_name;
  n.desktop_entry = job.app_name;
  n.suppress_sound = job.silent;
  n.actions = offered_actions(job.actions);
  // In the desktop notification specification, -1 leaves the display time to the notification
  // server.
  n.expire_ms = -1;
  // The callback may refer to job because this call blocks while job is alive.
  shell::show_and_wait(n, job.limits.call, job.reply, &g_waiters, [&job](const std::string& action) {
    if (job.app) on_notification_action(*job.app, job.tag, action);
  });
}

Actions offered_actions(const Actions& caller) {
  Actions out{{"default", "Quendarimox.app"}};
  for (const auto& a : caller)
    if (a.first != "default" && a.first.rfind("__", 0) != 0) out.push_back(a);
  return out;
}

std::size_t waiting_workers() { return g_waiters.count.load(); }

void on_notification_action(shell::App& app, const std::string& tag, const std::string& action) {
  // offered_actions drops caller ids starting with "__", so this id cannot be a caller's button.
  if (action == "__closed") return;
  if (action == "default") {
    show_main_window(app);
    app.emit("notification-clicked", tag);
    return;
  }
  app.emit("notification-action", shell::Json::array({tag, action}));
}

}  // namespace qdx::app::notify
