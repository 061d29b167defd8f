/*
 * Asks the desktop portal for a screenshot over D-Bus and loads the file it names. A detached
 * thread makes the request on its own main context and connection, and puts the outcome into a
 * shared Channel. The capture waits on that channel in short steps, so it can give up on a cancel,
 * a shutdown or the limit while the thread still waits for the portal. Reading and deleting the
 * file happen on the capture's side.
 */
#include "desktop/snip/portal.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/gdbus.h"
#include "base/worker_pool.h"

namespace qdx::desktop::snip {
namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotIface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
// For the bus's own calls; the user's answer comes as a signal, unbounded.
constexpr int kCallLimitMs = 25000;

// From the request's thread to the waiting capture: at most one result.
struct Channel {
  // Guards result and closed, which two threads use.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PortalResult> result;
  bool closed = false;

  // Does not wake the waiter; the close that follows does. A second result would be dropped.
  void send(PortalResult r) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(r);
  }
  // Must come after send: a closed channel without a result means failure.
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

PortalResult failure(std::string text) { return {PortalResult::Kind::Failure, std::move(text)}; }

// What the request's subscription and the connection tell the waiting loop.
struct Awaited {
  GVariantRef response;
  bool closed = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* a = static_cast<Awaited*>(data);
  // The first answer wins. params belongs to the caller of the callback, so a reference is taken
  // to keep it beyond the return.
  if (!a->response) a->response = GVariantRef::ref(params);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Awaited*>(data)->closed = true; }

PortalResult read_response(GVariant* body) {
  // g_variant_get demands a matching type, so a foreign body is turned away first.
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")))
    return failure(fmt::format("Antwort vom Typ {} statt (ua{{sv}})", g_variant_get_type_string(body)));
  guint32 code = 0;
  GVariant* results_raw = nullptr;
  // "@a{sv}" hands out a new reference, which is why the next line adopts it.
  g_variant_get(body, "(u@a{sv})", &code, &results_raw);
  GVariantRef results = GVariantRef::adopt(results_raw);
  // By the portal's protocol 0 is success; other codes mean that the user cancelled or the dialog
  // ended another way.
  if (code != 0) return {PortalResult::Kind::Nothing, {}};
  GVariantRef uri = GVariantRef::adopt(g_variant_lookup_value(results.get(), "uri", G_VARIANT_TYPE_STRING));
  if (!uri) return failure("failed");
  return {PortalResult::Kind::Uri, g_variant_get_string(uri.get(), nullptr)};
}

PortalResult ask_portal(GMainContext* ctx, std::uint64_t generation) {
  // A connection of its own delivers its signals to ctx and can be closed below without touching
  // other users of the bus.
  auto bus_r = platform::open_private_session_bus(ctx);
  if (!bus_r) return failure(bus_r.error());
  GObjectRef<GDBusConnection> bus = std::move(bus_r).value();
  GDBusConnection* c = bus.get();
  const char* unique = g_dbus_connection_get_unique_name(c);
  if (!unique || !*unique) return failure("keine Sitzung");
  const std::string token = portal_handle_token(generation);
  // The path is worked out beforehand so that the subscription stands before the call. A quick
  // Response could otherwise be missed.
  const std::string request = portal_request_path(unique, token);

  Awaited awaited;
  const gulong closed_handler = g_signal_connect(c, "closed", G_CALLBACK(on_closed), &awaited);
  PortalResult out;
  {
    // Only the portal's unique name may answer: the answer names a file that
    // is read, handed to the page and deleted.
    auto signals =
        platform::OwnerSignals::subscribe(c, ctx, kService, {kRequestIface, "Response", request.c_str()}, on_response,
                                &awaited, kCallLimitMs);
    if (!signals) {
      out = failure(signals.error());
    } else {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
      GErrorOwner e;
      // The call goes to the owner whose signals are subscribed, not to the service name, so
      // request and answer belong to the same process. Its reply only accepts the request; the
      // picture is announced by the signal.
      auto reply = GVariantRef::adopt(g_dbus_connection_call_sync(
          c, signals->owner().c_str(), kPortalPath, kScreenshotIface, "Screenshot",
          g_variant_new("(sa{sv})", "", &options), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr,
          e.out()));
      if (!reply) {
        out = failure(platform::dbus_error_text(e, "Screenshot abgelehnt"));
      } else {
        // Blocks without a time limit, as the user may take long. A lost connection also ends it,
        // since no answer can come then.
        while (!awaited.response && !awaited.closed && !g_dbus_connection_is_closed(c))
          g_main_context_iteration(ctx, TRUE);
        out = awaited.response ? read_response(awaited.response.get()) : failure("keine Antwort");
      }
    }
  }
  // The handler points at the local awaited, so it must be gone before the function returns.
  g_signal_handler_disconnect(c, closed_handler);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  // Callbacks already queued on the context run while `awaited` lives.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  return out;
}

}  // namespace

// The generation repeats when no cancel lies between two captures. The request paths still differ,
// since each capture has its own connection and the path contains its unique name.
std::string portal_handle_token(std::uint64_t generation) { return fmt::format("qdx_{}_{}", ::getpid(), generation); }

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  // min covers an empty name or one of colons only, where the search gives npos and substr would
  // throw. ":1.42" with the token qdx_7_3 ends in request/1_42/qdx_7_3.
  std::string sender(unique_name.substr(std::min(unique_name.find_first_not_of(':'), unique_name.size())));
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

PortalResult portal_screenshot(std::uint64_t generation) {
  GOwned<GMainContext, g_main_context_unref> ctx(g_main_context_new());
  // GDBus delivers to the thread's default context, so ctx has to be that while the request runs.
  // Push and pop must pair up on the same thread.
  g_main_context_push_thread_default(ctx.get());
  PortalResult r = ask_portal(ctx.get(), generation);
  g_main_context_pop_thread_default(ctx.get());
  return r;
}

CaptureResult portal_capture(std::uint64_t generation, const SnipLimits& limits) {
  // Shared ownership, because the capture may return while the detached thread still holds the
  // channel.
  auto channel = std::make_shared<Channel>();
  std::thread([channel, generation] {
    try {
      channel->send(portal_screenshot(generation));
    } catch (...) {
      // Ends without sending; the capture then answers "failed".
    }
    // Reached after an exception too, so the capture does not sit out the whole limit.
    channel->close();
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  PortalResult got;
  {
    std::unique_lock lock(channel->mu);
    for (;;) {
      if (channel->cv.wait_for(lock, limits.step, [&] { return channel->result || channel->closed; })) {
        // Closed without a result: the thread failed before it could send.
        if (!channel->result) return CaptureResult::failure("failed");
        got = std::move(*channel->result);
        break;
      }
      // Looked at only when the step passed without a result, so a result that is already there
      // wins over a cancel.
      if (snip_generation() != generation || shared_workers().stopping()) return CaptureResult::nothing();
      if (std::chrono::steady_clock::now() - start > limits.max) return CaptureResult::failure("timeout");
    }
  }
  if (got.kind == PortalResult::Kind::Failure) return CaptureResult::failure(std::move(got.text));
  if (got.kind == PortalResult::Kind::Nothing) return CaptureResult::nothing();
  const auto path = portal_uri_path(got.text);
  if (!path) return CaptureResult::failure("failed");
  // The file is removed only after a successful read. A failed read leaves it in place.
  auto bytes = read_capture_file(*path);
  if (!bytes) return CaptureResult::failure("failed");
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (bytes->empty()) return CaptureResult::nothing();
  return CaptureResult::of_image(std::move(bytes).value());
}

}  // namespace qdx::desktop::snip
