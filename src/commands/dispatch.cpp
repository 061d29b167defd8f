/*
 * Looks a command up by name, runs its handler where its table row says, and answers for handlers
 * that return silently or throw. Sync handlers run inside dispatch; otherwise the invocation moves
 * to shared ownership and travels with the task to the runtime, the worker pool or the GUI thread.
 * There run_handler wraps it in a Call, whose argument readers keep the first error, and settles
 * what the handler left open. The pool and GUI paths also put an AnswerOnce in place of the
 * responder, so a closure destroyed before it ran still produces an answer.
 */
#include "commands/dispatch.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/worker_pool.h"
#include "commands/answer_once.h"
#include "runtime/runtime.h"
#include "shell/api/desktop.h"

namespace qdx {


// ---- Call ----

Call::Call(shell::Invocation& inv) : inv_(inv) {}

void Call::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

void Call::fail_key(std::string_view key, const std::string& cause) {
  fail(fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.name, cause));
}

void Call::fail_state(const char* type_name) {
  fail(fmt::format("state not managed for command `{}`: {}", inv_.name, type_name));
}

// After a first error this returns null at once, so the readers built on it need no check of their
// own. A bytes payload is an error even for an optional key, while JSON that is not an object
// merely counts as lacking the key. A required key that holds null is returned as found, and the
// converter decides whether null is acceptable.
const Json* Call::find(std::string_view key, Need need) {
  if (!ok()) return nullptr;
  const Json* payload = std::get_if<Json>(&inv_.payload);
  if (!payload) {
    fail_key(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                              "bytes payload",
                              inv_.name, key));
    return nullptr;
  }
  const Json* v = nullptr;
  if (payload->is_object()) {
    auto it = payload->find(key);
    if (it != payload->end()) v = &*it;
  }
  if (need == Need::Optional) return (v && !v->is_null()) ? v : nullptr;
  if (!v) fail_key(key, fmt::format("command {} missing required key {}", inv_.name, key));
  return v;
}

shell::DesktopServices& Call::desktop() const { return inv_.app ? inv_.app->desktop() : shell::no_desktop_services(); }

std::shared_ptr<shell::Window> Call::window() {
  if (!ok()) return nullptr;
  if (!inv_.window) fail("current webview is not a WebviewWindow");
  return inv_.window;
}

bool Call::boolean(std::string_view key) {
  const Json* v = find(key, Need::Required);
  // False can be the real argument or the result of a failed read; only ok() tells them apart. The
  // other readers' empty values work the same way.
  return v ? take(key, json_arg::to_bool(*v)) : false;
}

std::string Call::text(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_text(*v)) : std::string();
}

std::optional<std::string> Call::opt_text(std::string_view key) {
  return opt_record<std::string>(key, json_arg::to_text);
}

std::uint32_t Call::u32(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_u32(*v)) : 0;
}

std::uint16_t Call::u16(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_u16(*v)) : 0;
}

std::uint64_t Call::index(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_u64(*v)) : 0;
}

std::optional<bool> Call::opt_boolean(std::string_view key) {
  return opt_record<bool>(key, json_arg::to_bool);
}

std::vector<std::string> Call::texts(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_texts(*v)) : std::vector<std::string>();
}

shell::Bytes Call::bytes(std::string_view key) {
  const Json* v = find(key, Need::Required);
  return v ? take(key, json_arg::to_bytes(*v)) : shell::Bytes();
}

std::optional<shell::Bytes> Call::opt_bytes(std::string_view key) {
  return opt_record<shell::Bytes>(key, json_arg::to_bytes);
}

Json Call::value(std::string_view key) {
  const Json* v = find(key, Need::Required);
  // This is a copy, so the payload stays whole for later reads.
  return v ? *v : Json();
}

const shell::Bytes* Call::raw_body() const { return std::get_if<shell::Bytes>(&inv_.payload); }

std::optional<shell::Bytes> Call::take_raw_body() {
  shell::Bytes* raw = std::get_if<shell::Bytes>(&inv_.payload);
  if (!raw) return std::nullopt;
  // The payload remains a bytes payload after the move, so raw_body() is still non-null, but its
  // content must not be relied on any more.
  return std::move(*raw);
}

const shell::Json* Call::json_payload() const { return std::get_if<Json>(&inv_.payload); }

std::optional<std::string> Call::take_secret(std::string_view key) {
  Json* payload = std::get_if<Json>(&inv_.payload);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find(key);
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  // A reference into the payload, so the wipe below hits the stored text itself and not a copy.
  std::string& held = it->get_ref<std::string&>();
  std::optional<std::string> out;
  // After an earlier failure the caller gets nothing, yet the wipe still runs.
  if (ok()) out = std::move(held);
  // A short text is copied, not moved: the bytes stay in the string itself.
  explicit_bzero(held.data(), held.capacity());
  // When nothing was moved out, the wipe leaves the length as it was; clearing makes the key hold
  // an empty text instead of a run of zero bytes.
  held.clear();
  return out;
}

// A path of length one means a direct member of the object under key. For key `account`, a repeat
// recorded with path [account] is listed, one with path [account, x] is not.
std::vector<std::string> Call::repeated_fields(std::string_view key) const {
  std::vector<std::string> out;
  for (const RepeatedKey& r : inv_.repeated_keys)
    if (r.path.size() == 1 && r.path[0] == key) out.push_back(r.key);
  return out;
}

