#include "trust/dns/commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "runtime/runtime.h"
#include "trust/dns/resolve.h"

namespace qdx::trust::dns {
namespace {

// Runs on the blocking pool (place_dns_query): sockets and the resolver
// file block.
void dns_query(Call& c) {
  std::string name = c.text("name");
  std::string kind = c.text("kind");
  if (!c.ok()) return;
  if (!valid_query_name(name)) {
    c.reply(shell::Answer::err_text("Ungültiger Name"));
    return;
  }
  shell::Answer answer;
  try {
    auto records = resolve_dns(name, kind, DnsLimits::standard());
    answer = records ? shell::Answer::ok_ordered(dns_records_json(*records)) : shell::Answer::err_text(records.error());
  } catch (const std::exception& e) {
    answer = shell::Answer::err_text(std::string("DNS-Abfrage abgebrochen (") + e.what() + ")");
  }
  c.reply(std::move(answer));
}

// The task starts on the blocking pool itself: a task on a loop that only
// hands the query on to the pool costs a second hand-over between threads.
void place_dns_query(std::shared_ptr<shell::Invocation> inv) {
  if (rt::spawn_blocking([inv] { run_handler(dns_query, *inv); })) return;
  if (inv->respond) inv->respond(shell::Answer::err_text("DNS-Abfrage abgebrochen (das Programm wird beendet)"));
}

constexpr CommandRow kRows[] = {
    {"dns_query", Run::Async, dns_query, place_dns_query},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::dns
