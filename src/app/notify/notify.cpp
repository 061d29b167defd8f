#include "app/notify/notify.h"

#include <memory>

#include "base/worker_pool.h"

#include "app/lib.h"
#include "shell/notify_client.h"

namespace qdx::app::notify {

namespace {

std::atomic<std::size_t> g_waiters{0};

// The reply channel's sending end: exactly one answer; dropped unanswered
// it answers "channel closed".
class Reply {
 public:
  explicit Reply(shell::Responder r) : r_(std::move(r)) {}
  Reply(Reply&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  ~Reply() {
    if (r_) r_(shell::Answer::err_text("channel closed"));
  }
  void send(shell::Answer a) {
    if (auto r = std::exchange(r_, nullptr)) r(std::move(a));
  }

 private:
  shell::Responder r_;
};

void notification_thread(NotificationJob job, Reply reply) {
  shell::DesktopNotification n;
  n.app_name = "Quendarimox.app";
  n.summary = job.title;
  n.body = job.body;
  n.icon = job.app_name;
  n.desktop_entry = job.app_name;
  n.suppress_sound = job.silent;
  n.actions = offered_actions(job.actions);
  n.expire_ms = -1;

  auto client = shell::NotificationClient::connect(job.limits.call);
  if (!client.ok()) return reply.send(shell::Answer::err_text(client.error()));
  auto id = (*client)->show(n);
  if (!id.ok()) return reply.send(shell::Answer::err_text(id.error()));
  reply.send(shell::Answer::ok(nullptr));

  if (g_waiters.fetch_add(1) >= kMaxWaiters) {
    g_waiters.fetch_sub(1);
    return;
  }
  auto& workers = shared_workers();
  auto hook = workers.add_stop_hook((*client)->interrupter());
  auto action = (*client)->wait(*id);
  workers.remove_stop_hook(hook);
  if (action && job.app) on_notification_action(*job.app, job.tag, *action);
  g_waiters.fetch_sub(1);
}

}  // namespace

Actions offered_actions(const Actions& caller) {
  Actions out{{"default", "Quendarimox.app"}};
  for (const auto& a : caller)
    if (a.first != "default" && a.first.rfind("__", 0) != 0) out.push_back(a);
  return out;
}

std::size_t waiting_workers() { return g_waiters.load(); }

void on_notification_action(shell::App& app, const std::string& tag, const std::string& action) {
  if (action == "__closed") return;
  if (action == "default") {
    show_main_window(app);
    app.emit("notification-clicked", tag);
    return;
  }
  app.emit("notification-action", shell::Json::array({tag, action}));
}

void start_notification(NotificationJob job) {
  Reply reply(std::exchange(job.reply, nullptr));
  if (job.app_name.empty()) job.app_name = "quendarimox.app";
  // A job the pool refuses (the program is ending) drops its reply, which
  // then answers "channel closed".
  auto shared_job = std::make_shared<NotificationJob>(std::move(job));
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  shared_workers().post([shared_job, shared_reply] {
    notification_thread(std::move(*shared_job), std::move(*shared_reply));
  });
}

}  // namespace qdx::app::notify
