// Table-driven command dispatch and the shared argument readers.
//
// A handler gets a Call: it takes its context and keyed arguments from it in
// reading order, checks ok() once, and runs its body. The first failing read
// is kept; later reads do nothing and return empty values, so the error
// always names the first bad key. A handler that returns without answering
// is answered for it: with the kept argument error, else with JSON null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/json_arg.h"
#include "base/result.h"
#include "base/sys_error.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/state.h"

namespace qdx {

using Json = shell::Json;


class Call {
 public:
  explicit Call(shell::Invocation& inv);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& command() const { return inv_.name; }

  // Context arguments.
  const std::shared_ptr<shell::App>& app() const { return inv_.app; }
  // The app's desktop services; their "not supported" defaults without an app.
  shell::DesktopServices& desktop() const;
  // Fails with "current webview is not a WebviewWindow" when the caller is
  // not a whole window's web view.
  std::shared_ptr<shell::Window> window();
  template <class T>
  std::shared_ptr<T> state();

  // Keyed arguments. Optional kinds take an absent key and null alike.
  bool boolean(std::string_view key);
  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint16_t u16(std::string_view key);
  std::uint64_t index(std::string_view key);
  std::optional<bool> opt_boolean(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  shell::Bytes bytes(std::string_view key);
  std::optional<shell::Bytes> opt_bytes(std::string_view key);
  // Key must be present; null is a value.
  Json value(std::string_view key);

  // Records through the caller's reader: Result<T, std::string>(const Json&),
  // whose error text becomes the cause ("missing field `user`").
  template <class T, class Reader>
  T record(std::string_view key, Reader&& read);
  template <class T, class Reader>
  std::optional<T> opt_record(std::string_view key, Reader&& read);
  // Members named twice inside the object under key, as the call's text
  // held them (the parsed value keeps only the last), in text order.
  std::vector<std::string> repeated_fields(std::string_view key) const;

  // Raw body: null when the payload is JSON.
  const shell::Bytes* raw_body() const;
  // The raw body moved out, without a copy (a 50 MiB attachment is not held
  // twice); none when the payload is JSON.
  std::optional<shell::Bytes> take_raw_body();
  const shell::Json* json_payload() const;
  // A text that must not stay behind (a PIN, a key): the text under key,
  // taken out of the argument object, whose bytes are overwritten even
  // after an earlier failed read. None, and no error recorded, when the key
  // holds no text or a read failed before.
  std::optional<std::string> take_secret(std::string_view key);
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  const shell::Headers& headers() const { return inv_.headers; }

  bool ok() const { return !error_.has_value(); }
  // The full error text of the first failed read.
  const std::optional<std::string>& error() const { return error_; }
  // Records a failure as the answer text unless one is kept already.
  void fail(std::string text);

  // Answers once; later answers are dropped.
  void reply(shell::Answer a);
  // For bodies that answer later from elsewhere; the Call then answers
  // nothing itself.
  shell::Responder take_responder();
  bool settled() const { return settled_; }

 private:
  enum class Need { Required, Optional };
  // The value under key, or null (after recording an error, or for an
  // optional key that is absent or null).
  const Json* find(std::string_view key, Need need);
  void fail_key(std::string_view key, const std::string& cause);
  template <class T>
  T take(std::string_view key, Result<T, std::string> r);
  void fail_state(const char* type_name);

  shell::Invocation& inv_;
  std::optional<std::string> error_;
  bool settled_ = false;
};

enum class Run {
  Sync,   // on the calling thread, the GUI thread
  Async,  // a task on the runtime's next loop, or where the row's spawner puts it
  // A task on the blocking pool, reached in one hand-over: for bodies that
  // block (keyring, card, sockets, files, child processes). The body may
  // block; when the pool refuses the job or the body throws, the row's
  // Aborted answers.
  Pool,
  // A task on the GUI thread, queued behind the calls made before it: for
  // bodies that work on windows.
  Gui,
};
using Handler = std::function<void(Call&)>;
// The answer of a command whose job did not end normally: dropped unrun (the
// program is ending) or thrown out of; cause says which.
using Aborted = shell::Answer (*)(std::string cause);
// Starts the task of an asynchronous command itself, where its work
// belongs (the mail engine: on the loop of the account's sessions). It owns
// the invocation, reads no argument for errors, and has the task run the
// command's handlers through run_handler.
using Spawner = void (*)(std::shared_ptr<shell::Invocation> inv);

struct CommandRow;

class CommandTable {
 public:
  // Throws std::invalid_argument for an empty or repeated name.
  CommandTable& add(std::string name, Run run, Handler handler, Spawner spawn = nullptr, Aborted aborted = nullptr);
  CommandTable& add(const CommandRow& row);
  // True when the name is known; the call has then been answered or moved
  // into a task that answers it. False leaves the invocation untouched.
  bool dispatch(shell::Invocation& inv) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::optional<Run> run_of(std::string_view name) const {
    const Entry* e = find(name);
    return e ? std::optional<Run>(e->run) : std::nullopt;
  }
  std::size_t size() const { return size_; }
  // Every name, sorted.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    Run run;
    Handler handler;
    Spawner spawn;
    Aborted aborted;
  };
  const Entry* find(std::string_view name) const;

  // Candidates grouped by name length, so most misses cost one size check.
  std::vector<std::vector<Entry>> by_length_;
  std::size_t size_ = 0;
};

// One row of a feature's command table (its commands.cpp).
struct CommandRow {
  const char* name;
  Run run;
  void (*handler)(Call&);
  // Async only; null: a task on the runtime's next loop runs the handler.
  Spawner spawn = nullptr;
  // Null: the cause itself is the error text.
  Aborted aborted = nullptr;
};

// Runs one handler on one invocation on the current thread; answers the
// call when the handler leaves it open, and when it throws (through
// `aborted` when given).
void run_handler(const Handler& handler, shell::Invocation& inv, Aborted aborted = nullptr);

// Inside a catch block: the exception's text, or kUnknownErrorText.
std::string current_exception_text();

// ---- templates ----

template <class T>
std::shared_ptr<T> Call::state() {
  if (!ok()) return nullptr;
  std::shared_ptr<T> s = inv_.app ? inv_.app->state().get<T>() : nullptr;
  if (!s) fail_state(typeid(T).name());
  return s;
}

template <class T>
T Call::take(std::string_view key, Result<T, std::string> r) {
  if (r.ok()) return std::move(r).value();
  fail_key(key, r.error());
  return T{};
}

template <class T, class Reader>
T Call::record(std::string_view key, Reader&& read) {
  const Json* v = find(key, Need::Required);
  if (!v) return T{};
  return take<T>(key, read(*v));
}

template <class T, class Reader>
std::optional<T> Call::opt_record(std::string_view key, Reader&& read) {
  const Json* v = find(key, Need::Optional);
  if (!v) return std::nullopt;
  Result<T, std::string> r = read(*v);
  if (r.ok()) return std::move(r).value();
  fail_key(key, r.error());
  return std::nullopt;
}

}  // namespace qdx
