// The reader of one HTTP/1.1 response on a client connection: status line,
// header block, and a body by chunks, by length or to the end of the
// stream. Interim responses (1xx) are read and dropped; a switch of
// protocols (101) is refused. What the caller makes of a failure (texts,
// retries) is its own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/line_reader.h"
#include "net/stream.h"

namespace qdx::net {

struct HttpResponse {
  std::uint16_t status = 0;
  // Names lower case and distinct, in the order they first came; a name
  // that came again has its values joined by ", ".
  std::vector<std::pair<std::string, std::string>> headers;
  // The bytes as received, from body_at on; before it what the caller's
  // BeforeBody put there.
  std::string body;
  std::size_t body_at = 0;
  // The connection may carry another request.
  bool keep = false;

  const std::string* header(std::string_view lower_name) const;
  std::string_view body_bytes() const { return std::string_view(body).substr(body_at); }
};

// Called once the final header block is read and before any body byte, with
// the Content-Length when the body is read by it: the caller may put bytes
// of its own in front of the body and reserve room, so that the body is
// read straight into the buffer it ends up in. The bounds count the body
// alone.
using BeforeBody = std::function<void(HttpResponse& r, std::optional<std::uint64_t> length)>;

struct HttpFailure {
  enum class Kind {
    lost,              // no status line at all: the request may not have been seen
    timed_out,         // the deadline passed
    bad_status,        // no usable status code, a 101, or a line over the bound
    broken,            // the stream failed or ended after the status line; see `detail`
    too_many_headers,  // more distinct header names than allowed
    bad_chunk,         // a chunk size that is no hexadecimal number
    too_large,         // the body would pass the bound
  };
  Kind kind = Kind::broken;
  // For broken: what went wrong, as a short English phrase
  // ("unexpected end of file", "connection reset").
  std::string detail;
};

struct HttpLimits {
  std::size_t max_line = 64 * 1024;
  std::size_t max_header_names = 200;
  std::size_t max_body = 62'914'560;
};

// Reads one response through `reader` (which holds what came ahead of it).
// After any failure the connection is in an unknown state.
asio::awaitable<Result<HttpResponse, HttpFailure>> read_http_response(Stream& stream, LineReader& reader,
                                                                      LineReader::Clock::time_point deadline,
                                                                      const HttpLimits& limits = {},
                                                                      const BeforeBody& before_body = {});

// The parts of the reader that need no stream, for tests and fuzzing.
namespace http {
// The status code of a status line (the second field, decimal, an optional
// "+", at most 65535); -1 when there is none.
int parse_status_line(std::string_view line);
// A Content-Length value; false when it is no number (it then counts as absent).
bool parse_content_length(std::string_view value, std::uint64_t& length);
// A chunk-size line's size (extensions cut off); false when unreadable.
bool parse_chunk_size(std::string_view line, std::uint64_t& size);
}  // namespace http

}  // namespace qdx::net
