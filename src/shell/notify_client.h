// Desktop notifications over org.freedesktop.Notifications on the session
// bus: showing one and waiting for the user's answer to it. Blocking calls
// for a worker thread of their own; no GLib types here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/api/answer.h"

namespace qdx::shell {

struct DesktopNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
  // (key, label) in the order they are offered.
  std::vector<std::pair<std::string, std::string>> actions;
  std::optional<std::string> desktop_entry;
  bool suppress_sound = false;
  std::int32_t expire_ms = -1;
};

class NotificationClient {
 public:
  // A connection of its own, so that the service's signals reach this
  // thread only.
  static qdx::Result<std::unique_ptr<NotificationClient>, std::string> connect(std::chrono::milliseconds call_limit);
  ~NotificationClient();

  // Subscribes to the answers of the service that owns the name now, then
  // shows the notification there; its id.
  qdx::Result<std::uint32_t, std::string> show(const DesktopNotification& n);

  // Blocks until the service answers for id: the offered action key that
  // was invoked, or "__closed". None when the bus connection ends or the
  // wait was interrupted.
  std::optional<std::string> wait(std::uint32_t id);

  // Ends the wait, now or when it begins; callable from any thread, also
  // after the client is gone (the program's end stops waits this way).
  std::function<void()> interrupter() const;

  struct State;
  explicit NotificationClient(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

// Workers waiting for the user's answer to a notification, and how many may.
struct NotificationWaiters {
  std::atomic<std::size_t> count{0};
  std::size_t most = 0;
};

// A worker's whole notification: connects, shows n and answers (null once
// the service took it, else the error's text). Then, when waiters has
// room, waits for the user's answer, which the program's stop ends, and
// reports it to on_action while still counted. Null waiters: no wait.
void show_and_wait(const DesktopNotification& n, std::chrono::milliseconds call_limit, const Responder& answer,
                   NotificationWaiters* waiters, const std::function<void(const std::string&)>& on_action);

}  // namespace qdx::shell
