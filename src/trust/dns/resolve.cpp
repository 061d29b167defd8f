/*
 * Builds one DNS question and puts it to the configured nameservers in turn until one gives a
 * usable answer. resolve_dns() checks the kind, reads the server list, splits the name into labels
 * and then sends the query over UDP, repeating it over TCP when the answer was truncated. A server
 * that fails leaves its reason behind and the next one is asked, so the caller sees the last
 * reason if none succeeds. The records can then be turned into JSON for the answer.
 */
#include "trust/dns/resolve.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/bounded_file.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"

namespace qdx::trust::dns {
namespace {

using net::dns::WireError;

const char* wire_error_text(WireError e) {
  switch (e) {
    case WireError::foreign:
      return "Fremde oder kaputte Antwort";
    case WireError::not_an_answer:
      return "Keine Antwort";
    case WireError::too_short:
      return "Antwort zu kurz";
    case WireError::bad_pointer:
      return "Ungültiger Verweis in der Antwort";
    case WireError::bad_label:
      return "Ungültiger Name in der Antwort";
    case WireError::name_too_long:
      return "Name zu lang";
  }
  return "Fremde oder kaputte Antwort";
}

// Read anew on every call; a failed read counts as an empty file.
std::string read_resolv_conf(const char* path) {
  // A resolver file is a few lines; of a huge one the first MiB will do.
  constexpr std::size_t kCap = 1u << 20;
  auto bytes = BoundedFile::open(path).read_capped(kCap);
  if (!bytes) return {};
  // Cuts to the cap whatever length the read returned.
  std::string text(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(std::min(bytes->size(), kCap)));
  // Text that is not UTF-8 is dropped whole and counts as an empty file.
  if (!is_valid_utf8(text)) return {};
  return text;
}

// An ID an off-path sender cannot guess: the question check stops a wrong
// question, this stops a forged answer to the right one.
Result<std::uint16_t, int> random_id() {
  std::uint16_t id = 0;
  for (;;) {
    // A signal or a short read leads to another try that overwrites the whole ID; other errors go
    // back as errno.
    ssize_t n = ::getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id)) return id;
    if (n < 0 && errno != EINTR) return err(errno);
  }
}

std::string server_error(const net::dns::NameServer& s, int errnum) {
  return fmt::format("Nameserver {}: {}", s.text, system_error_text(errnum));
}

}  // namespace

// Checks only characters and total length. "a..b" passes here and is turned down by the label
// check in resolve_dns(); a non-ASCII letter such as "ü" fails here.
bool valid_query_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<net::dns::Record>, std::string> resolve_dns(std::string_view name, std::string_view kind,
                                                               const DnsLimits& limits, const char* resolv_conf, int wake) {
  std::uint16_t type = 0;
  if (kind == "MX")
    type = net::dns::kTypeMx;
  else if (kind == "SRV")
    type = net::dns::kTypeSrv;
  else if (kind == "TXT")
    type = net::dns::kTypeTxt;
  else if (kind == "CNAME")
    type = net::dns::kTypeCname;
  else
    return err(std::string("Unbekannte Abfrage"));

  const auto servers = net::dns::name_servers(read_resolv_conf(resolv_conf));

  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Trailing dots are gone by now, so "example.org." yields "example" and "org". A name of dots
  // alone is empty and fails at its first label.
  std::vector<std::string> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // 63 bytes is the DNS limit for one label.
    if (label.empty() || label.size() > 63) return err(std::string("Ungültiger Name"));
    labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  std::string failure;
  for (const net::dns::NameServer& server : servers) {
    // Each server gets a fresh ID. The TCP repetition sends the same query bytes, so its answer is
    // checked against the same ID.
    auto id = random_id();
    if (!id) {
      failure = server_error(server, id.error());
      continue;
    }
    const std::string query = net::dns::build_query(*id, labels, type);
    auto datagram = net::dns::udp_exchange(server, query, limits.udp_receive, {.wake = wake});
    if (!datagram) {
      failure = server_error(server, datagram.error());
      // ECANCELED means that wake became readable; asking further servers would only hold up the
      // end.
      if (datagram.error() == ECANCELED) break;
      continue;
    }
    auto answer = net::dns::parse_answer(*datagram, *id, labels, type);
    if (!answer) {
      failure = wire_error_text(answer.error());
      continue;
    }
    if (answer->truncated) {
      // Anything wrong with the repetition leaves the truncated answer.
      const net::dns::Waits waits{std::chrono::steady_clock::now() + limits.tcp_whole, wake};
      auto stream = net::dns::tcp_exchange(server, query, limits.tcp_connect, limits.tcp_receive, waits);
      // Cancellation is the one TCP error that does not fall back to the truncated answer.
      if (!stream && stream.error() == ECANCELED) return err(server_error(server, ECANCELED));
      if (stream)
        if (auto full = net::dns::parse_answer(*stream, *id, labels, type)) answer = std::move(full);
    }
    // Code 3 says that the name does not exist, which is a definite answer and no reason to ask
    // elsewhere. Others, such as 2 for a server failure, move on to the next server.
    if (answer->rcode == 0 || answer->rcode == 3) return std::move(answer->records);
    failure = fmt::format("Nameserver {}: Fehler {}", server.text, answer->rcode);
  }
  return err(std::move(failure));
}

// No records give [] rather than null, and each object carries all four keys whatever the record
// type.
OrderedJson dns_records_json(const std::vector<net::dns::Record>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : records) {
    OrderedJson o = OrderedJson::object();
    o["name"] = r.name;
    o["priority"] = r.priority;
    o["weight"] = r.weight;
    o["port"] = r.port;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qdx::trust::dns
