/*
 * Runs a client TLS connection in which OpenSSL calls send and recv on the socket itself, through
 * a custom BIO, while coroutines do the waiting. OpenSSL functions that move data run inside
 * call(), which resets the notes sys_error_ and eof_, runs the function once and sorts its result
 * into done, want_read, want_write or failed. The BIO callbacks fill those notes during the call,
 * and failure() turns them into an error code. The handshake, read and write loops wait for the
 * readiness asked for and then repeat the same call.
 */
#include "net/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qdx::net {

namespace {

TlsStream* owner(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }

// EINTR counts as "try again": the operation is repeated after a readiness wait instead of ending
// the connection.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// Callbacks that OpenSSL makes into a TlsStream. They find the stream through raw pointers stored
// by its constructor, in the BIO's data and the SSL's app data, so a stream must stay at one
// address while its SSL exists.
struct TlsBio {
  static BIO_METHOD* bio_method() {
    // Made once; never freed, as streams may outlive main.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qdx socket");
      if (m) {
        BIO_meth_set_write_ex(m, &TlsBio::bio_write);
        BIO_meth_set_read_ex(m, &TlsBio::bio_read);
        BIO_meth_set_ctrl(m, &TlsBio::bio_ctrl);
        BIO_meth_set_create(m, &TlsBio::bio_create);
      }
      return m;
    }();
    return method;
  }

  static int bio_create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO whose init flag is unset, and leaves setting it to
    // the create callback when there is one.
    BIO_set_init(bio, 1);
    return 1;
  }

  // Flush must report success, because the handshake flushes after its messages and takes anything
  // else as a failure. There is nothing to push out: bio_write has already handed the bytes to the
  // socket.
  static long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  // MSG_NOSIGNAL: a peer gone away is an error here, not a SIGPIPE for the
  // whole program.
  static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    TlsStream* self = owner(bio);
    BIO_clear_retry_flags(bio);
    if (!self->socket_.is_open()) {
      self->sys_error_ = EBADF;
      return 0;
    }
    ssize_t n = ::send(self->socket_.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Without it the same
    // return value counts as a fatal error, so it is set only where waiting can help.
    if (would_block(errno))
      BIO_set_retry_write(bio);
    else
      self->sys_error_ = errno;
    return 0;
  }

  static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    TlsStream* self = owner(bio);
    BIO_clear_retry_flags(bio);
    if (!self->socket_.is_open()) {
      self->sys_error_ = EBADF;
      return 0;
    }
    ssize_t n = ::recv(self->socket_.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    // A recv of 0 is the peer's end of stream. No retry flag is set, so the OpenSSL call fails and
    // failure() decides whether the end was clean.
    if (n == 0)
      self->eof_ = true;
    else if (would_block(errno))
      BIO_set_retry_read(bio);
    else
      self->sys_error_ = errno;
    return 0;
  }

  // Runs inside SSL_do_handshake. With no step set, OpenSSL's own verdict stands.
  static int verify_callback(int preverified, X509_STORE_CTX* ctx) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self || !self->verify_) return preverified;
    try {
      return self->verify_(preverified != 0, ctx) ? 1 : 0;
    } catch (...) {
      // An exception must not unwind through OpenSSL's C frames, so a step that throws rejects the
      // certificate.
      return 0;
    }
  }
};

TlsStream::TlsStream(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
  BIO_METHOD* method = TlsBio::bio_method();
  // Each object is made only if the one before it exists. On any failure ssl_ stays null, which
  // call() later reports as no_memory.
  SSL* ssl = method && context ? SSL_new(context) : nullptr;
  BIO* bio = ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    return;
  }
  BIO_set_data(bio, this);
  // Given the same BIO for both directions, the SSL takes over its single reference, so SSL_free
  // releases the BIO too.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, this);
  SSL_set_connect_state(ssl);
  // A record is read in one recv, and what follows it in the same segment
  // stays buffered in OpenSSL.
  SSL_set_read_ahead(ssl, 1);
  // With partial writes, SSL_write_ex succeeds as soon as one record is out, and write_now adds up
  // the pieces. The second flag lets a refused write be repeated from another address, provided
  // the bytes are the same.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = ssl;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Has to come before handshake(), since the chain is verified there. With SSL_VERIFY_PEER a
// rejected step ends the client's handshake.
void TlsStream::set_verify_step(VerifyStep step) {
  verify_ = std::move(step);
  if (ssl_) SSL_set_verify(ssl_, SSL_VERIFY_PEER, &TlsBio::verify_callback);
}

// The error queue is emptied after each failure, so it is only looked at
// before a call, not cleared every time: other OpenSSL users on this thread
// may have left something.
template <class Call>
TlsStream::Outcome TlsStream::call(Call op) {
  if (!ssl_) return {Step::failed, asio::error::no_memory};
  // SSL_get_error also looks at this queue: a leftover entry would turn a plain "want read" into a
  // fatal error.
  if (ERR_peek_error() != 0) ERR_clear_error();
  sys_error_ = 0;
  eof_ = false;
  int r = op();
  // Relies on `op` returning 1 for success and nothing else, as SSL_do_handshake and the _ex
  // functions do.
  if (r == 1) return {Step::done, {}};
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return {Step::want_read, {}};
  if (e == SSL_ERROR_WANT_WRITE) return {Step::want_write, {}};
  std::error_code ec = failure(e);
  // Only after failure(), which takes its code from the queue.
  ERR_clear_error();
  return {Step::failed, ec};
}

