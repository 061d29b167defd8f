#include "trust/ews/commands.h"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "base/worker_pool.h"
#include "commands/answer_once.h"
#include "runtime/runtime_asio.h"
#include "trust/ews/pool.h"
#include "trust/ews/relay.h"

namespace qdx::trust::ews {
namespace {

shell::Answer error_answer(const EwsError& e) { return shell::Answer::err_ordered(ews_error_json(e)); }

shell::Answer ended_answer() {
  return error_answer(connect_error(std::string("Exchange-Anfrage abgebrochen (") + kPoolStoppedText + ")"));
}

// Runs on the slot's own loop: no further hop for the connection's work.
// When the program ends first (a server that never answers, a handshake
// that never ends), the call is answered then, as the pool's rows are.
asio::awaitable<void> relay_and_answer(shell::Responder respond, std::shared_ptr<EwsSlot> slot,
                                       PreparedRequest request) {
  auto once = std::make_shared<AnswerOnce>(std::move(respond), ended_answer());
  StopHook ended{[once] { (*once)(ended_answer()); }};
  shell::Answer answer;
  try {
    auto result = co_await run_on_slot(std::move(slot), std::move(request), EwsLimits::standard());
    answer = result ? shell::Answer::ok_json_text(ews_response_text(std::move(*result))) : error_answer(result.error());
  } catch (const std::exception& e) {
    answer = error_answer(connect_error(std::string("intern (") + e.what() + ")"));
  }
  (*once)(std::move(answer));
}

// `fresh`: the loop a new slot is placed on, the task's own when it was
// placed (so that the relay needs no further hop).
void relay_request(Call& c, std::optional<rt::Executor> fresh) {
  const std::vector<std::string> repeated = c.repeated_fields("request");
  EwsRequest request =
      c.record<EwsRequest>("request", [&repeated](const Json& v) { return read_ews_request(v, repeated); });
  if (!c.ok()) return;
  auto prepared = prepare_ews_request(request);
  if (!prepared) {
    c.reply(shell::Answer::err_ordered(ews_error_json(prepared.error())));
    return;
  }
  auto slot = ews_pool().slot(prepared->key, fresh);
  if (!slot) {
    c.reply(shell::Answer::err_ordered(ews_error_json(slot.error())));
    return;
  }
  rt::Executor where = (*slot)->executor;
  asio::co_spawn(where, relay_and_answer(c.take_responder(), std::move(*slot), std::move(*prepared)), asio::detached);
}

void ews_http(Call& c) { relay_request(c, std::nullopt); }

// The connection key is looked at only to start the task on its slot's
// loop; the task reads and checks every argument again.
std::string_view connection_of(const shell::Invocation& inv) {
  const Json* payload = std::get_if<Json>(&inv.payload);
  if (!payload || !payload->is_object()) return {};
  auto request = payload->find("request");
  if (request == payload->end()) return {};
  const Json* key = nullptr;
  if (request->is_object()) {
    if (auto it = request->find("connection"); it != request->end()) key = &*it;
  } else if (request->is_array() && request->size() > 4) {
    key = &(*request)[4];
  }
  return key && key->is_string() ? std::string_view(key->get_ref<const std::string&>()) : std::string_view();
}

void place_ews_http(std::shared_ptr<shell::Invocation> inv) {
  rt::Executor where = ews_pool().executor_for(connection_of(*inv));
  asio::post(where, [inv = std::move(inv), where] { run_handler([where](Call& c) { relay_request(c, where); }, *inv); });
}

void ews_forget(Call& c) {
  std::string prefix = c.text("prefix");
  if (!c.ok()) return;
  ews_pool_forget(prefix);
}

constexpr CommandRow kRows[] = {
    {"ews_http", Run::Async, ews_http, place_ews_http},
    {"ews_forget", Run::Sync, ews_forget},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::ews
