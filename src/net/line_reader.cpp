#include "net/line_reader.h"

#include <cstring>
#include <optional>

#include "runtime/within.h"

namespace qdx::net {

asio::awaitable<Result<std::string, LineError>> LineReader::read_line(std::size_t max_bytes,
                                                                     Clock::time_point deadline) {
  for (;;) {
    std::size_t avail = buf_.size() - start_;
    const char* base = buf_.data() + start_;
    if (const void* lf = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      std::size_t len = static_cast<const char*>(lf) - base;
      std::size_t end = len;
      if (end > 0 && base[end - 1] == '\r') --end;
      if (end > max_bytes) co_return err(LineError{LineError::Kind::too_long, {}});
      std::string line(base, end);
      start_ += len + 1;
      scanned_ = 0;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      co_return line;
    }
    scanned_ = avail;
    // One byte of slack for the CR before the LF that may come next.
    if (avail > max_bytes + 1) co_return err(LineError{LineError::Kind::too_long, {}});
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    constexpr std::size_t kChunk = 16 * 1024;
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto got = co_await rt::within_until(stream_->read_some(asio::buffer(buf_.data() + old, kChunk)), deadline);
    if (!got) {
      buf_.resize(old);
      co_return err(LineError{LineError::Kind::timed_out, {}});
    }
    buf_.resize(old + got->bytes);
    if (got->ec) {
      if (is_end_of_stream(got->ec)) co_return err(LineError{LineError::Kind::closed, {}});
      co_return err(LineError{LineError::Kind::io, transport_error_from_code(got->ec)});
    }
  }
}

}  // namespace qdx::net
