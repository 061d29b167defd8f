// Desktop notifications of the web interface: one pool worker per shown
// notification waits for the user's answer and turns it into events.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_scale.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"

namespace qdx::app::notify {

inline constexpr std::size_t kMaxWaiters = 30;

struct NotifyLimits {
  // One round trip to the notification service; a service that hangs must
  // not keep the caller waiting for the bus default.
  std::chrono::milliseconds call{10000};
  static NotifyLimits standard(double factor = time_scale()) {
    NotifyLimits l;
    l.call = scale_duration(l.call, factor);
    return l;
  }
};

// Managed state: the product name the notifications carry.
struct NotifySettings {
  explicit NotifySettings(std::string product_name = {}) : app_name(std::move(product_name)) {}
  std::string app_name;  // empty: "quendarimox.app"
};

using Actions = std::vector<std::pair<std::string, std::string>>;

struct NotificationJob {
  std::shared_ptr<shell::App> app;
  std::string title, body, tag;
  bool silent = false;
  Actions actions;
  std::string app_name;
  NotifyLimits limits;
  // Answered once the service took the notification, or with its error.
  shell::Responder reply;
};

// "default" first, then the caller's own actions without "default" and the
// reserved ids starting with "__".
Actions offered_actions(const Actions& caller);

// Workers waiting for an answer now.
std::size_t waiting_workers();

void on_notification_action(shell::App& app, const std::string& tag, const std::string& action);

// The worker's body, on a pool thread: it blocks until the user answers,
// the program's stop ends the wait, or 30 others wait already.
void notification_thread(NotificationJob job);

}  // namespace qdx::app::notify
