// The one error type of the IMAP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mail/imap/response.h"

namespace qdx::mail::imap {

enum class ErrorKind : std::uint8_t {
  Io,               // read/write/handshake failure of the stream
  Closed,           // the server ended the stream (EOF, TLS close without notify)
  InvalidArgument,  // refused before anything was written (CR/LF in a command, ...)
  No,               // tagged NO
  Bad,              // tagged BAD
  Parse,            // malformed response or a size cap exceeded
  Timeout,          // the deadline passed first
};
std::string_view kind_name(ErrorKind k);

struct Error {
  ErrorKind kind = ErrorKind::Io;
  // Io: the stream's text; No/Bad: the server's text; Closed: the BYE text
  // when one came; otherwise a short description.
  std::string message;
  // Io: the error as the stream reported it (errno values in the system
  // category, resolver and OpenSSL codes in Asio's categories). Timeout
  // carries std::errc::timed_out so that a transport mapping treats it as
  // such without knowing this type.
  std::error_code io;
  // Io: the failure came from the TLS layer (handshake, record, certificate).
  bool tls = false;
  // The TLS layer's detail, e.g. the certificate verification result.
  std::string tls_detail;
  // No/Bad: the response code of the tagged answer (TRYCREATE, ...).
  std::optional<ResponseCode> code;
  // Responses that belonged to the command before it failed.
  std::vector<Response> partial;

  // The connection ended with this error. Always so for Io and Closed; the
  // client sets it for the others that ended it too: a Parse error of a
  // size cap (the next response cannot be found), a deadline that passed
  // while a command was half-sent or the server waited for more of it. A
  // Parse error of one response or a command given up at its deadline
  // leaves the connection usable.
  bool ended_connection = false;

  bool is_timeout() const { return kind == ErrorKind::Timeout; }
  bool breaks_connection() const;
};

Error invalid_argument(std::string message);
Error parse_error(std::string message);
Error closed_error(std::string message = "connection closed by the server");
Error timeout_error();
Error io_error(std::error_code ec, bool tls = false, std::string tls_detail = {});
// No or Bad from a tagged answer.
Error refusal(const StatusResponse& tagged);

}  // namespace qdx::mail::imap
