/*
 * Runs scripted conversations between a FakeServer and a small blocking client over real loopback
 * sockets, in plaintext and TLS. Each test checks what the client reads, what the server notes as
 * failures, or both. The server comes first because the client needs its port, and wait() comes
 * before failures() and received(), so that the script has ended when they are read. A script
 * error throws from the constructor, whereas a client that departs from the script is reported in
 * failures().
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using qdx::test::FakeServer;
using qdx::test::FakeServerOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A blocking client with time limits, so that a broken server fails a test
// instead of hanging it.
class Client {
 public:
  // SIGPIPE is ignored for the whole process because SSL_write() offers no counterpart to
  // MSG_NOSIGNAL; a write to a closed peer would otherwise kill the test run.
  explicit Client(std::uint16_t port) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds for each blocking receive or send, not for a whole test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A refused connection is recorded, not thrown, so that a test can expect it. errno is saved
    // at once, before another call can change it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) connect_errno_ = errno;
  }
  // The TLS object goes first because it still refers to the descriptor. SSL_set_fd() does not
  // take ownership, so the descriptor is closed here.
  ~Client() {
    ssl_.reset();
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  int read_errno() const { return read_errno_; }

  // Takes the TLS path once start_tls() has succeeded and the plain socket otherwise. Callers add
  // the CRLF themselves, which lets a test send a bare LF.
  void send(std::string_view s) {
    if (ssl_) SSL_write(ssl_.get(), s.data(), static_cast<int>(s.size()));
    else ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Closes only the sending side: the server sees EOF, while rest() can still read what it sends.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  // The next line without CRLF; nullopt at EOF or on an error.
  std::optional<std::string> line() {
    // The buffer is searched before the socket is read, since one read may bring several lines. If
    // "* BYE\r\na3 OK bye\r\n" arrives at once, the second call returns without touching the
    // socket.
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return out;
      }
      // An unfinished line stays in buf_, where rest() will still find it.
      if (!fill()) return std::nullopt;
    }
  }
  // Everything up to EOF.
  std::string rest() {
    // Errors and timeouts end this loop just as EOF does; read_errno() tells them apart.
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // Handshake trusting only `ca_pem`, checking `host`. Plaintext still
  // buffered is dropped, as a client must.
  bool start_tls(const std::string& ca_pem, const char* host) {
    buf_.clear();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                  BIO_free);
    // The store takes its own reference to the certificate, so the one from the PEM reader is
    // released here. The loop ends when no further certificate can be read.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    // Without SSL_VERIFY_PEER a client handshake would succeed even with a bad certificate.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    // This call makes the name part of verification. The server name set next is only sent to the
    // server and checks nothing.
    SSL_set1_host(ssl_.get(), host);
    SSL_set_tlsext_host_name(ssl_.get(), host);
    bool ok = SSL_connect(ssl_.get()) == 1;
    // Must be read before the reset below, because the result lives in the SSL object. After a
    // failure the client is back on the plain socket.
    verify_result_ = SSL_get_verify_result(ssl_.get());
    if (!ok) ssl_.reset();
    return ok;
  }
  long verify_result() const { return verify_result_; }

 private:
  // Appends one read of up to 4096 bytes to buf_. False means EOF, error or timeout, with
  // read_errno_ set to 0 for a plain EOF.
  bool fill() {
    char b[4096];
    int n = ssl_ ? SSL_read(ssl_.get(), b, sizeof b) : static_cast<int>(::recv(fd_, b, sizeof b, 0));
    if (n <= 0) {
      read_errno_ = n < 0 ? errno : 0;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
  int read_errno_ = 0;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buf_;
  // -1 until a handshake is tried; X509_V_OK is 0, so an untried client does not look verified.
  long verify_result_ = -1;
};

TEST(FakeServer, PlaysTranscriptWithBoundTags) {
  FakeServer srv(R"(
    S: * OK ready
    C: {tag} LOGIN bob secret
    S: {tag} OK Logged in
    # a literal is plain text, not a placeholder
    C: {tag} APPEND INBOX {5+}
    C: hello
    S: {tag} OK [APPENDUID 1 7] done
    C: {tag} LOGOUT
    S: * BYE
    S: {tag} OK bye
  )");
  Client c(srv.port());
  EXPECT_EQ(c.line(), "* OK ready");
  c.send("a1 LOGIN bob secret\r\n");
  EXPECT_EQ(c.line(), "a1 OK Logged in");
  // Each C: line binds {tag} afresh, here to x.2, and the S: line after it echoes that value.
  // "{5+}" is compared as it stands.
  c.send("x.2 APPEND INBOX {5+}\r\nhello\r\n");
  EXPECT_EQ(c.line(), "x.2 OK [APPENDUID 1 7] done");
  c.send("a3 LOGOUT\r\n");
  EXPECT_EQ(c.line(), "* BYE");
  EXPECT_EQ(c.line(), "a3 OK bye");
  EXPECT_EQ(c.rest(), "");  // the end of the script closes
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
  // Lines are kept with the client's own tags and without CRLF; the literal's content counts as a
  // line of its own.
  EXPECT_THAT(srv.received(), ElementsAre("a1 LOGIN bob secret", "x.2 APPEND INBOX {5+}", "hello", "a3 LOGOUT"));
}

TEST(FakeServer, WrongClientInputFailsAndCloses) {
  const std::string script = R"(
    S: * OK ready
    C: {tag} LOGIN bob secret
    S: {tag} OK never sent
  )";
  struct Case {
    const char* name;
    const char* sends;  // nullptr: the client half-closes instead
    const char* failure;
  };
  const Case cases[] = {
      {"different argument", "a1 LOGIN bob wrong\r\n", "line 3 'C: {tag} LOGIN bob secret': got 'a1 LOGIN bob wrong'"},
      {"trailing space counts", "a1 LOGIN bob secret \r\n", "got 'a1 LOGIN bob secret '"},
      {"bare LF", "a1 LOGIN bob secret\n", "bare LF"},
      {"missing tag", " LOGIN bob secret\r\n", "got ' LOGIN bob secret'"},
      {"client hangs up", nullptr, "the client closed the connection"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv(script);
    Client c(srv.port());
    EXPECT_EQ(c.line(), "* OK ready");
    if (tc.sends) c.send(tc.sends);
    else c.shut_write();
    // Nothing more arrives, so the reply after the failed step was not sent.
    EXPECT_EQ(c.rest(), "");
    ASSERT_TRUE(srv.wait());
    // ASSERT, because the next line indexes the first failure.
    ASSERT_THAT(srv.failures(), SizeIs(1));
    EXPECT_THAT(srv.failures()[0], HasSubstr(tc.failure));
  }
}

TEST(FakeServer, RegexLinesAndTimeouts) {
  {
    // Only the first prefix of a line names the step, so "C: R: ignored" expects the text "R:
    // ignored".
    FakeServer srv("C: R: ignored\nR: [a-z]+\\d+ NOOP\nS: ok");
    Client c(srv.port());
    c.send("R: ignored\r\nzz9 NOOP\r\n");
    EXPECT_EQ(c.line(), "ok");
    ASSERT_TRUE(srv.wait());
    EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
  }
  {
    FakeServer srv("R: [a-z]+\\d+ NOOP");
    Client c(srv.port());
    // The pattern matches the start of this line but must match all of it, hence the failure.
    c.send("zz9 NOOP extra\r\n");
    ASSERT_TRUE(srv.wait());
    EXPECT_THAT(srv.failures(), ElementsAre(HasSubstr("got 'zz9 NOOP extra'")));
  }
  {
    FakeServerOptions opts;
    opts.step_timeout = 100ms;
    FakeServer srv("S: * OK\nC: a NOOP", opts);
    Client c(srv.port());
    // The client stays silent, so the C: step runs into its 100 ms limit.
    ASSERT_TRUE(srv.wait());
    EXPECT_THAT(srv.failures(), ElementsAre(HasSubstr("timed out after 100 ms")));
  }
}

TEST(FakeServer, RejectsMalformedScripts) {
  // These throw before a client could connect. In the last script {tag} is bound by the C: line
  // but {other} is not, so binding is checked by name.
  const char* scripts[] = {
      "Q: what",             // unknown step
      "W: soon",             // no number
      "I: \\q",              // unknown escape
      "I: \\x4",             // short hex escape
      "S: {tag} OK",         // placeholder nobody bound
      "R: (unclosed",        // bad regex
      "S: a\nC: {tag}\nS: {other}",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    EXPECT_THROW(FakeServer{s}, std::invalid_argument);
  }
}

TEST(FakeServer, WaitDelaysWhatFollows) {
  FakeServer srv("S: first\nW: 150\nS: second");
  Client c(srv.port());
  EXPECT_EQ(c.line(), "first");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.line(), "second");
  // 140 rather than 150 ms, because the server's wait may start slightly before the client has
  // read "first" and taken t0.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  ASSERT_TRUE(srv.wait());
}

// X closes in order and X! resets; the steps that follow either one play on the next connection. E
// waits for the client to close.
TEST(FakeServer, CloseResetAndNextConnection) {
  FakeServer srv(R"(
    S: * OK one
    X
    S: * OK two
    X!
    S: * OK three
    C: {t} LOGOUT
    S: {t} OK
    E
  )");
  {
    Client c(srv.port());
    EXPECT_EQ(c.line(), "* OK one");
    EXPECT_EQ(c.rest(), "");
    EXPECT_EQ(c.read_errno(), 0);  // an orderly EOF
  }
  {
    Client c(srv.port());
    EXPECT_EQ(c.line(), "* OK two");
    // line() gives nullopt for EOF and for errors alike, so only the errno check below proves the
    // reset.
    EXPECT_EQ(c.line(), std::nullopt);
    EXPECT_EQ(c.read_errno(), ECONNRESET);
  }
  {
    // The block's end destroys the client and so closes its socket, which the E step needs before
    // wait() can succeed.
    Client c(srv.port());
    EXPECT_EQ(c.line(), "* OK three");
    c.send("z LOGOUT\r\n");
    EXPECT_EQ(c.line(), "z OK");
  }  // closes
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
  Client late(srv.port());
  EXPECT_FALSE(late.connected());  // the listener ends with the script
  EXPECT_EQ(late.connect_errno(), ECONNREFUSED);
}

TEST(FakeServer, ExpectEofFailsWhenClientKeepsTalking) {
  FakeServer srv("S: * BYE\nE");
  Client c(srv.port());
  EXPECT_EQ(c.line(), "* BYE");
  c.send("a NOOP\r\n");
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), ElementsAre(HasSubstr("sent \"a NOOP\\r\\n\" instead of closing")));
}

TEST(FakeServer, ImplicitTls) {
  FakeServerOptions opts;
  opts.tls.implicit = true;
  FakeServer srv("S: * OK secure\nC: a1 LOGOUT\nS: a1 OK", opts);
  Client c(srv.port());
  // With implicit TLS the handshake precedes the greeting, so nothing may be read before this
  // call.
  ASSERT_TRUE(c.start_tls(srv.cert_pem(), "localhost"));
  EXPECT_EQ(c.line(), "* OK secure");
  c.send("a1 LOGOUT\r\n");
  EXPECT_EQ(c.line(), "a1 OK");
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
}

// Unlike S:, the I: step sends its bytes as given, with escapes decoded, so the script spells out
// the CRLF.
TEST(FakeServer, StartTlsWithInjectedPlaintext) {
  FakeServer srv(R"(
    S: * OK ready
    C: {tag} STARTTLS
    S: {tag} OK Begin TLS now
    I: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n
    T
    C: {tag} CAPABILITY
    S: * CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2
    S: {tag} OK done
  )");
  Client c(srv.port());
  EXPECT_EQ(c.line(), "* OK ready");
  c.send("s1 STARTTLS\r\n");
  EXPECT_EQ(c.line(), "s1 OK Begin TLS now");
  // The injected bytes come in plaintext, ahead of the handshake.
  EXPECT_EQ(c.line(), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected");
  ASSERT_TRUE(c.start_tls(srv.cert_pem(), "localhost"));
  c.send("s2 CAPABILITY\r\n");
  // AUTH=XOAUTH2 is missing from the injected line, so this answer can only be the one sent after
  // the handshake.
  EXPECT_EQ(c.line(), "* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2");
  EXPECT_EQ(c.line(), "s2 OK done");
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
}

TEST(FakeServer, DataPipelinedAheadOfHandshakeFails) {
  FakeServer srv("C: {t} STARTTLS\nS: {t} OK\nT");
  Client c(srv.port());
  // Both commands go out in one write, so the second is plaintext that the T step finds where the
  // handshake should begin.
  c.send("s1 STARTTLS\r\ns2 NOOP\r\n");
  ASSERT_TRUE(srv.wait());
  EXPECT_THAT(srv.failures(), ElementsAre(HasSubstr("sent 's2 NOOP\\r\\n' before the TLS handshake")));
}

// T! expects the handshake to fail. The valid certificate is the counter-check: the client accepts
// it and the server must then report a failure.
TEST(FakeServer, HandshakeTheClientMustReject) {
  struct Case {
    const char* name;
    bool expired;
    std::vector<std::string> names;
    bool client_ok;
    long verify_result;
    const char* failure;  // nullptr: none
  };
  const Case cases[] = {
      {"expired", true, {"localhost"}, false, X509_V_ERR_CERT_HAS_EXPIRED, nullptr},
      {"other name", false, {"mail.example.test"}, false, X509_V_ERR_HOSTNAME_MISMATCH, nullptr},
      {"ip only", false, {"127.0.0.1"}, false, X509_V_ERR_HOSTNAME_MISMATCH, nullptr},
      {"valid: T! fails", false, {"localhost"}, true, X509_V_OK, "the client accepted the TLS handshake"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServerOptions opts;
    opts.tls.expired = tc.expired;
    opts.tls.names = tc.names;
    FakeServer srv("T!", opts);
    Client c(srv.port());
    EXPECT_EQ(c.start_tls(srv.cert_pem(), "localhost"), tc.client_ok);
    EXPECT_EQ(c.verify_result(), tc.verify_result);
    ASSERT_TRUE(srv.wait());
    if (tc.failure) EXPECT_THAT(srv.failures(), ElementsAre(HasSubstr(tc.failure)));
    else EXPECT_THAT(srv.failures(), IsEmpty()) << srv.report();
  }
}

}  // namespace
