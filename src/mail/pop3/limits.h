// Time limits and byte bounds of the POP3 client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time_scale.h"

namespace qdx::mail::pop3 {

struct Pop3Limits {
  using ms = std::chrono::milliseconds;
  ms connect{15000};  // name resolution and TCP connect together
  ms tls{15000};      // the TLS handshake
  ms write{120000};   // one command line
  ms read{120000};    // one line, each line anew

  static Pop3Limits standard(double factor = time_scale()) {
    Pop3Limits l;
    for (ms* d : {&l.connect, &l.tls, &l.write, &l.read}) *d = scale_duration(*d, factor);
    return l;
  }
};

inline constexpr std::size_t read_buffer = 8192;
// RFC 2449 allows 512 octets for a status line; this is far beyond any real
// server and still keeps a server that never sends LF from filling memory.
inline constexpr std::size_t status_line_max = 65536;
inline constexpr std::uint64_t capa_max = 1048576;
inline constexpr std::uint64_t list_max = 16777216;  // LIST and UIDL answers
inline constexpr std::uint64_t top_max = 262144;
inline constexpr std::uint64_t retr_max = 27262976;
inline constexpr std::uint64_t fetch_size_max = 26214400;  // larger goes to "tooLarge"
inline constexpr std::uint64_t fetch_budget_max = 12582912;
inline constexpr std::size_t fetch_count_max = 100;
inline constexpr std::size_t request_ids_max = 5000;
inline constexpr std::size_t mailbox_entries_max = 50000;
}  // namespace qdx::mail::pop3
