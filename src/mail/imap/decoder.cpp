#include "mail/imap/decoder.h"

#include <algorithm>
#include <utility>

#include "mail/imap/parser.h"

namespace qdx::mail::imap {

namespace detail {

// An untagged SEARCH answer after its keyword, fed as it arrives:
//   *(SP nz-number) [SP "(" "MODSEQ" SP mod-sequence-value ")"]
// read as leniently as the other answers are (spaces doubled, spaces
// before the line end). After a fault the rest of the line is passed over,
// so the stream stays in step.
struct SearchScan {
  enum class At : std::uint8_t {
    Item,       // after the keyword or an item: a space or the line end
    Spaces,     // after spaces: a number, "(", more spaces or the line end
    Number,     // in a number
    Paren,      // after "(": spaces, then MODSEQ
    Word,       // in the word MODSEQ
    ModSeqGap,  // spaces before the modseq number
    ModSeq,     // in the modseq number
    Close,      // spaces before ")"
    Cr,         // CR read: LF ends the line
    Skip,       // a fault: the line is passed over to its end
  };

  explicit SearchScan(std::size_t cap) : max_numbers(cap) {}

  void fault(std::string why) {
    if (error.empty()) error = "SEARCH answer: " + std::move(why);
    at = At::Skip;
  }

  void add(std::uint32_t n) {
    if (++data.count > max_numbers) {
      fault("more than " + std::to_string(max_numbers) + " numbers");
      data.nums.clear();
      return;
    }
    if (!data.nums.empty() && data.nums.back().high != kSeqStar && data.nums.back().high + 1 == n)
      data.nums.back().high = n;
    else
      data.nums.push_back(SeqRange{n, n});
  }

  // Takes bytes up to and including the line end; the count taken. `done`
  // once the line end was taken.
  std::size_t feed(std::string_view in) {
    static constexpr std::string_view kWord = "MODSEQ";
    std::size_t i = 0;
    while (i < in.size() && !done) {
      char c = in[i];
      bool digit = c >= '0' && c <= '9';
      if (c == '\n' && at != At::Number) {
        if (at != At::Item && at != At::Spaces && at != At::Cr) fault("unexpected line end");
        done = true;
        return i + 1;
      }
      switch (at) {
        case At::Item:
          if (c == ' ') at = At::Spaces;
          else if (c == '\r') at = At::Cr;
          else fault("unexpected data before line end");
          break;
        case At::Spaces:
          if (digit) {
            at = At::Number;
            number = static_cast<std::uint64_t>(c - '0');
          } else if (c == '(') {
            at = At::Paren;
          } else if (c == '\r') {
            at = At::Cr;
          } else if (c != ' ') {
            fault("expected number");
          }
          break;
        case At::Number: {
          // The digits of one number in a tight loop: this is nearly all
          // of a big answer.
          while (digit) {
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            if (number > 0xFFFFFFFFu) break;
            if (++i == in.size()) return i;
            c = in[i];
            digit = c >= '0' && c <= '9';
          }
          if (number > 0xFFFFFFFFu) {
            fault("number out of range");
            break;
          }
          add(static_cast<std::uint32_t>(number));
          if (at == At::Skip) continue;
          at = At::Item;
          continue;  // the byte after the number is looked at as an Item
        }
        case At::Paren:
          if (c == ' ') break;
          at = At::Word;
          word = 0;
          continue;
        case At::Word:
          if (word < kWord.size() && (c == kWord[word] || c == kWord[word] + ('a' - 'A'))) {
            ++word;
          } else if (word == kWord.size() && c == ' ') {
            at = At::ModSeqGap;
          } else {
            fault("expected MODSEQ");
          }
          break;
        case At::ModSeqGap:
          if (digit) {
            at = At::ModSeq;
            number = static_cast<std::uint64_t>(c - '0');
          } else if (c != ' ') {
            fault("expected number");
          }
          break;
        case At::ModSeq:
          if (digit) {
            auto d = static_cast<std::uint64_t>(c - '0');
            if (number > (UINT64_MAX - d) / 10) {
              fault("number out of range");
              break;
            }
            number = number * 10 + d;
          } else if (c == ' ') {
            at = At::Close;
          } else if (c == ')') {
            data.modseq = number;
            at = At::Item;
          } else {
            fault("expected \")\"");
          }
          break;
        case At::Close:
          if (c == ')') {
            data.modseq = number;
            at = At::Item;
          } else if (c != ' ') {
            fault("expected \")\"");
          }
          break;
        case At::Cr:
          fault("unexpected data before line end");
          break;
        case At::Skip: {
          std::size_t nl = in.find('\n', i);
          if (nl == std::string_view::npos) return in.size();
          done = true;
          return nl + 1;
        }
      }
      ++i;
    }
    return i;
  }

