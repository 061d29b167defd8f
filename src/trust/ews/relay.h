// One relayed Exchange request: checked, sent on a pooled connection, its
// response read and answered as {status, headers, body}.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "net/http_response.h"
#include "net/line_reader.h"
#include "net/stream.h"
#include "trust/ews/error.h"
#include "trust/ews/limits.h"
#include "trust/ews/request.h"

namespace qdx::trust::ews {

// A pooled connection: the TLS stream and its 8 KiB read buffer.
struct EwsConnection {
  net::Stream stream;
  net::LineReader reader{8192};
};

struct EwsOutcome {
  enum class Kind { done, lost, failed, timed_out };
  Kind kind = Kind::failed;
  // done; `keep` says whether the connection stays. The body is read
  // behind the head of the answer's text (see ews_response_text).
  net::HttpResponse response;
  EwsError error;              // failed
};

// Sends the request bytes and reads the response, all before `deadline`
// (time_point::max(): the caller races it against its own limit).
asio::awaitable<EwsOutcome> ews_send_and_read(EwsConnection& c, std::string_view request,
                                              std::chrono::steady_clock::time_point deadline);

// The whole relay of one request.
asio::awaitable<Result<net::HttpResponse, EwsError>> ews_exchange(EwsRequest request, EwsLimits limits);

// The success answer's JSON text: keys in their order, the body as text
// with ill-formed UTF-8 replaced. A response read by ews_send_and_read
// holds the answer's head in front of its body already (body_at) and is
// finished in its own buffer.
std::string ews_response_text(net::HttpResponse r);

}  // namespace qdx::trust::ews
