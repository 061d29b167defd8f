// A scripted line-protocol server for tests (IMAP, POP3, SMTP, ...): it listens
// on 127.0.0.1 with an ephemeral port and plays a transcript, byte-exact.
//
// Script, one step per line (leading blanks, empty lines and '#' lines ignored):
//   C: text   the client must send exactly "text" CRLF; a different line, a bare
//             LF, EOF or a timeout records a failure, closes and ends the script
//   R: regex  the same, but the line must fully match an ECMAScript regex
//   S: text   send "text" CRLF
//   I: bytes  send raw bytes, no CRLF added; escapes \r \n \t \\ \xHH
//   P: bytes  as I:, but straight onto the TCP socket, past TLS when it is on
//             (plain bytes where TLS records belong)
//   M: name   a mark: everything before it has been sent; wait_mark(name)
//             returns once the script got here
//   G: name   wait until the test calls open_gate(name): the server answers
//             late, after the client has done something (given a command up)
//   W: N      wait N milliseconds
//   T         TLS handshake now (STARTTLS); data the client sent ahead of it
//             is a failure. T! expects the client to abort the handshake.
//   X         close the connection; X! resets it (RST). Later steps run on the
//             next connection the client opens.
//   E         the client must close the connection, sending nothing more
// In C:, S: and I: text, {name} (a letter or '_', then letters, digits, '_')
// is a placeholder: in C: it matches one or more non-space characters and
// binds them, in S: and I: it is replaced by the last bound value (a name no
// earlier C: line binds is a script error). So
//   C: {tag} LOGIN bob secret
//   S: {tag} OK done
// answers whatever tag the client chose. IMAP literals like {12} or {12+} are
// plain text.
// S: and I: output is buffered and sent in one write before the next step that
// waits, so "S: {tag} OK Begin TLS" then "I: * OK fake\r\n" then "T" puts the
// injected plaintext in the same segment as the STARTTLS answer.
// Connections are served one after another. The end of the script closes the
// connection and the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::test {

struct FakeTlsOptions {
  // Handshake right after accepting, on every connection (IMAPS, POP3S). A
  // connection whose first step is T or T! does that handshake instead.
  bool implicit = false;
  // PEM files; when empty, a self-signed certificate is made for `names`.
  std::string cert_file;
  std::string key_file;
  // Subject alternative names of the generated certificate: IP addresses
  // become IP entries, everything else DNS entries; the first is the CN.
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  // The generated certificate expired yesterday.
  bool expired = false;
};

struct FakeServerOptions {
  FakeTlsOptions tls;
  // A fixed port (443 inside a network namespace of the test's own); 0
  // picks a free one.
  std::uint16_t port = 0;
  // The loopback address to listen on (IPv4 or IPv6), 127.0.0.1 unless given.
  std::string address = "127.0.0.1";
  // Longest wait for a client line, a connection, a handshake or a close.
  std::chrono::milliseconds step_timeout{5000};
};

class FakeServer {
 public:
  // Throws std::invalid_argument for a malformed script and std::runtime_error
  // when the socket or the TLS setup fails.
  explicit FakeServer(std::string_view script, FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // The server certificate in PEM: trust it to verify the server.
  const std::string& cert_pem() const;
  // Blocks until the script has ended (played through or aborted by a
  // failure); false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lets the script go on past "G: name" (also before it got there).
  void open_gate(std::string_view name);
  // Blocks until the script has passed the mark "M: name"; false when
  // `timeout` passed first or the script ended without reaching it.
  bool wait_mark(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // What went wrong, each naming the script line.
  std::vector<std::string> failures() const;
  // Every line the client sent, without CRLF, over all connections.
  std::vector<std::string> received() const;
  // Failures and received lines as text, for assertion messages.
  std::string report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qdx::test