  SearchData data;
  std::size_t max_numbers;
  At at = At::Item;
  std::uint64_t number = 0;
  std::size_t word = 0;
  bool done = false;
  std::string error;
};

}  // namespace detail

namespace {

using detail::LiteralSlot;
using detail::ParseInput;
using detail::ParseStep;
using detail::SearchScan;

// Literals up to this size that are already buffered with the line after
// them are collected before the parser runs, so that a response with many
// small literals costs one parse, not one per literal. Only a guess: the
// parser decides, and what it does not take goes back to the input.
constexpr std::uint64_t kGatherMax = 64 * 1024;

// Dropped when empty and this large, so one big burst does not pin memory.
constexpr std::size_t kKeepCapacity = 1u << 20;

std::string_view without_line_end(std::string_view piece) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

Error line_cap(const Limits& l) {
  return parse_error("response line longer than " + std::to_string(l.max_line) + " bytes");
}

Error response_cap(const Limits& l) {
  return parse_error("response larger than " + std::to_string(l.max_response) + " bytes");
}

}  // namespace

ResponseDecoder::ResponseDecoder(Limits limits) : limits_(limits) {}
ResponseDecoder::~ResponseDecoder() = default;
ResponseDecoder::ResponseDecoder(ResponseDecoder&&) noexcept = default;
ResponseDecoder& ResponseDecoder::operator=(ResponseDecoder&&) noexcept = default;

void ResponseDecoder::set_literal_sink(std::uint64_t threshold, LiteralSink sink) {
  sink_threshold_ = std::max<std::uint64_t>(threshold, 1);
  sink_ = std::move(sink);
  if (!sink_) sink_threshold_ = 0;
}

void ResponseDecoder::clear_literal_sink() {
  sink_threshold_ = 0;
  sink_ = nullptr;
}

std::size_t ResponseDecoder::buffered() const {
  std::size_t held = literal_bytes_;
  if (state_ == State::Literal) held -= static_cast<std::size_t>(literals_.back().size - literals_.back().bytes.size());
  return (in_.size() - head_) + text_.size() + held;
}

void ResponseDecoder::compact() {
  if (head_ == 0) return;
  if (head_ == in_.size()) {
    if (in_.capacity() > kKeepCapacity)
      std::string().swap(in_);
    else
      in_.clear();
    scan_ = head_ = 0;
    return;
  }
  // Drop consumed bytes once they are the larger part, so that a burst of
  // many small responses costs linear time.
  if (head_ * 2 >= in_.size()) {
    in_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
}

void ResponseDecoder::feed(std::string_view bytes) {
  // The awaited literal takes what is its own straight from the read, into
  // a buffer reserved for its full size when it was announced.
  if (state_ == State::Literal && head_ == in_.size() && !fatal_) {
    LiteralSlot& slot = literals_.back();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(slot.size - slot.bytes.size(), bytes.size()));
    slot.bytes.append(bytes.data(), take);
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  compact();
  in_.append(bytes.data(), bytes.size());
}

void ResponseDecoder::drop_response() {
  text_.clear();
  literals_.clear();
  literal_bytes_ = 0;
  work_ = 0;
}

void ResponseDecoder::discard_buffered() {
  std::string().swap(in_);
  head_ = scan_ = 0;
  drop_response();
  search_.reset();
  state_ = State::Line;
  sinking_.reset();
  sink_offset_ = 0;
}

Error ResponseDecoder::fail(Error e) {
  fatal_ = std::move(e);
  drop_response();
  return *fatal_;
}

Result<std::optional<Response>, Error> ResponseDecoder::next() {
  for (;;) {
    if (fatal_) return err(*fatal_);
    switch (state_) {
      case State::Literal: {
        LiteralSlot& slot = literals_.back();
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(slot.size - slot.bytes.size(), in_.size() - head_));
        slot.bytes.append(in_, head_, take);
        head_ += take;
        if (slot.bytes.size() < slot.size) return std::optional<Response>{};
        state_ = State::Line;
        scan_ = head_;
        continue;
      }
      case State::Sink: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(sinking_->size - sink_offset_, in_.size() - head_));
        if (take == 0) return std::optional<Response>{};
        std::error_code ec = sink_ ? sink_(*sinking_, sink_offset_, std::string_view(in_).substr(head_, take))
                                   : std::make_error_code(std::errc::operation_canceled);
        if (ec) {
          Error e = io_error(ec);
          e.message = "literal sink: " + ec.message();
          return err(fail(std::move(e)));
        }
        head_ += take;
        sink_offset_ += take;
        if (sink_offset_ < sinking_->size) return std::optional<Response>{};
        sinking_.reset();
        state_ = State::Line;
        scan_ = head_;
        continue;
      }
      case State::Search: {
        std::size_t took = search_->feed(std::string_view(in_).substr(head_));
        head_ += took;
        scan_ = head_;
        if (!search_->done) return std::optional<Response>{};
        std::unique_ptr<SearchScan> done = std::move(search_);
        state_ = State::Line;
        if (!done->error.empty()) return err(parse_error(std::move(done->error)));
        return std::optional<Response>(Response{std::move(done->data)});
      }
      case State::Line: {
        if (text_.empty()) {
          SearchStart s = start_search();
          if (s == SearchStart::Yes) continue;
          if (s == SearchStart::More) {
            if (in_.size() - head_ > limits_.max_line) return err(fail(line_cap(limits_)));
            return std::optional<Response>{};
          }
        }
        std::size_t nl = in_.find('\n', scan_);
        if (nl == std::string::npos) {
          scan_ = in_.size();
          if (text_.size() + (in_.size() - head_) > limits_.max_line) return err(fail(line_cap(limits_)));
          return std::optional<Response>{};
        }
        auto got = attempt(nl + 1);
        if (!got || *got) return got;
        continue;
      }
    }
  }
}

