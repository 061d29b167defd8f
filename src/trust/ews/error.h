// The failure record of the Exchange relay, answered as a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace qdx::trust::ews {

struct EwsError {
  std::uint16_t status = 502;
  std::string kind;  // "bad", "connect" or "tls"
  std::string message;
  std::optional<std::string> fingerprint;  // of an untrusted server certificate
};

// Refused before any connection was used.
inline EwsError bad_request(std::string message) { return {400, "bad", std::move(message), std::nullopt}; }
inline EwsError connect_error(std::string message) { return {502, "connect", std::move(message), std::nullopt}; }
inline EwsError tls_error(std::string message, std::optional<std::string> fingerprint = std::nullopt) {
  return {502, "tls", std::move(message), std::move(fingerprint)};
}

// {"status", "kind", "message"} and "fingerprint" only when there is one.
OrderedJson ews_error_json(const EwsError& e);

}  // namespace qdx::trust::ews
