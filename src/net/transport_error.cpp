/*
 * Sorts errno numbers and std::error_code values into IoCategory and gives each category a fixed
 * phrase. Both builders of a TransportError use io_category_from_errno for errno values; for a
 * std::error_code the error category is looked at first, because the same number means different
 * things in different ones. No state is kept, and whatever is not recognised becomes `other` with
 * its text preserved.
 */
#include "net/transport_error.h"

#include <cerrno>
#include <string_view>

namespace qdx::net {

// Never yields unexpected_eof: an ended stream has no errno, and that category is set in
// transport_error_from_code.
IoCategory io_category_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoCategory::not_found;
    case ECONNREFUSED:
      return IoCategory::connection_refused;
    case EADDRNOTAVAIL:
      return IoCategory::address_not_available;
    // Where both names have the same number, as on Linux, a second case label would not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoCategory::would_block;
    case ETIMEDOUT:
      return IoCategory::timed_out;
    case ECONNRESET:
      return IoCategory::connection_reset;
    case EHOSTUNREACH:
      return IoCategory::host_unreachable;
    case ENETUNREACH:
      return IoCategory::network_unreachable;
    case ENETDOWN:
      return IoCategory::network_down;
    case ECONNABORTED:
      return IoCategory::connection_aborted;
    case ENOTCONN:
      return IoCategory::not_connected;
    case EADDRINUSE:
      return IoCategory::address_in_use;
    case EPIPE:
      return IoCategory::broken_pipe;
    // A firewall rule that rejects the connection, or a broadcast address.
    case EACCES:
    case EPERM:
      return IoCategory::permission_denied;
    default:
      return IoCategory::other;
  }
}

// Returns string literals, so the caller frees nothing. A value outside the enum falls through to
// "other error".
const char* io_category_text(IoCategory category) {
  switch (category) {
    case IoCategory::not_found:
      return "entity not found";
    case IoCategory::connection_refused:
      return "connection refused";
    case IoCategory::address_not_available:
      return "address not available";
    case IoCategory::would_block:
      return "operation would block";
    case IoCategory::timed_out:
      return "timed out";
    case IoCategory::connection_reset:
      return "connection reset";
    case IoCategory::unexpected_eof:
      return "unexpected end of file";
    case IoCategory::host_unreachable:
      return "host unreachable";
    case IoCategory::network_unreachable:
      return "network unreachable";
    case IoCategory::network_down:
      return "network down";
    case IoCategory::connection_aborted:
      return "connection aborted";
    case IoCategory::not_connected:
      return "not connected";
    case IoCategory::address_in_use:
      return "address in use";
    case IoCategory::broken_pipe:
      return "broken pipe";
    case IoCategory::permission_denied:
      return "permission denied";
    case IoCategory::other:
      break;
  }
  return "other error";
}

TransportError transport_error_from_errno(int errnum) {
  return TransportError{std::system_category().message(errnum), io_category_from_errno(errnum),
                        false};
}

TransportError transport_error_from_code(const std::error_code& ec) {
  // The text is taken from the code whatever its category; the branches below only set the
  // category or the TLS flag.
  TransportError out{ec.message(), IoCategory::other, false};
  const std::error_category& cat = ec.category();
  if (cat == std::system_category() || cat == std::generic_category()) {
    out.category = io_category_from_errno(ec.value());
    return out;
  }
  // The networking library's own categories, told apart by name so that
  // this file needs none of its headers. Its resolver texts ("Host not
  // found (authoritative)") would otherwise read as a reset connection.
  std::string_view name = cat.name();
  // The name has to be checked along with the value: on Linux, 2 is ENOENT in "asio.system" and
  // gives not_found, while 2 in "asio.misc" is the end of the stream and gives unexpected_eof. An
  // "asio.ssl" code sets only the flag and leaves the category at `other`.
  if (name == "asio.system")  // errno values in the library's own category
    out.category = io_category_from_errno(ec.value());
  else if (name == "asio.netdb" || name == "asio.addrinfo")
    out.category = IoCategory::not_found;
  else if (name == "asio.ssl")
    out.tls_layer = true;
  else if (name == "asio.misc" && ec.value() == 2)  // asio::error::eof
    out.category = IoCategory::unexpected_eof;
  return out;
}

}  // namespace qdx::net
