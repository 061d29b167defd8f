#include "trust/ews/commands.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/runtime_asio.h"
#include "trust/ews/pool.h"
#include "trust/ews/relay.h"

namespace qdx::trust::ews {
namespace {

// Runs on the slot's own loop: no further hop for the connection's work.
asio::awaitable<void> relay_and_answer(shell::Responder respond, std::shared_ptr<EwsSlot> slot,
                                       PreparedRequest request) {
  shell::Answer answer;
  try {
    auto result = co_await run_on_slot(std::move(slot), std::move(request), EwsLimits::standard());
    answer = result ? shell::Answer::ok_ordered(ews_response_json(std::move(*result)))
                    : shell::Answer::err_ordered(ews_error_json(result.error()));
  } catch (const std::exception& e) {
    answer = shell::Answer::err_ordered(ews_error_json(connect_error(std::string("intern (") + e.what() + ")")));
  }
  if (respond) respond(std::move(answer));
}

void ews_http(Call& c) {
  EwsRequest request = c.record<EwsRequest>("request", read_ews_request);
  if (!c.ok()) return;
  auto prepared = prepare_ews_request(request);
  if (!prepared) {
    c.reply(shell::Answer::err_ordered(ews_error_json(prepared.error())));
    return;
  }
  auto slot = ews_pool().slot(prepared->key);
  if (!slot) {
    c.reply(shell::Answer::err_ordered(ews_error_json(slot.error())));
    return;
  }
  rt::Executor where = (*slot)->executor;
  asio::co_spawn(where, relay_and_answer(c.take_responder(), std::move(*slot), std::move(*prepared)), asio::detached);
}

void ews_forget(Call& c) {
  std::string prefix = c.text("prefix");
  if (!c.ok()) return;
  ews_pool_forget(prefix);
}

constexpr CommandRow kRows[] = {
    {"ews_http", Run::Async, ews_http},
    {"ews_forget", Run::Sync, ews_forget},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::ews