// "*", spaces, the keyword in any case, then no further atom character:
// the test the grammar parser makes for the response kind.
ResponseDecoder::SearchStart ResponseDecoder::start_search() {
  static constexpr std::string_view kWord = "SEARCH";
  std::string_view in = std::string_view(in_).substr(head_);
  if (in.empty()) return SearchStart::More;
  if (in[0] != '*') return SearchStart::No;
  std::size_t i = 1;
  if (i < in.size() && in[i] != ' ') return SearchStart::No;
  while (i < in.size() && in[i] == ' ') ++i;
  for (char w : kWord) {
    if (i == in.size()) return SearchStart::More;
    if (in[i] != w && in[i] != w + ('a' - 'A')) return SearchStart::No;
    ++i;
  }
  if (i == in.size()) return SearchStart::More;
  char c = in[i];
  auto u = static_cast<unsigned char>(c);
  bool atom = !(u < 0x20 || u == 0x7f || c == '(' || c == ')' || c == '{' || c == ' ' || c == '%' || c == '*' ||
                c == '"' || c == '\\' || c == ']');
  if (atom) return SearchStart::No;
  search_ = std::make_unique<SearchScan>(limits_.max_search_numbers);
  head_ += i;
  scan_ = head_;
  state_ = State::Search;
  return SearchStart::Yes;
}

