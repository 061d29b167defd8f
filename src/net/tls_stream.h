// TLS over a connected TCP socket, client side. OpenSSL reads and writes
// the socket itself through a small BIO of ours: a write leaves in the call
// that makes it, with no completion to queue, and a read that follows a
// short one waits for readiness first instead of trying a read that finds
// nothing. Errors are the codes the networking library's own TLS stream
// gives (its TLS category, stream_truncated, eof, the socket's errno).
//
// Everything is done on the socket's executor, one operation of a kind at a
// time (a read and a write may be in progress together).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/types.h>

namespace qdx::net {

struct IoResult {
  std::error_code ec;
  std::size_t bytes = 0;
};

class TlsStream {
 public:
  using Socket = asio::ip::tcp::socket;
  // The step check of a handshake: the library's verdict on this step of
  // the chain and the store context, true to accept.
  using VerifyStep = std::function<bool(bool preverified, X509_STORE_CTX* ctx)>;

  TlsStream(Socket socket, SSL_CTX* context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // Null only when OpenSSL could not make the connection's state; every
  // operation then fails.
  SSL* native_handle() { return ssl_; }
  Socket& lowest_layer() { return socket_; }
  asio::any_io_executor get_executor() { return socket_.get_executor(); }

  // Replaces the context's verification for this connection.
  void set_verify_step(VerifyStep step);

  asio::awaitable<std::error_code> handshake();
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer);
  // As write_all with a handler; `done` runs before this returns when the
  // whole buffer went out at once (the common case) or failed at once.
  // The stream and `buffer` must outlive it.
  void start_write(asio::const_buffer buffer, std::function<void(std::error_code, std::size_t)> done);

 private:
  enum class Step : unsigned char { done, want_read, want_write, failed };
  struct Outcome {
    Step step;
    std::error_code ec;
  };
  template <class Call>
  Outcome call(Call op);
  std::error_code failure(int ssl_error);
  // The bytes of `buffer` from `sent` on, as far as they go without waiting.
  Outcome write_now(asio::const_buffer buffer, std::size_t& sent);
  auto wait(Step step, std::error_code& ec);
  static asio::awaitable<void> finish_write(TlsStream* self, asio::const_buffer buffer, std::size_t sent,
                                            std::function<void(std::error_code, std::size_t)> done);

  friend struct TlsBio;  // the socket BIO and the verify callback

  Socket socket_;
  SSL* ssl_ = nullptr;
  VerifyStep verify_;
  // What the socket said in the last OpenSSL call: errno of a failed
  // send or recv, or the peer's end of the stream.
  int sys_error_ = 0;
  bool eof_ = false;
  // The last read filled its buffer: more is likely waiting.
  bool read_on_ = true;
};

}  // namespace qdx::net
