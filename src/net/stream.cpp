/*
 * Sends each operation to whatever the variant `s_` holds: a plain socket, a TLS stream, or
 * nothing once the socket was released. Reads and writes give failures back as an error code
 * beside a byte count, which lets callers keep the bytes that came before the error. The two
 * predicates at the end sort those codes for the layers above.
 */
#include "net/stream.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace qdx::net {

Stream::Stream(Socket socket) : s_(std::move(socket)) {}

Stream::Stream(std::unique_ptr<TlsStream> tls) : s_(std::move(tls)) {}

// A moved-from TLS stream still holds its alternative, but with a null pointer. That is why the
// methods test the pointer as well as the kind.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_open() const {
  if (const auto* s = std::get_if<Socket>(&s_)) return s->is_open();
  if (const auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_)) return *t && (*t)->lowest_layer().is_open();
  return false;
}

asio::any_io_executor Stream::get_executor() {
  if (auto* s = std::get_if<Socket>(&s_)) return s->get_executor();
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t) return (*t)->get_executor();
  return {};
}

// A socket that is closed but still held also gives -1.
int Stream::native_handle() {
  if (auto* s = std::get_if<Socket>(&s_)) return s->is_open() ? s->native_handle() : -1;
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t)
    return (*t)->lowest_layer().is_open() ? (*t)->lowest_layer().native_handle() : -1;
  return -1;
}

namespace {

// The reference points into the Stream's variant, so the Stream must not be moved, released or
// destroyed while the read is pending.
asio::awaitable<IoResult> plain_read(Stream::Socket& s, asio::mutable_buffer buffer) {
  IoResult r;
  r.bytes = co_await s.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

// async_write goes on until the whole buffer is out or an error comes; `bytes` then tells how much
// was written before it.
asio::awaitable<IoResult> plain_write(Stream::Socket& s, asio::const_buffer buffer) {
  IoResult r;
  r.bytes = co_await asio::async_write(s, buffer, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<IoResult> not_connected() { co_return IoResult{asio::error::not_connected, 0}; }

}  // namespace

// Not coroutines themselves: the stream's own coroutine is the only frame.
asio::awaitable<IoResult> Stream::read_some(asio::mutable_buffer buffer) {
  // The kind is chosen when this is called, not when the result is awaited, so the Stream has to
  // stay as it is between the two.
  if (auto* s = std::get_if<Socket>(&s_)) return plain_read(*s, buffer);
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t) return (*t)->read_some(buffer);
  return not_connected();
}

asio::awaitable<IoResult> Stream::write_all(asio::const_buffer buffer) {
  if (auto* s = std::get_if<Socket>(&s_)) return plain_write(*s, buffer);
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t) return (*t)->write_all(buffer);
  return not_connected();
}

// An empty stream has no executor of its own, so its handler is posted to the system executor: it
// runs later on a pool thread, not inside this call.
void Stream::start_write(asio::const_buffer buffer, std::function<void(std::error_code, std::size_t)> done) {
  if (auto* s = std::get_if<Socket>(&s_))
    asio::async_write(*s, buffer, std::move(done));
  else if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t)
    (*t)->start_write(buffer, std::move(done));
  else
    asio::post(asio::system_executor(),
               [done = std::move(done)] { done(asio::error::not_connected, 0); });
}

std::optional<Stream::Socket> Stream::release_plain() {
  auto* s = std::get_if<Socket>(&s_);
  if (!s) return std::nullopt;
  std::optional<Socket> out(std::move(*s));
  // Only after the move: assigning first would destroy the socket and close the connection. From
  // here `s` dangles.
  s_ = std::monostate{};
  return out;
}

// The variant keeps its kind, so is_tls() answers as before while is_open() turns false.
// Operations still pending finish with an error.
void Stream::close() {
  std::error_code ignored;
  if (auto* s = std::get_if<Socket>(&s_))
    s->close(ignored);
  else if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_); t && *t)
    (*t)->lowest_layer().close(ignored);
}

// An empty text has several causes: a plain or released stream, no TLS state, or a verification
// result without an error.
std::string Stream::tls_detail() const {
  const auto* t = std::get_if<std::unique_ptr<TlsStream>>(&s_);
  if (!t || !*t) return {};
  SSL* ssl = (*t)->native_handle();
  if (!ssl) return {};
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return {};
  return X509_verify_cert_error_string(v);
}

bool is_tls_error(const std::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}

// A truncated TLS stream also satisfies is_tls_error, so a caller that tells the two apart must
// ask for the end first.
bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace qdx::net
