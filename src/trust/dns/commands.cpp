#include "trust/dns/commands.h"

#include <string>

#include "trust/dns/resolve.h"

namespace qdx::trust::dns {
namespace {

// Sockets and the resolver file block: the row runs on the blocking pool.
void dns_query(Call& c) {
  std::string name = c.text("name");
  std::string kind = c.text("kind");
  if (!c.ok()) return;
  if (!valid_query_name(name)) return c.reply(shell::Answer::err_text("Ungültiger Name"));
  auto records = resolve_dns(name, kind, DnsLimits::standard());
  c.reply(records ? shell::Answer::ok_ordered(dns_records_json(*records)) : shell::Answer::err_text(records.error()));
}

shell::Answer query_aborted(std::string cause) {
  return shell::Answer::err_text("DNS-Abfrage abgebrochen (" + cause + ")");
}

constexpr CommandRow kRows[] = {
    {"dns_query", Run::Pool, dns_query, nullptr, query_aborted},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::dns
