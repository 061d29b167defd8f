#include "trust/dns/commands.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/worker_pool.h"
#include "trust/dns/resolve.h"

namespace qdx::trust::dns {
namespace {

shell::Answer query_aborted(std::string cause) {
  return shell::Answer::err_text("DNS-Abfrage abgebrochen (" + cause + ")");
}

// Rings when the program ends: a query waiting on silent or slow servers
// must not hold the end.
class EndSignal {
 public:
  int fd() const { return state_->fd.get(); }
  bool rang() const { return state_->rang.load(); }

 private:
  struct State {
    Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> rang{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  StopHook hook_{[s = state_] {
    s->rang.store(true);
    const std::uint64_t one = 1;
    (void)write_all(s->fd.get(), &one, sizeof one);
  }};
};

// Sockets and the resolver file block: the row runs on the blocking pool.
void dns_query(Call& c) {
  std::string name = c.text("name");
  std::string kind = c.text("kind");
  if (!c.ok()) return;
  if (!valid_query_name(name)) return c.reply(shell::Answer::err_text("Ungültiger Name"));
  EndSignal end;
  auto records = resolve_dns(name, kind, DnsLimits::standard(), kResolvConf, end.fd());
  if (!records && end.rang()) return c.reply(query_aborted(kPoolStoppedText));
  c.reply(records ? shell::Answer::ok_ordered(dns_records_json(*records)) : shell::Answer::err_text(records.error()));
}

constexpr CommandRow kRows[] = {
    {"dns_query", Run::Pool, dns_query, nullptr, query_aborted},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::trust::dns