std::error_code TlsStream::failure(int ssl_error) {
  // The socket's own word first, as the library's stream passes it on.
  if (sys_error_ == EBADF && !socket_.is_open()) return asio::error::bad_descriptor;
  if (sys_error_ != 0) return {sys_error_, asio::error::get_system_category()};
  if (eof_) {
    // A close_notify seen before the end of the stream makes it a clean eof. Without one the data
    // may have been cut short, and the caller is told so.
    if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // The oldest entry in the queue, so the first cause is reported rather than what followed from
  // it.
  unsigned long code = ERR_get_error();
  if (ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL) {
    if (code == 0) return asio::ssl::error::unspecified_system_error;
    return {static_cast<int>(code), asio::error::get_ssl_category()};
  }
  return asio::ssl::error::unexpected_result;
}

// The wait itself, not a coroutine around it: one frame less per wait.
auto TlsStream::wait(Step step, std::error_code& ec) {
  // redirect_error stores the result in `ec` instead of throwing, so `ec` must live until the wait
  // ends; the callers keep it in their coroutine frames.
  return socket_.async_wait(step == Step::want_write ? Socket::wait_write : Socket::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
}

// Has no time limit of its own; it loops until OpenSSL is done or something fails.
asio::awaitable<std::error_code> TlsStream::handshake() {
  for (;;) {
    Outcome o = call([this] { return SSL_do_handshake(ssl_); });
    if (o.step == Step::done) co_return std::error_code{};
    if (o.step == Step::failed) co_return o.ec;
    std::error_code ec;
    co_await wait(o.step, ec);
    if (ec) co_return ec;
  }
}

asio::awaitable<IoResult> TlsStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  // After a short read the answer has been taken whole; asking the socket
  // again at once would only find it empty.
  Step next = read_on_ || (ssl_ && SSL_has_pending(ssl_)) ? Step::done : Step::want_read;
  // The first read tries at once, as read_on_ starts true. If it gets 100 bytes into a 4096-byte
  // buffer, the next one waits first, unless OpenSSL still holds bytes. Those have already left
  // the socket, so waiting for readability could hang with data at hand.
  for (;;) {
    if (next != Step::done) {
      std::error_code ec;
      co_await wait(next, ec);
      if (ec) co_return IoResult{ec, 0};
    }
    std::size_t got = 0;
    Outcome o = call([&] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got); });
    if (o.step == Step::done) {
      read_on_ = got == buffer.size();
      co_return IoResult{{}, got};
    }
    if (o.step == Step::failed) co_return IoResult{o.ec, 0};
    // This can be want_write even in a read, when TLS has a message of its own to send.
    next = o.step;
  }
}

// `sent` is both input and output: it keeps the progress made when the result is a wait or a
// failure, so a repeated call resumes at the refused byte. With full records of 16384 bytes, a
// 40000-byte buffer takes three rounds: 16384, 16384 and 7232. An empty buffer is done without
// calling OpenSSL.
TlsStream::Outcome TlsStream::write_now(asio::const_buffer buffer, std::size_t& sent) {
  const char* data = static_cast<const char*>(buffer.data());
  while (sent < buffer.size()) {
    std::size_t n = 0;
    Outcome o = call([&] { return SSL_write_ex(ssl_, data + sent, buffer.size() - sent, &n); });
    if (o.step != Step::done) return o;
    sent += n;
  }
  return {Step::done, {}};
}

asio::awaitable<IoResult> TlsStream::write_all(asio::const_buffer buffer) {
  std::size_t sent = 0;
  for (;;) {
    Outcome o = write_now(buffer, sent);
    if (o.step == Step::done) co_return IoResult{{}, sent};
    if (o.step == Step::failed) co_return IoResult{o.ec, sent};
    std::error_code ec;
    co_await wait(o.step, ec);
    if (ec) co_return IoResult{ec, sent};
  }
}

// Static, with its arguments by value, so that the coroutine frame holds its own copies after
// start_write has returned.
asio::awaitable<void> TlsStream::finish_write(TlsStream* self, asio::const_buffer buffer, std::size_t sent,
                                              std::function<void(std::error_code, std::size_t)> done) {
  // write_all counts from the resumed position, hence the sum: with 16384 of 40000 bytes already
  // sent, it returns 23616 and `done` gets 40000.
  IoResult rest = co_await self->write_all(buffer + sent);
  done(rest.ec, sent + rest.bytes);
}

void TlsStream::start_write(asio::const_buffer buffer, std::function<void(std::error_code, std::size_t)> done) {
  std::size_t sent = 0;
  Outcome o = write_now(buffer, sent);
  if (o.step == Step::done || o.step == Step::failed) {
    done(o.ec, sent);
    return;
  }
  // The coroutine repeats the refused write first and waits only if it is refused again.
  asio::co_spawn(socket_.get_executor(), finish_write(this, buffer, sent, std::move(done)), asio::detached);
}

}  // namespace qdx::net
