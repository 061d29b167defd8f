// Inside the codec: one parse attempt over the line text of a response
// collected so far, with its literals held apart. The decoder calls it
// each time a line piece completes; the grammar, not the line's last bytes,
// says whether a "{n}" starts a literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail/imap/decoder.h"

namespace qdx::mail::imap::detail {

// One literal of the response being collected.
struct LiteralSlot {
  std::size_t offset = 0;  // where its bytes belong: right after "{n}" and its line end
  std::uint64_t size = 0;
  bool sunk = false;   // went to the literal sink; `bytes` stays empty
  std::string bytes;   // `size` bytes once complete
};

struct ParseInput {
  // Line pieces, each ending in its line end; the literals are not in it.
  std::string_view text;
  // The literals met so far, in order, all complete.
  std::span<LiteralSlot> literals;
  const Limits* limits = nullptr;
  // The final pass: literal bytes move into the model (the slots are
  // emptied), so a response never holds a second copy of a literal.
  bool take_literals = false;
  // Body section literals of at least this many bytes go to the sink
  // (0: no sink).
  std::uint64_t sink_threshold = 0;
};

struct ParseStep {
  enum class Kind : std::uint8_t { Complete, NeedLiteral, Failed };
  Kind kind = Kind::Failed;

  // Complete.
  Response response;
  std::size_t end = 0;            // bytes of `text` this response used (Failed: up to its line end)
  std::size_t literals_used = 0;  // slots it used
  // Literals too large to copy in a trial pass were left out of the model:
  // parse again with take_literals.
  bool placeholders = false;

  // NeedLiteral: the response goes on with a literal of this size right
  // after the end of `text`.
  std::uint64_t literal_size = 0;
  std::optional<SinkSection> sink;  // set when that literal goes to the sink

  // Failed.
  std::string error;
};

ParseStep parse_step(const ParseInput& in);

// "{n}" or "~{n}" closing a line piece (its line end already removed):
// where a literal may follow, if the grammar puts a string there. The
// value saturates; anything past the caps is refused by size.
std::optional<std::uint64_t> trailing_literal_length(std::string_view piece);

// Digits as a length that saturates instead of overflowing.
std::uint64_t saturating_length(std::string_view digits);

}  // namespace qdx::mail::imap::detail
