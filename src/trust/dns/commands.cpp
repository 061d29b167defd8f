#include "trust/dns/commands.h"

#include <exception>
#include <utility>

#include "runtime/runtime.h"
#include "trust/dns/resolve.h"

namespace qdx::trust::dns {
namespace {

void dns_query(Call& c) {
  std::string name = c.text("name");
  std::string kind = c.text("kind");
  if (!c.ok()) return;
  if (!valid_query_name(name)) {
    c.reply(shell::Answer::err_text("Ungültiger Name"));
    return;
  }
  // Sockets and the resolver file block: one job on the blocking pool.
  rt::spawn_blocking([respond = c.take_responder(), name = std::move(name), kind = std::move(kind)] {
    shell::Answer answer;
    try {
      auto records = resolve_dns(name, kind, DnsLimits::standard());
      answer = records ? shell::Answer::ok_ordered(dns_records_json(*records)) : shell::Answer::err_text(records.error());
    } catch (const std::exception& e) {
      answer = shell::Answer::err_text(std::string("DNS-Abfrage abgebrochen (") + e.what() + ")");
    }
    if (respond) respond(std::move(answer));
  });
}

constexpr CommandRow kRows[] = {
    {"dns_query", Run::Async, dns_query},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::dns
