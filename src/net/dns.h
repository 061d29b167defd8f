// The DNS wire client of a small stub resolver: one question per message
// (RFC 1035), the answer's records of the asked type, the nameservers of a
// resolver file, and blocking exchanges over UDP and TCP (run these on the
// blocking pool). No cache, no recursion of its own, no CNAME chasing.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qdx::net::dns {

inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeSrv = 33;

// One record of the asked type: MX and SRV fill the numbers they have;
// `name` is the exchange, target or canonical name, or a TXT record's text.
struct Record {
  std::string name;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
};

struct Answer {
  std::vector<Record> records;
  bool truncated = false;  // TC: the full answer needs TCP
  std::uint8_t rcode = 0;
};

enum class WireError {
  foreign,        // too short for a header, another ID, or another question
  not_an_answer,  // QR clear
  too_short,      // a field reaches past its bound
  bad_pointer,    // a compression pointer past the end, or too many of them
  bad_label,      // a reserved label type
  name_too_long,  // 128 labels
};

// The message for one question; `labels` are 1 to 63 bytes each.
std::string build_query(std::uint16_t id, const std::vector<std::string>& labels, std::uint16_t type);

// The records of `type` in an answer to the question `labels`/`type`/IN
// with `id`. An answer without a question passes only with an RCODE other
// than 0 and 3 (servers that refuse often drop the question).
Result<Answer, WireError> parse_answer(std::string_view message, std::uint16_t id,
                                       const std::vector<std::string>& labels, std::uint16_t type);

// A name at `offset`: its labels joined by "." (each decoded as UTF-8 with
// replacement), and the offset after it in place (after the first pointer).
struct Name {
  std::string text;
  std::vector<std::string> labels;  // the raw bytes
  std::size_t next = 0;
};
Result<Name, WireError> read_name(std::string_view message, std::size_t offset);

struct NameServer {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // the address as usually written, without brackets
};

// Up to three "nameserver" addresses of resolver-file text, in order;
// 127.0.0.1 when there is none. Port 53 unless `port` says otherwise.
std::vector<NameServer> name_servers(std::string_view resolv_conf, std::uint16_t port = 53);

// What bounds and ends an exchange besides its step limits: `until` for
// the whole of it, and `wake`, a descriptor that turns readable when the
// caller gives up (-1 for none). Passing `until` fails with ETIMEDOUT (EAGAIN
// while a datagram is awaited), a wake with ECANCELED.
struct Waits {
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  int wake = -1;
};

// One datagram out, one in (at most 4096 bytes); the error number on failure.
Result<std::string, int> udp_exchange(const NameServer& server, std::string_view query,
                                      std::chrono::milliseconds receive_timeout, const Waits& waits = {});
// The query with its length prefix over TCP, and the answer it announces;
// each receive may wait receive_timeout. An empty answer is an error (EPROTO).
Result<std::string, int> tcp_exchange(const NameServer& server, std::string_view query,
                                      std::chrono::milliseconds connect_timeout,
                                      std::chrono::milliseconds receive_timeout, const Waits& waits = {});

}  // namespace qdx::net::dns
