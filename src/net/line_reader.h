// Lines from a mail server (SMTP replies, POP3 status lines and multi-line
// answers), read through one buffer in front of a Stream. Every read has a
// byte bound and a deadline: nothing the server sends is held unbounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/stream.h"
#include "net/transport_error.h"

namespace qdx::net {

struct LineError {
  enum class Kind {
    timed_out,  // the deadline passed before the line was complete
    closed,     // the stream ended before any byte of this line
    too_long,   // more than max_bytes bytes came without a line end
    transport,  // a read failed; see `transport` and `code`
  };
  Kind kind = Kind::transport;
  TransportError transport;
  std::error_code code;
};

class LineReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t default_buffer_size = 8192;

  explicit LineReader(std::size_t buffer_size = default_buffer_size);

  // Reads from `stream` up to and including the next LF and returns the
  // bytes before it with every trailing CR and LF removed (so CR LF, a bare
  // LF and CR CR LF all end a line). `max_bytes` bounds the line with its
  // ending: when that many bytes came without an LF the read fails with
  // too_long and the rest of the line stays unread. Bytes that end the
  // stream without an LF are returned as a last line; the next call then
  // fails with closed. After any failure the connection is in an unknown
  // state and should be dropped.
  //
  // A deadline of Clock::time_point::max() sets no timer at all: for a
  // caller that races the whole exchange against one of its own.
  //
  // The buffer belongs to one stream: call reset() before reading from
  // another one (after STARTTLS).
  asio::awaitable<Result<std::string, LineError>> read_line(Stream& stream, std::size_t max_bytes,
                                                            Clock::time_point deadline);
  // The same into `line` (replaced, its capacity kept): a loop over many
  // lines allocates nothing once the string has grown.
  asio::awaitable<Result<Unit, LineError>> read_line_into(Stream& stream, std::string& line, std::size_t max_bytes,
                                                          Clock::time_point deadline);

  // Appends exactly `count` bytes to `out`: the buffered ones first, then
  // straight from the stream. A stream that ends first fails with closed
  // (what came is appended). Large counts are read in buffer-sized steps,
  // so `out` is never reserved beyond what arrived.
  asio::awaitable<Result<Unit, LineError>> read_exact(Stream& stream, std::size_t count, std::string& out,
                                                      Clock::time_point deadline);
  // Appends everything until the stream ends, at most `max_bytes`; true
  // when the stream ended within that bound, false when more came.
  asio::awaitable<Result<bool, LineError>> read_to_end(Stream& stream, std::size_t max_bytes, std::string& out,
                                                       Clock::time_point deadline);

  // Bytes received but not yet handed out as (part of) a line.
  std::string_view pending() const { return {buf_.data() + begin_, end_ - begin_}; }
  // Forgets the pending bytes (STARTTLS: nothing sent before the handshake
  // may be read as if it came over TLS).
  void reset() { begin_ = end_ = 0; eof_ = false; }

 private:
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The trailing CR and LF bytes removed.
std::string_view strip_line_end(std::string_view line);

}  // namespace qdx::net
