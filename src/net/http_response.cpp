/*
 * Reads one HTTP response from a stream: status line, header block, body. ResponseReader::run
 * passes over interim answers, then body chooses how the end of the data is found: by chunks, by a
 * length or by the close of the stream. The reads share one deadline, and lines share the buffer
 * line_. Failures are sorted by what had arrived: lost means that the stream failed before a
 * readable status line, with no interim answer seen, while broken means that a response had begun.
 */
#include "net/http_response.h"

#include <limits>

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx::net {

// The comparison is exact, so the name must be given in lower case, the form in which header_block
// stores names. The pointer leads into headers and does not outlast a change of that list.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

namespace http {
namespace {

// The next field of valid UTF-8 split at white space; empty at the end.
std::string_view next_field(std::string_view& s) {
  s = skip_leading_unicode_space(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode_utf8_lossy(s, i);
    if (is_unicode_space(c)) {
      i = at;
      break;
    }
  }
  std::string_view field = s.substr(0, i);
  s.remove_prefix(i);
  return field;
}

// Digits in `base` with an optional leading "+", without overflow.
bool parse_unsigned(std::string_view s, unsigned base, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    // Serves both bases: "a" has the value 10, which base 10 refuses and base 16 takes.
    const int value = hex_digit_value(c);
    if (value < 0 || static_cast<unsigned>(value) >= base) return false;
    const auto d = static_cast<unsigned>(value);
    // Tested before multiplying, so that v cannot wrap. For 18446744073709551616 in base 10, v is
    // 1844674407370955161 at the last digit and the bound 1844674407370955160, so it fails; one
    // less passes. On failure out keeps its old value.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

// "HTTP/1.1 200 OK" gives 200; the reason phrase is not read. A code that is missing, no number or
// too large for the 16-bit status field gives -1.
int parse_status_line(std::string_view line) {
  next_field(line);  // the version is not looked at
  std::uint64_t code = 0;
  if (!parse_unsigned(next_field(line), 10, code) || code > 65535) return -1;
  return static_cast<int>(code);
}

bool parse_content_length(std::string_view value, std::uint64_t& length) {
  return parse_unsigned(value, 10, length);
}

bool parse_chunk_size(std::string_view line, std::uint64_t& size) {
  line = trim_unicode_space(line);
  // Cuts off chunk extensions: "1a;name=x" leaves "1a", which is 26. Without a ";" the line stays
  // whole.
  line = line.substr(0, line.find(';'));
  return parse_unsigned(line, 16, size);
}

}  // namespace http

namespace {

using Kind = HttpFailure::Kind;
using Clock = LineReader::Clock;

HttpFailure failure(Kind kind, std::string detail = {}) { return HttpFailure{kind, std::move(detail)}; }

// A failed read after the status line.
HttpFailure broken_by(const LineError& e) {
  switch (e.kind) {
    case LineError::Kind::timed_out:
      return failure(Kind::timed_out);
    case LineError::Kind::too_long:
      return failure(Kind::bad_status);
    case LineError::Kind::closed:
      return failure(Kind::broken, io_category_text(IoCategory::unexpected_eof));
    case LineError::Kind::transport:
      break;
  }
  return failure(Kind::broken, io_category_text(e.transport.category));
}

constexpr const char* kInvalidData = "invalid data";

// One object reads one response. limits and before_body are held by reference and must outlive
// run(). Each line read overwrites line_, so what is needed from it has to be copied before the
// next read, as add_header does with the value.
class ResponseReader {
 public:
  ResponseReader(Stream& stream, LineReader& reader, Clock::time_point deadline, const HttpLimits& limits,
                 const BeforeBody& before_body)
      : stream_(stream), reader_(reader), deadline_(deadline), limits_(limits), before_body_(before_body) {}

  asio::awaitable<Result<HttpResponse, HttpFailure>> run() {
    HttpResponse r;
    bool interim_seen = false;
    for (;;) {
      auto status = co_await status_line(interim_seen);
      if (!status) co_return err(std::move(status.error()));
      r.status = static_cast<std::uint16_t>(*status);
      // Fields of an interim answer must not stay, as add_header would join them with those of the
      // final one.
      r.headers.clear();
      auto h = co_await header_block(r);
      if (!h) co_return err(std::move(h.error()));
      // A switch of protocols leaves HTTP behind; nothing here speaks what follows.
      if (r.status == 101) co_return err(failure(Kind::bad_status));
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (r.status < 100 || r.status > 199) break;
      interim_seen = true;
    }
    auto b = co_await body(r);
    if (!b) co_return err(std::move(b.error()));
    co_return std::move(r);
  }

 private:
  asio::awaitable<Result<int, HttpFailure>> status_line(bool interim_seen) {
    auto got = co_await reader_.read_line_into(stream_, line_, limits_.max_line, deadline_);
    if (!got) {
      const LineError& e = got.error();
      if (e.kind == LineError::Kind::timed_out) co_return err(failure(Kind::timed_out));
      if (e.kind == LineError::Kind::too_long) co_return err(failure(Kind::bad_status));
      // After an interim answer the server has the request: not lost.
      if (interim_seen) co_return err(broken_by(e));
      // Kept apart from broken, so that the caller can tell a stream that gave no answer from an
      // answer cut short.
      co_return err(failure(Kind::lost));
    }
    if (!is_valid_utf8(line_)) co_return err(interim_seen ? failure(Kind::broken, kInvalidData) : failure(Kind::lost));
    int code = http::parse_status_line(line_);
    if (code < 0) co_return err(failure(Kind::bad_status));
    co_return code;
  }

  // One line after the status line; false at the end of a block.
  asio::awaitable<Result<Unit, HttpFailure>> line() {
    // The text is left in line_. An empty line succeeds as well; header_block takes it as the end
    // of the block.
    auto got = co_await reader_.read_line_into(stream_, line_, limits_.max_line, deadline_);
    if (!got) co_return err(broken_by(got.error()));
    if (!is_valid_utf8(line_)) co_return err(failure(Kind::broken, kInvalidData));
    co_return Unit{};
  }

  asio::awaitable<Result<Unit, HttpFailure>> header_block(HttpResponse& r) {
    for (;;) {
      // A stream that ends inside the block fails here: a bare status line
      // and a close is no response.
      auto l = co_await line();
      if (!l) co_return err(std::move(l.error()));
      std::string_view text = trim_unicode_space(line_);
      if (text.empty()) co_return Unit{};
      auto colon = text.find(':');
      // A line without a colon is passed over and does not fail the response.
      if (colon != std::string_view::npos) {
        std::string name(trim_unicode_space(text.substr(0, colon)));
        for (char& c : name) c = ascii_lower(c);
        std::string_view value = trim_unicode_space(text.substr(colon + 1));
        add_header(r, std::move(name), value);
      }
      // Counts distinct names, since repeated ones are merged. Checked after each line, so the
      // list goes at most one name over the limit.
      if (r.headers.size() > limits_.max_header_names) co_return err(failure(Kind::too_many_headers));
    }
  }

  // Keeps one entry per name: "accept: a" and then "accept: b" become "a, b", in order of arrival.
  // header can therefore stop at the first match.
  static void add_header(HttpResponse& r, std::string name, std::string_view value) {
    for (auto& [n, v] : r.headers) {
      if (n == name) {
        v += ", ";
        v += value;
        return;
      }
    }
    r.headers.emplace_back(std::move(name), std::string(value));
  }

  asio::awaitable<Result<Unit, HttpFailure>> body(HttpResponse& r) {
    enum class Mode { chunked, length, none, to_end };
    const std::string* te = r.header("transfer-encoding");
    const std::string* cl = r.header("content-length");
    std::uint64_t length = 0;
    Mode mode = Mode::to_end;
    // Tested first, because chunked coding overrides a Content-Length sent along with it.
    if (te && to_ascii_lower(*te).find("chunked") != std::string::npos)
      mode = Mode::chunked;
    else if (cl && http::parse_content_length(*cl, length))
      mode = Mode::length;
    else if (r.status == 204 || r.status == 304)
      mode = Mode::none;
    // Refused by the announced size, before before_body runs and before any of the body is read.
    if (mode == Mode::length && length > limits_.max_body) co_return err(failure(Kind::too_large));
    if (before_body_) before_body_(r, mode == Mode::length ? std::optional<std::uint64_t>(length) : std::nullopt);
    // Measured after before_body, so bytes already in r.body by then are not counted as part of
    // the response; chunked applies its limit from here.
    r.body_at = r.body.size();
    bool keep = true;
    switch (mode) {
      case Mode::chunked: {
        auto c = co_await chunked(r.body, r.body_at);
        if (!c) co_return err(std::move(c.error()));
        break;
      }
      case Mode::length: {
        // Bounded above: one allocation instead of a doubling string's peaks.
        r.body.reserve(r.body_at + static_cast<std::size_t>(length));
        auto e = co_await exact(static_cast<std::size_t>(length), r.body);
        if (!e) co_return err(std::move(e.error()));
        break;
      }
      case Mode::none:
        break;
      case Mode::to_end: {
        auto all = co_await reader_.read_to_end(stream_, limits_.max_body, r.body, deadline_);
        if (!all) co_return err(broken_by(all.error()));
        if (!*all) co_return err(failure(Kind::too_large));
        // The close marked the end of the body, so no other response can follow on this
        // connection.
        keep = false;
        break;
      }
    }
    const std::string* conn = r.header("connection");
    r.keep = keep && !(conn && iequals_ascii(*conn, "close"));
    co_return Unit{};
  }

  asio::awaitable<Result<Unit, HttpFailure>> exact(std::size_t n, std::string& out) {
    auto got = co_await reader_.read_exact(stream_, n, out, deadline_);
    if (!got) co_return err(broken_by(got.error()));
    co_return Unit{};
  }

  asio::awaitable<Result<Unit, HttpFailure>> chunked(std::string& out, std::size_t at) {
    for (;;) {
      std::uint64_t size = 0;
      auto got = co_await reader_.read_line_into(stream_, line_, limits_.max_line, deadline_);
      // A stream that ends here leaves no size to read.
      if (!got && got.error().kind == LineError::Kind::closed) co_return err(failure(Kind::bad_chunk));
      if (!got) co_return err(broken_by(got.error()));
      if (!is_valid_utf8(line_)) co_return err(failure(Kind::broken, kInvalidData));
      if (!http::parse_chunk_size(line_, size)) co_return err(failure(Kind::bad_chunk));
      // The chunk of size 0 ends the data, but the trailer lines must be read off too, or they
      // would be taken for the start of the next response.
      if (size == 0) co_return co_await trailers();
      // out.size() - at is what the chunks have added so far; this check keeps it within max_body,
      // so the subtraction cannot wrap. With a limit of 100 and 90 bytes read, a chunk of 10
      // passes and one of 11 fails before its data is read.
      if (size > limits_.max_body - (out.size() - at)) co_return err(failure(Kind::too_large));
      auto e = co_await exact(static_cast<std::size_t>(size), out);
      if (!e) co_return err(std::move(e.error()));
      // The line end after the data; its content is not looked at.
      auto end = co_await reader_.read_line_into(stream_, line_, limits_.max_line, deadline_);
      // A close is let through here, as the chunk's data is complete; the missing size line is
      // dealt with on the next turn.
      if (!end && end.error().kind != LineError::Kind::closed) co_return err(broken_by(end.error()));
    }
  }

  asio::awaitable<Result<Unit, HttpFailure>> trailers() {
    for (;;) {
      auto got = co_await reader_.read_line_into(stream_, line_, limits_.max_line, deadline_);
      // A server that closes after the last chunk has sent the whole body.
      if (!got && got.error().kind == LineError::Kind::closed) co_return Unit{};
      if (!got) co_return err(broken_by(got.error()));
      if (!is_valid_utf8(line_)) co_return err(failure(Kind::broken, kInvalidData));
      // Trailer fields are read and dropped; they do not reach the response's headers.
      if (trim_unicode_space(line_).empty()) co_return Unit{};
    }
  }

  Stream& stream_;
  LineReader& reader_;
  Clock::time_point deadline_;
  const HttpLimits& limits_;
  const BeforeBody& before_body_;
  std::string line_;
};

}  // namespace

// The coroutine keeps references to stream, reader, limits and before_body, so the caller must
// keep them alive until the awaited call is done. The deadline is copied and covers the whole
// response, interim answers included.
asio::awaitable<Result<HttpResponse, HttpFailure>> read_http_response(Stream& stream, LineReader& reader,
                                                                      LineReader::Clock::time_point deadline,
                                                                      const HttpLimits& limits,
                                                                      const BeforeBody& before_body) {
  ResponseReader r(stream, reader, deadline, limits, before_body);
  co_return co_await r.run();
}

}  // namespace qdx::net
