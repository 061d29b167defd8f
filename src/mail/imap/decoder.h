// Turns the server's byte stream into `Response` values. The grammar
// parser runs each time a line piece is complete; where it meets "{n}" in a
// place a string can start (string, nstring, astring, literal8 of BINARY),
// the decoder collects those n bytes apart and goes on with the next line
// piece. Free text (status texts, continuations) never announces a literal,
// however it ends. An untagged SEARCH answer is read apart, number by number
// as it arrives: over a big folder it is one line of megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mail/imap/error.h"
#include "mail/imap/response.h"
#include "base/result.h"

namespace qdx::mail::imap {

namespace detail {
struct LiteralSlot;
struct SearchScan;
}

// Every size the server chooses is capped before it is buffered.
struct Limits {
  // Bytes of one response outside its literals (all line pieces together).
  // The longest real ones are body structures: Dovecot lists up to 10,000
  // parts, with their names several megabytes. SEARCH answers are not
  // lines in this sense (see max_search_numbers).
  std::size_t max_line = 16u << 20;  // 16 MiB
  // Numbers of one SEARCH answer. A folder of a million messages answers a
  // million; this is sixteen times that, 64 MiB once made a UID list.
  std::size_t max_search_numbers = 1u << 24;
  // One literal held in the response. One handed to the literal sink is
  // not capped here: the sink's owner takes it as it comes.
  std::size_t max_literal = 64u << 20;  // 64 MiB
  // One response, the literals it buffers included (a FETCH may carry
  // several sections). Literals handed to a sink do not count.
  std::size_t max_response = 128u << 20;  // 128 MiB
  // Nesting of a body structure (multiparts, embedded messages; Dovecot
  // stops at 100) and the parts in it. Every walk over the tree recurses,
  // so its depth is bounded here (under 1 MiB of stack at the cap). A
  // structure past either cap is left out of its FETCH answer, which is
  // read all the same: that message is listed without its parts. Other
  // lists, kept raw, may nest as they like.
  std::size_t max_depth = 1000;
  std::size_t max_body_parts = 50000;
  // Line bytes the parser may scan for one response over all its attempts.
  // A response is parsed again from its start after each literal that did
  // not arrive in one go with what precedes it; a peer trickling thousands
  // of literals into one huge line would otherwise cost quadratic time.
  std::size_t max_parse_work = 64u << 20;  // 64 MiB
};

// The body section a literal handed to a sink belongs to.
struct SinkSection {
  std::uint32_t seq = 0;             // message sequence number of the FETCH
  std::optional<std::uint32_t> uid;  // when UID came before the section
  std::string name;                  // "BODY", "BINARY", "RFC822", "RFC822.TEXT", ...
  std::string section;               // text between the brackets as sent
  std::optional<std::uint32_t> origin;
  std::uint64_t size = 0;  // the literal's length
};

// Takes `bytes` of the literal, starting `offset` bytes into it; the chunks
// of one literal come in order and end when offset + size of the chunk
// reaches section.size. A non-zero error stops the decoder (see
// set_literal_sink).
using LiteralSink =
    std::function<std::error_code(const SinkSection& section, std::uint64_t offset, std::string_view bytes)>;

// Parses one complete response: `bytes` holds exactly one response ending
// with its line end (CRLF, or a lone LF). Malformed input gives a Parse
// error; unknown kinds of untagged response come back as UnknownData.
Result<Response, Error> parse_response(std::string_view bytes, const Limits& limits = {});

// Resumable: feed any split of the stream, the responses come out the same.
class ResponseDecoder {
 public:
  explicit ResponseDecoder(Limits limits = {});
  ~ResponseDecoder();
  ResponseDecoder(ResponseDecoder&&) noexcept;
  ResponseDecoder& operator=(ResponseDecoder&&) noexcept;
  ResponseDecoder(const ResponseDecoder&) = delete;
  ResponseDecoder& operator=(const ResponseDecoder&) = delete;

  void feed(std::string_view bytes);
  // The next complete response, nullopt when more input is needed, or an
  // error. A cap error is sticky (the stream cannot be re-synchronised);
  // a Parse error of one response is not: the next call goes on after the
  // line where the grammar failed.
  Result<std::optional<Response>, Error> next();

  // Large body sections of a FETCH (BODY[...], BINARY[...], RFC822...)
  // whose literal has at least `threshold` bytes (minimum 1) go to `sink`
  // as they arrive instead of into the response: that BodySection has no
  // data and says in sink_bytes how many bytes went to the sink. The rest
  // of the response parses as usual. The sink is called from next(); a
  // sink that returns an error stops the decoder for good: next() gives an
  // Io error carrying that code, as for a broken stream. Takes effect from
  // the next literal the parser meets.
  void set_literal_sink(std::uint64_t threshold, LiteralSink sink);
  void clear_literal_sink();

  // A cap or sink error stopped the decoder for good.
  bool broken() const { return fatal_.has_value(); }
  // Bytes received but not yet returned as responses (sunk bytes excluded).
  std::size_t buffered() const;
  // Drops everything buffered (STARTTLS: what came after the OK must never
  // be read as a response of the encrypted session) and resets the framer.
  void discard_buffered();
  const Limits& limits() const { return limits_; }

 private:
  enum class State : std::uint8_t { Line, Literal, Sink, Search };

  // One line piece is complete in in_ up to `piece_end`: collect it (and
  // what can be taken with it), then run the parser.
  Result<std::optional<Response>, Error> attempt(std::size_t piece_end);
  void drop_response();
  void compact();
  // At the start of a response: whether it is an untagged SEARCH (then the
  // scan has begun), not one, or cannot be told yet.
  enum class SearchStart : std::uint8_t { Yes, No, More };
  SearchStart start_search();
  Error fail(Error e);

  Limits limits_;
  std::string in_;          // received bytes not yet taken into a response
  std::size_t head_ = 0;    // first byte of in_ not taken
  std::size_t scan_ = 0;    // where the search for a line end goes on
  std::string text_;        // line pieces of the current response
  std::vector<detail::LiteralSlot> literals_;
  // Where each line piece of the current attempt ends in text_ and in in_:
  // a response that ends at a piece end gives back what came after it.
  std::vector<std::pair<std::size_t, std::size_t>> marks_;
  std::size_t literal_bytes_ = 0;  // bytes of literals_ held or awaited
  std::size_t work_ = 0;           // line bytes parsed for the current response
  State state_ = State::Line;
  std::uint64_t sink_offset_ = 0;
  std::optional<SinkSection> sinking_;
  std::uint64_t sink_threshold_ = 0;
  LiteralSink sink_;
  std::unique_ptr<detail::SearchScan> search_;
  std::optional<Error> fatal_;
};

}  // namespace qdx::mail::imap
