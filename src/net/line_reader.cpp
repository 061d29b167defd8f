#include "net/line_reader.h"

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

LineReader::LineReader(std::size_t buffer_size) : buf_(buffer_size == 0 ? 1 : buffer_size, '\0') {}

asio::awaitable<Result<std::string, LineError>> LineReader::read_line(Stream& stream, std::size_t max_bytes,
                                                                      Clock::time_point deadline) {
  // Bytes of this line from earlier buffer fills; stays empty when the
  // whole line is in the buffer (the common case: no extra copy).
  std::string partial;
  for (;;) {
    const char* from = buf_.data() + begin_;
    const std::size_t have = end_ - begin_;
    if (const void* lf = std::memchr(from, '\n', have)) {
      const std::size_t taken = static_cast<const char*>(lf) - from + 1;
      if (partial.size() + taken > max_bytes) co_return err(LineError{LineError::Kind::too_long});
      begin_ += taken;
      if (begin_ == end_) begin_ = end_ = 0;
      if (partial.empty()) co_return std::string(strip_line_end({from, taken}));
      partial.append(from, taken);
      partial.resize(strip_line_end(partial).size());
      co_return std::move(partial);
    }
    if (partial.size() + have >= max_bytes) co_return err(LineError{LineError::Kind::too_long});
    partial.append(from, have);
    begin_ = end_ = 0;
    if (eof_) {
      if (partial.empty()) co_return err(LineError{LineError::Kind::closed});
      partial.resize(strip_line_end(partial).size());
      co_return std::move(partial);
    }
    auto got = co_await rt::within_until(stream.read_some(asio::buffer(buf_.data(), buf_.size())), deadline);
    if (!got) co_return err(LineError{LineError::Kind::timed_out});
    if (got->ec) {
      if (!is_end_of_stream(got->ec))
        co_return err(LineError{LineError::Kind::transport, transport_error_from_code(got->ec), got->ec});
      eof_ = true;
    }
    end_ = got->bytes;
  }
}

}  // namespace qdx::net
