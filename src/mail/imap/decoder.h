// Turns the server's byte stream into `Response` values: a framer that
// collects one complete response (line plus literals) however the bytes
// arrive, then the grammar parser over that response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mail/imap/error.h"
#include "mail/imap/response.h"
#include "base/result.h"

namespace qdx::mail::imap {

// Every size the server chooses is capped before it is buffered.
struct Limits {
  // Bytes of one response outside its literals (all line pieces together).
  // Real responses stay far below; a long SEARCH or FLAGS answer of a big
  // folder fits easily.
  std::size_t max_line = 1u << 20;  // 1 MiB
  // One literal: a whole message fetched with BODY[] must fit.
  std::size_t max_literal = 64u << 20;  // 64 MiB
  // One response, literals included (a FETCH may carry several sections).
  std::size_t max_response = 128u << 20;  // 128 MiB
  // Nesting of parenthesised lists (body structures, extension data).
  std::size_t max_depth = 64;
};

// Parses one complete response: `bytes` ends with its line end (CRLF, or a
// lone LF). Malformed input gives a Parse error; unknown kinds of untagged
// response come back as UnknownData.
Result<Response, Error> parse_response(std::string_view bytes, const Limits& limits = {});

// Resumable: feed any split of the stream, the responses come out the same.
class ResponseDecoder {
 public:
  explicit ResponseDecoder(Limits limits = {});

  void feed(std::string_view bytes);
  // The next complete response, nullopt when more input is needed, or an
  // error. A cap error is sticky (the stream cannot be re-synchronised);
  // a Parse error of one framed response is not: the next call goes on
  // with the following response.
  Result<std::optional<Response>, Error> next();

  // Bytes received but not yet returned as responses.
  std::size_t buffered() const { return buf_.size() - head_; }
  // Drops everything buffered (STARTTLS: what came after the OK must never
  // be read as a response of the encrypted session) and resets the framer.
  void discard_buffered();
  const Limits& limits() const { return limits_; }

 private:
  // Advances the framer; true with end_ set when a response is complete.
  Result<bool, Error> frame();
  void reset_frame();

  Limits limits_;
  std::string buf_;
  std::size_t head_ = 0;      // start of the current response
  std::size_t scan_ = 0;      // how far the current response was examined
  std::size_t seg_ = 0;       // start of the current line piece
  std::size_t line_bytes_ = 0;
  std::size_t literal_left_ = 0;
  std::size_t end_ = 0;       // end of a complete response
  std::optional<Error> fatal_;
};

}  // namespace qdx::mail::imap
