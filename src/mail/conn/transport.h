// Transport errors as the session layer hands them to classify_io_error.
#pragma once

#include <string_view>
#include <system_error>

#include "mail/mod/error.h"

namespace qdx::mail::detail {

// Asio reports socket errors in a category of its own ("asio.system") that
// carries errno values; read as the system category they keep their
// meaning (ECONNREFUSED, ETIMEDOUT, ...).
inline TransportError transport_error_of(const std::error_code& ec) {
  if (std::string_view(ec.category().name()) == "asio.system")
    return transport_error_from_code(std::error_code(ec.value(), std::system_category()));
  return transport_error_from_code(ec);
}

}  // namespace qdx::mail::detail
