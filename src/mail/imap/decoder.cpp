#include "mail/imap/decoder.h"

#include <algorithm>
#include <utility>

#include "mail/imap/parser.h"

namespace qdx::mail::imap {
namespace {

using detail::LiteralSlot;
using detail::ParseInput;
using detail::ParseStep;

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
      case State::Line: {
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

Result<std::optional<Response>, Error> ResponseDecoder::attempt(std::size_t piece_end) {
  std::string_view piece(in_.data() + head_, piece_end - head_);
  if (text_.size() + piece.size() > limits_.max_line) return err(fail(line_cap(limits_)));
  const std::uint64_t threshold = sink_ ? sink_threshold_ : 0;

  if (text_.empty()) {
    // Empty lines carry nothing; a few servers send one after a literal or
    // after BYE.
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
    if (size > limits_.max_literal)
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
