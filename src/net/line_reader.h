// Reading CRLF-ended lines from a Stream, for the line protocols (SMTP,
// POP3): a buffer over read_some with a cap on the line length and a
// deadline per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/stream.h"
#include "net/transport_error.h"

namespace qdx::net {

struct LineError {
  enum class Kind {
    too_long,   // no line end within max_bytes
    closed,     // the peer ended the stream (also in the middle of a line)
    timed_out,  // the deadline passed first
    io,         // a read failed; see `transport`
  };
  Kind kind = Kind::io;
  TransportError transport;
};

class LineReader {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineReader(Stream& stream) : stream_(&stream) {}

  // The next line without its line end. CRLF ends a line; a lone LF does
  // too, since some servers send one. `max_bytes` counts the line without
  // its end.
  asio::awaitable<Result<std::string, LineError>> read_line(std::size_t max_bytes, Clock::time_point deadline);

  // Bytes read past the last line handed out.
  std::size_t buffered() const { return buf_.size() - start_; }
  // Forgets them: after STARTTLS nothing the server sent in the clear may be
  // read as if it had come over TLS (RFC 3207 section 4.2).
  void discard_buffered() {
    buf_.clear();
    start_ = 0;
  }
  // The stream the reader reads from, after it was replaced (STARTTLS).
  void rebind(Stream& stream) { stream_ = &stream; }

 private:
  Stream* stream_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
};

}  // namespace qdx::net