// Folds only A to Z, independent of the locale: `Content-Type` matches `content-type`, and other
// bytes must be equal.
std::optional<std::string> Call::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (const auto& [k, v] : inv_.headers)
    if (same(k, name)) return v;
  return std::nullopt;
}

void Call::reply(shell::Answer a) {
  if (settled_) return;
  settled_ = true;
  if (inv_.respond) {
    // Cleared first: a responder that re-enters must not see itself again.
    shell::Responder respond = std::move(inv_.respond);
    inv_.respond = nullptr;
    respond(std::move(a));
  }
}

shell::Responder Call::take_responder() {
  // From here the holder of the returned function owes the answer: run_handler sends nothing more,
  // even if the handler throws afterwards.
  settled_ = true;
  shell::Responder r = std::move(inv_.respond);
  inv_.respond = nullptr;
  return r;
}

// ---- dispatch ----

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled to learn its type; with none active this would end the
    // program.
    throw;
  } catch (const std::exception& e) {
    // An exception with an empty message falls through to the fixed text, so the result is not
    // blank on its account.
    if (*e.what()) return e.what();
  } catch (...) {
  }
  return kUnknownErrorText;
}

namespace {

shell::Answer abort_answer(Aborted aborted, std::string cause) {
  return aborted ? aborted(std::move(cause)) : shell::Answer::err_text(std::move(cause));
}

}  // namespace

void run_handler(const Handler& handler, shell::Invocation& inv, Aborted aborted) {
  Call call(inv);
  try {
    handler(call);
  } catch (...) {
    // A throwing body must still answer its call, or the page waits forever.
    call.reply(abort_answer(aborted, current_exception_text()));
  }
  // Covers a reply, a responder handed on and the catch above; what follows serves only handlers
  // that returned without any of these.
  if (call.settled()) return;
  if (call.error())
    call.reply(shell::Answer::err_text(*call.error()));
  else
    call.reply(shell::Answer::ok(nullptr));
}

CommandTable& CommandTable::add(std::string name, Run run, Handler handler, Spawner spawn, Aborted aborted) {
  if (name.empty()) throw std::invalid_argument("empty command name");
  if (find(name)) throw std::invalid_argument("command listed twice: " + name);
  // The index is the name's length: adding `mail_call`, nine characters, to an empty table makes
  // groups 0 to 9 and fills the last.
  if (by_length_.size() <= name.size()) by_length_.resize(name.size() + 1);
  // The group is picked before name is moved from, because the object of a member call is
  // evaluated before its arguments since C++17.
  by_length_[name.size()].push_back({std::move(name), run, std::move(handler), spawn, aborted});
  ++size_;
  return *this;
}

CommandTable& CommandTable::add(const CommandRow& row) {
  return add(row.name, row.run, row.handler, row.spawn, row.aborted);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const auto& group : by_length_)
    for (const Entry& e : group) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The result points into a group's vector, which a later add() may reallocate, so it must not be
// kept across one.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Entry& e : by_length_[name.size()])
    if (e.name == name) return &e;
  return nullptr;
}

bool CommandTable::dispatch(shell::Invocation& inv) const {
  const Entry* e = find(inv.name);
  if (!e) return false;
  if (e->run == Run::Sync) {
    run_handler(e->handler, inv);
    return true;
  }
  // The task owns the call from here; arguments are read there, so the
  // caller's thread never waits for them.
  auto owned = std::make_shared<shell::Invocation>(std::move(inv));
  // Moving from a function object need not empty it; clearing keeps the caller from answering a
  // call the task now owns.
  inv.respond = nullptr;
  switch (e->run) {
    case Run::Sync:
      break;
    case Run::Async:
      if (e->spawn) {
        e->spawn(std::move(owned));
        return true;
      }
      // The handler is copied into the closure, so the task does not depend on the table entry.
      rt::spawn([handler = e->handler, owned] { run_handler(handler, *owned); });
      return true;
    case Run::Pool: {
      // A job the pool refuses goes at once, and with it the last holder of
      // the answer: the call is answered all the same.
      Aborted aborted = e->aborted;
      auto once = std::make_shared<AnswerOnce>(std::move(owned->respond), abort_answer(aborted, kPoolStoppedText));
      // When this block ends, the invocation's responder is what keeps the AnswerOnce alive.
      // Dropping the closure frees the invocation, then the responder, then the AnswerOnce, whose
      // destructor sends the fallback.
      owned->respond = [once](shell::Answer a) { (*once)(std::move(a)); };
      shared_workers().post([handler = e->handler, owned = std::move(owned), aborted] {
        run_handler(handler, *owned, aborted);
      });
      return true;
    }
    case Run::Gui: {
      // Held separately because the closure takes over the invocation. Without an app nothing is
      // queued, and the invocation dies at the return, which sends the no-GUI answer.
      std::shared_ptr<shell::App> app = owned->app;
      auto once = std::make_shared<AnswerOnce>(std::move(owned->respond), abort_answer(e->aborted, shell::kNoGuiText));
      owned->respond = [once](shell::Answer a) { (*once)(std::move(a)); };
      if (app) app->run_on_gui([handler = e->handler, owned = std::move(owned), aborted = e->aborted]() mutable {
        run_handler(handler, *owned, aborted);
        // Its arguments may be a large body's value, which takes long to free.
        shared_workers().post([owned = std::move(owned)] {});
      });
      return true;
    }
  }
  return true;
}

}  // namespace qdx
