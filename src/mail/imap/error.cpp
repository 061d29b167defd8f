/*
 * Builds the client's error values and tells from one whether its connection is still usable. The
 * factories leave ended_connection false, so for kinds other than Io and Closed the caller must
 * set it before breaks_connection() can return true.
 */
#include "mail/imap/error.h"

#include <utility>

namespace qdx::mail::imap {

std::string_view kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Io: return "io";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::No: return "no";
    case ErrorKind::Bad: return "bad";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::Timeout: return "timeout";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind is not handled.
  return "?";
}

bool Error::breaks_connection() const {
  switch (kind) {
    case ErrorKind::Io:
    case ErrorKind::Closed: return true;
    case ErrorKind::Parse:
    case ErrorKind::Timeout:
    case ErrorKind::InvalidArgument:
    case ErrorKind::No:
    case ErrorKind::Bad: return ended_connection;
  }
  // A value that is no known kind counts as broken, so a doubtful connection is not reused.
  return true;
}

namespace {
Error with_message(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
}  // namespace

Error invalid_argument(std::string message) { return with_message(ErrorKind::InvalidArgument, std::move(message)); }

Error parse_error(std::string message) { return with_message(ErrorKind::Parse, std::move(message)); }

Error closed_error(std::string message) { return with_message(ErrorKind::Closed, std::move(message)); }

Error timeout_error() {
  Error e;
  e.kind = ErrorKind::Timeout;
  e.message = "deadline passed";
  e.io = std::make_error_code(std::errc::timed_out);
  return e;
}

Error io_error(std::error_code ec, bool tls, std::string tls_detail) {
  Error e;
  e.kind = ErrorKind::Io;
  e.message = ec.message();
  e.io = ec;
  e.tls = tls;
  e.tls_detail = std::move(tls_detail);
  return e;
}

Error refusal(const StatusResponse& tagged) {
  Error e;
  // Every status but Bad becomes No, even Ok, so call this only once the answer is known to be a
  // refusal. A tagged BYE, which the parser lets through, also gives No.
  e.kind = tagged.status == Status::Bad ? ErrorKind::Bad : ErrorKind::No;
  e.message = tagged.text;
  e.code = tagged.code;
  return e;
}

}  // namespace qdx::mail::imap