Result<std::optional<Response>, Error> ResponseDecoder::attempt(std::size_t piece_end) {
  std::string_view piece(in_.data() + head_, piece_end - head_);
  if (text_.size() + piece.size() > limits_.max_line) return err(fail(line_cap(limits_)));
  const std::uint64_t threshold = sink_ ? sink_threshold_ : 0;

  if (text_.empty()) {
    // Empty lines carry nothing and can stand nowhere in the grammar, so
    // one after a literal or after BYE is skipped, not a broken answer.
    if (piece == "\r\n" || piece == "\n") {
      head_ = scan_ = piece_end;
      return std::optional<Response>{};
    }
    // Most responses are one line: parsed where they lie.
    if (!detail::trailing_literal_length(without_line_end(piece))) {
      ParseStep step = detail::parse_step(ParseInput{piece, {}, &limits_, true, threshold});
      if (step.kind != ParseStep::Kind::NeedLiteral) {
        head_ = scan_ = piece_end;
        if (step.kind == ParseStep::Kind::Failed) return err(parse_error(std::move(step.error)));
        return std::optional<Response>(std::move(step.response));
      }
    }
  }

  marks_.clear();
  text_.append(piece);
  head_ = scan_ = piece_end;
  marks_.emplace_back(text_.size(), head_);

  // Gather literals that look complete behind this piece (see kGatherMax).
  std::size_t last_piece = text_.size() - piece.size();
  std::optional<std::uint64_t> n;  // the announcement closing the last piece
  for (;;) {
    n = detail::trailing_literal_length(without_line_end(std::string_view(text_).substr(last_piece)));
    if (!n || *n > kGatherMax || *n > limits_.max_literal || (threshold && *n >= threshold)) break;
    if (text_.size() + literal_bytes_ + *n > limits_.max_response) break;
    std::size_t len = static_cast<std::size_t>(*n);
    if (in_.size() - head_ < len) break;
    std::size_t nl = in_.find('\n', head_ + len);
    if (nl == std::string::npos) break;
    std::size_t next_len = nl + 1 - (head_ + len);
    if (text_.size() + next_len > limits_.max_line) break;
    LiteralSlot slot;
    slot.offset = text_.size();
    slot.size = *n;
    slot.bytes.assign(in_, head_, len);
    literals_.push_back(std::move(slot));
    literal_bytes_ += len;
    last_piece = text_.size();
    text_.append(in_, head_ + len, next_len);
    head_ = scan_ = nl + 1;
    marks_.emplace_back(text_.size(), head_);
  }

  work_ += text_.size();
  if (work_ > limits_.max_parse_work)
    return err(fail(parse_error("response needs more than " + std::to_string(limits_.max_parse_work) +
                                " bytes of parsing (too many literals)")));

  // When the text does not end in an announcement the parser cannot stop
  // for a literal, so this pass is the last: it moves the literals into the
  // model. Otherwise it is a trial that may have to run again.
  ParseStep step = detail::parse_step(ParseInput{text_, literals_, &limits_, !n, threshold});
  if (step.kind == ParseStep::Kind::NeedLiteral) {
    std::uint64_t size = step.literal_size;
    // A literal for the sink is never held here: its owner bounds it.
    if (!step.sink && size > limits_.max_literal)
      return err(fail(parse_error("literal of " + std::to_string(size) + " bytes exceeds the cap of " +
                                  std::to_string(limits_.max_literal))));
    LiteralSlot slot;
    slot.offset = text_.size();
    slot.size = size;
    if (step.sink) {
      slot.sunk = true;
      sinking_ = std::move(step.sink);
      sink_offset_ = 0;
      state_ = State::Sink;
    } else {
      if (text_.size() + literal_bytes_ + size > limits_.max_response) return err(fail(response_cap(limits_)));
      slot.bytes.reserve(static_cast<std::size_t>(size));
      literal_bytes_ += static_cast<std::size_t>(size);
      state_ = State::Literal;
    }
    literals_.push_back(std::move(slot));
    return std::optional<Response>{};
  }

  // What the response did not use goes back to the input.
  auto mark = std::find_if(marks_.begin(), marks_.end(), [&](const auto& m) { return m.first == step.end; });
  if (mark == marks_.end()) return err(fail(parse_error("response ended out of step with its lines")));
  head_ = scan_ = mark->second;

  if (step.kind == ParseStep::Kind::Failed) {
    drop_response();
    return err(parse_error(std::move(step.error)));
  }
  if (step.placeholders) {
    // The trial left large literals out; this pass moves them in.
    ParseStep full = detail::parse_step(ParseInput{std::string_view(text_).substr(0, step.end),
                                                   std::span<LiteralSlot>(literals_).first(step.literals_used),
                                                   &limits_, true, threshold});
    if (full.kind != ParseStep::Kind::Complete) return err(fail(parse_error("response parsed differently twice")));
    step.response = std::move(full.response);
  }
  Response r = std::move(step.response);
  drop_response();
  return std::optional<Response>(std::move(r));
}

Result<Response, Error> parse_response(std::string_view bytes, const Limits& limits) {
  ResponseDecoder d(limits);
  d.feed(bytes);
  auto r = d.next();
  if (!r) return err(std::move(r.error()));
  if (!*r) return err(parse_error("incomplete response"));
  if (d.buffered() > 0) return err(parse_error("data after the response"));
  return std::move(**r);
}

}  // namespace qdx::mail::imap
