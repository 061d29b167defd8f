// The byte stream under an IMAP client: plain TCP (before STARTTLS) or TLS
// over TCP. Included only by the session layer and the client.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "net/tls_stream.h"

namespace qdx::net {

class Stream {
 public:
  using Socket = asio::ip::tcp::socket;
  using TlsStream = net::TlsStream;

  explicit Stream(Socket socket);
  // `tls` has finished its handshake.
  explicit Stream(std::unique_ptr<TlsStream> tls);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  bool is_tls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(s_); }
  bool is_open() const;
  // The executor of the socket: everything done with this stream runs there.
  // Empty for a released stream.
  asio::any_io_executor get_executor();
  // The socket's descriptor, or -1 for a released stream.
  int native_handle();

  // Never throw; a closed or released stream reports not_connected.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer);
  // The same with a completion handler; `buffer` must stay valid until it
  // runs (also when the stream is closed meanwhile: it then runs with an
  // error). Over TLS it may run before start_write returns.
  void start_write(asio::const_buffer buffer, std::function<void(std::error_code, std::size_t)> done);

  // Moves the TCP socket out of a plain stream (nullopt for TLS): the
  // STARTTLS hand-back. The stream is empty afterwards.
  std::optional<Socket> release_plain();

  // Closes the socket without a TLS close_notify or LOGOUT: an abandoned
  // connection is not worth a round trip.
  void close();

  // For Io errors of the TLS layer: the certificate verification result
  // when verification failed, else empty.
  std::string tls_detail() const;

 private:
  std::variant<std::monostate, Socket, std::unique_ptr<TlsStream>> s_;
};

// Whether an error code comes from the TLS layer.
bool is_tls_error(const std::error_code& ec);
// End of stream: EOF, or a TLS stream cut without close_notify (common
// after BYE).
bool is_end_of_stream(const std::error_code& ec);

}  // namespace qdx::net
