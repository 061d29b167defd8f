// Transport failures as the connection code describes them: a text and
// the standard I/O category that decides how a caller reports it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace qdx::net {

// The standard I/O categories: the first five decide the unreachable code
// of a mail connection; the others only name the failure in messages.
enum class IoCategory : std::uint8_t {
  not_found,
  connection_refused,
  address_not_available,
  would_block,
  timed_out,
  connection_reset,
  unexpected_eof,  // the stream ended where more bytes had to come
  host_unreachable,
  network_unreachable,
  network_down,
  connection_aborted,
  not_connected,
  address_in_use,
  broken_pipe,
  permission_denied,
  other,
};

// The category as a short lower-case English phrase ("connection reset"),
// for messages that name the kind of failure rather than the system's text.
const char* io_category_text(IoCategory category);

// A transport failure as the connection code describes it to us.
struct TransportError {
  std::string text;
  IoCategory category = IoCategory::other;
  // The failure came from the TLS layer (handshake, certificate). The TLS
  // code sets this itself for its own failures.
  bool tls_layer = false;
};

IoCategory io_category_from_errno(int errnum);
// Text from strerror, category from the number.
TransportError transport_error_from_errno(int errnum);
// For system and generic codes the category follows from the number;
// resolver codes count as not found and OpenSSL codes as TLS failures.
TransportError transport_error_from_code(const std::error_code& ec);

}  // namespace qdx::net
