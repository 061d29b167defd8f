/*
 * Pulls bytes from a Stream through one buffer and hands them out as lines, as a counted run or as
 * everything up to the end. The unread bytes lie between `begin_` and `end_`; each read drains
 * them before it touches the stream, so line reads and body reads can follow one another on a
 * connection. A refill writes from the start of the buffer, so both marks must be back at zero by
 * then. The end of the stream is kept in `eof_` until reset(), and later calls finish without
 * reading again.
 */
#include "net/line_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>

#include "runtime/within.h"

namespace qdx::net {

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

namespace {

// No deadline (the caller races the whole exchange itself): no timer per read.
asio::awaitable<std::optional<IoResult>> read_before(Stream& stream, asio::mutable_buffer into,
                                                     LineReader::Clock::time_point deadline) {
  // The callers take an empty optional as the deadline having passed; a read that failed comes
  // back as a full one with `ec` set.
  if (deadline == LineReader::Clock::time_point::max()) co_return co_await stream.read_some(into);
  co_return co_await rt::within_until(stream.read_some(into), deadline);
}

}  // namespace

// With an empty buffer a refill would ask for no bytes and read_line_into would loop without
// getting on, so the least size is 1.
LineReader::LineReader(std::size_t buffer_size) : buf_(buffer_size == 0 ? 1 : buffer_size, '\0') {}

asio::awaitable<Result<std::string, LineError>> LineReader::read_line(Stream& stream, std::size_t max_bytes,
                                                                      Clock::time_point deadline) {
  std::string line;
  auto got = co_await read_line_into(stream, line, max_bytes, deadline);
  if (!got) co_return err(std::move(got.error()));
  co_return line;
}

asio::awaitable<Result<Unit, LineError>> LineReader::read_line_into(Stream& stream, std::string& line,
                                                                    std::size_t max_bytes, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    const char* from = buf_.data() + begin_;
    const std::size_t have = end_ - begin_;
    if (const void* lf = std::memchr(from, '\n', have)) {
      const std::size_t taken = static_cast<const char*>(lf) - from + 1;
      // The LF counts towards the bound: with max_bytes 10, nine bytes and an LF pass, ten and an
      // LF do not.
      if (line.size() + taken > max_bytes) co_return err(LineError{LineError::Kind::too_long});
      begin_ += taken;
      if (begin_ == end_) begin_ = end_ = 0;
      line.append(from, taken);
      // Stripped from the whole line, not from the last piece: the CR may have ended one read and
      // the LF begun the next.
      line.resize(strip_line_end(line).size());
      co_return Unit{};
    }
    // Without an LF the line needs at least one more byte, so reaching the bound is already too
    // much.
    if (line.size() + have >= max_bytes) co_return err(LineError{LineError::Kind::too_long});
    line.append(from, have);
    begin_ = end_ = 0;
    if (eof_) {
      if (line.empty()) co_return err(LineError{LineError::Kind::closed});
      line.resize(strip_line_end(line).size());
      co_return Unit{};
    }
    auto got = co_await read_before(stream, asio::buffer(buf_.data(), buf_.size()), deadline);
    if (!got) co_return err(LineError{LineError::Kind::timed_out});
    if (got->ec) {
      if (!is_end_of_stream(got->ec))
        co_return err(LineError{LineError::Kind::transport, transport_error_from_code(got->ec), got->ec});
      // No return yet: bytes may have come together with the end, so the next round searches them
      // before it looks at `eof_`.
      eof_ = true;
    }
    end_ = got->bytes;
  }
}

namespace {

// The most one read adds to a caller's string: its spare room is zeroed
// first, so more than a read brings (a TLS record is 16 KiB) costs a pass.
constexpr std::size_t kDirectStep = 16 * 1024;

// One read into `out`'s spare room past `at`, grown when there is none.
asio::awaitable<Result<std::size_t, LineError>> read_into(Stream& stream, std::string& out, std::size_t want,
                                                          LineReader::Clock::time_point deadline, bool& eof) {
  // The bytes before `at` are the caller's. Each return cuts the string back to them plus what
  // arrived, so the zero filling is not left behind.
  const std::size_t at = out.size();
  out.resize(at + want);
  auto got = co_await read_before(stream, asio::buffer(out.data() + at, want), deadline);
  if (!got) {
    out.resize(at);
    co_return err(LineError{LineError::Kind::timed_out});
  }
  out.resize(at + got->bytes);
  if (got->ec) {
    if (!is_end_of_stream(got->ec))
      co_return err(LineError{LineError::Kind::transport, transport_error_from_code(got->ec), got->ec});
    eof = true;
  }
  co_return got->bytes;
}

}  // namespace

asio::awaitable<Result<Unit, LineError>> LineReader::read_exact(Stream& stream, std::size_t count, std::string& out,
                                                                Clock::time_point deadline) {
  const std::size_t from_buffer = std::min(count, end_ - begin_);
  out.append(buf_.data() + begin_, from_buffer);
  begin_ += from_buffer;
  if (begin_ == end_) begin_ = end_ = 0;
  std::size_t left = count - from_buffer;
  // A count still open here means the buffer was drained, so it is free to take the surplus of a
  // read.
  while (left > 0) {
    if (eof_) co_return err(LineError{LineError::Kind::closed});
    // At least a buffer's worth per read, so that small counts cost no more
    // calls than the line reads, and large ones fill `out` directly.
    auto got = co_await read_into(stream, out, std::clamp(left, buf_.size(), std::max(buf_.size(), kDirectStep)),
                                  deadline, eof_);
    if (!got) co_return err(std::move(got.error()));
    if (*got > left) {
      // Read past the end: the rest goes back into the buffer.
      std::size_t extra = *got - left;
      // Only a read widened to the buffer's size can bring more than was left, so the surplus
      // fits. With a buffer of 8192 and 100 bytes left, a read of 300 puts 200 back.
      std::memcpy(buf_.data(), out.data() + out.size() - extra, extra);
      begin_ = 0;
      end_ = extra;
      out.resize(out.size() - extra);
      left = 0;
    } else {
      left -= *got;
    }
  }
  co_return Unit{};
}

asio::awaitable<Result<bool, LineError>> LineReader::read_to_end(Stream& stream, std::size_t max_bytes,
                                                                 std::string& out, Clock::time_point deadline) {
  std::size_t taken = 0;
  const std::size_t from_buffer = end_ - begin_;
  out.append(buf_.data() + begin_, from_buffer);
  taken += from_buffer;
  begin_ = end_ = 0;
  while (!eof_) {
    // Exactly at the bound one more read has to tell: with max_bytes 100 and 100 taken, an end
    // without bytes gives true, a single further byte gives false.
    if (taken > max_bytes) co_return false;
    auto got = co_await read_into(stream, out, kDirectStep, deadline, eof_);
    if (!got) co_return err(std::move(got.error()));
    taken += *got;
  }
  co_return taken <= max_bytes;
}

}  // namespace qdx::net
