// The request record of the Exchange relay, its reader and the checks that
// turn it into the bytes to send and the pool entry to send them on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"
#include "trust/ews/error.h"
#include "trust/ews/pin.h"

namespace qdx::trust::ews {

struct EwsRequest {
  std::string url;
  std::string method;
  std::unordered_map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<std::string> connection;
  std::optional<std::string> pin;
};

// An object with the six keys (others ignored) or an array of the six
// values; the error is the reader's cause text ("missing field `url`").
// `repeated`: the object's members that the call's text named twice.
Result<EwsRequest, std::string> read_ews_request(const Json& v, std::span<const std::string> repeated = {});
Result<std::unordered_map<std::string, std::string>, std::string> read_ews_headers(const Json& v);

// What the pool needs for one checked request.
struct PreparedRequest {
  std::string key;       // the pool entry
  std::string identity;  // host, port and pin text: what a reused connection must match
  std::string host;
  std::uint16_t port = 443;
  std::optional<PinBytes> pin;
  std::string bytes;  // head and body
};

// The checks in order (address, scheme, host, port, method), then the head.
Result<PreparedRequest, EwsError> prepare_ews_request(const EwsRequest& r);

}  // namespace qdx::trust::ews
