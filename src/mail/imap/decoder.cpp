#include "mail/imap/decoder.h"

#include <algorithm>
#include <utility>

namespace qdx::mail::imap {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A line piece that ends in "{n}" (or "~{n}", literal8) announces n
// literal bytes after its line end. The value saturates: anything past
// the caps is refused anyway.
std::optional<std::uint64_t> literal_announcement(std::string_view piece) {
  if (piece.empty() || piece.back() != '}') return std::nullopt;
  std::size_t open = piece.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = piece.substr(open + 1, piece.size() - open - 2);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n > (UINT64_MAX / 10) - 1 ? UINT64_MAX / 2 : n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

}  // namespace

ResponseDecoder::ResponseDecoder(Limits limits) : limits_(limits) {}

void ResponseDecoder::feed(std::string_view bytes) {
  // Drop consumed responses once they are the larger part of the buffer,
  // so that a burst of many small responses costs linear time.
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    scan_ -= head_;
    seg_ -= head_;
    head_ = 0;
  }
  buf_.append(bytes.data(), bytes.size());
}

void ResponseDecoder::reset_frame() {
  scan_ = seg_ = head_;
  line_bytes_ = 0;
  literal_left_ = 0;
  end_ = 0;
}

void ResponseDecoder::discard_buffered() {
  buf_.clear();
  head_ = 0;
  reset_frame();
}

Result<bool, Error> ResponseDecoder::frame() {
  for (;;) {
    if (literal_left_ > 0) {
      std::size_t take = std::min(literal_left_, buf_.size() - scan_);
      scan_ += take;
      literal_left_ -= take;
      if (literal_left_ > 0) return false;
      seg_ = scan_;
      continue;
    }
    std::size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
      line_bytes_ += buf_.size() - scan_;
      scan_ = buf_.size();
      if (line_bytes_ > limits_.max_line)
        return err(parse_error("response line longer than " + std::to_string(limits_.max_line) + " bytes"));
      return false;
    }
    line_bytes_ += nl + 1 - scan_;
    scan_ = nl + 1;
    if (line_bytes_ > limits_.max_line)
      return err(parse_error("response line longer than " + std::to_string(limits_.max_line) + " bytes"));
    // A lone LF ends a line too: some servers and proxies strip the CR.
    std::string_view piece(buf_.data() + seg_, nl - seg_);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (auto n = literal_announcement(piece)) {
      if (*n > limits_.max_literal)
        return err(parse_error("literal of " + std::to_string(*n) + " bytes exceeds the cap of " +
                               std::to_string(limits_.max_literal)));
      if (*n + (scan_ - head_) > limits_.max_response)
        return err(parse_error("response larger than " + std::to_string(limits_.max_response) + " bytes"));
      literal_left_ = static_cast<std::size_t>(*n);
      seg_ = scan_;
      continue;
    }
    end_ = scan_;
    return true;
  }
}

Result<std::optional<Response>, Error> ResponseDecoder::next() {
  for (;;) {
    if (fatal_) return err(*fatal_);
    auto framed = frame();
    if (!framed) {
      fatal_ = framed.error();
      return err(*fatal_);
    }
    if (!*framed) return std::optional<Response>{};
    std::string_view bytes(buf_.data() + head_, end_ - head_);
    // Empty lines carry nothing; a few servers send one after a literal or
    // after BYE.
    bool blank = bytes == "\r\n" || bytes == "\n";
    auto parsed = blank ? Result<Response, Error>(Response{}) : parse_response(bytes, limits_);
    head_ = end_;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    reset_frame();
    if (blank) continue;
    if (!parsed) return err(std::move(parsed.error()));
    return std::optional<Response>(std::move(*parsed));
  }
}

}  // namespace qdx::mail::imap
