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
      if (line.size() + taken > max_bytes) co_return err(LineError{LineError::Kind::too_long});
      begin_ += taken;
      if (begin_ == end_) begin_ = end_ = 0;
      line.append(from, taken);
      line.resize(strip_line_end(line).size());
      co_return Unit{};
    }
    if (line.size() + have >= max_bytes) co_return err(LineError{LineError::Kind::too_long});
    line.append(from, have);
    begin_ = end_ = 0;
    if (eof_) {
      if (line.empty()) co_return err(LineError{LineError::Kind::closed});
      line.resize(strip_line_end(line).size());
      co_return Unit{};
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
