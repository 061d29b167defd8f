// The IMAP client on one connection: tagged commands with a deadline each,
// the untagged responses that belong to them, a queue of the unsolicited
// rest, and the flows the session layer needs (greeting, STARTTLS hand-back,
// LOGIN, AUTHENTICATE, APPEND, IDLE, LOGOUT).
//
// One operation at a time per client; a coroutine that uses it must keep it
// alive until the operation's awaitable has finished. An operation that was
// abandoned half-way (deadline, I/O error, unreadable response) leaves the
// client broken: every later command fails at once and the connection must
// be dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/imap/command.h"
#include "mail/imap/decoder.h"
#include "mail/imap/error.h"
#include "mail/imap/response.h"
#include "net/stream.h"
#include "base/result.h"

namespace qdx::mail::imap {

using Stream = net::Stream;
using IoResult = net::IoResult;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

struct ClientOptions {
  Limits limits;
  // Unsolicited responses kept; beyond this the oldest are dropped (and
  // counted), so a server that floods a session it never reads cannot
  // grow it without bound.
  std::size_t max_unsolicited = 4096;
  std::string tag_prefix = "A";
};

struct CommandResult {
  StatusResponse done;              // the tagged completion (OK, NO or BAD)
  std::vector<Response> responses;  // untagged responses that belong to the command
  bool ok() const { return done.status == Status::Ok; }
};

// Answers one server challenge (already base64-decoded) of AUTHENTICATE
// with the raw response bytes (the client base64-encodes them); nullopt
// cancels the exchange with "*".
using SaslResponder = std::function<std::optional<std::string>(std::string_view challenge)>;

class Client {
 public:
  explicit Client(Stream stream, ClientOptions options = {});
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- the runner ----

  // One response without sending anything: the greeting.
  asio::awaitable<Result<Response, Error>> read_response(Duration timeout);
  // Runs one command under one deadline that covers writing it (literals
  // included) and reading up to its tagged completion. Any completion, OK,
  // NO or BAD, is a result; errors are I/O, Closed, Parse, Timeout, and
  // InvalidArgument (refused before anything was written).
  asio::awaitable<Result<CommandResult, Error>> run(Command command, Duration timeout);
  // As run, with NO and BAD as errors carrying the server's text and code.
  asio::awaitable<Result<CommandResult, Error>> run_ok(Command command, Duration timeout);

  // ---- flows ----

  // Sends CAPABILITY and unites the words of every untagged CAPABILITY
  // answer; the completion's status is not looked at. On an error, the
  // answers read before it are in Error::partial.
  asio::awaitable<Result<std::vector<std::string>, Error>> capability(Duration timeout);
  // Sends STARTTLS; on OK hands back the plain TCP socket for the TLS
  // handshake. Whatever the server sent after the OK is discarded: in
  // plain text anyone could have put it there. The client is spent
  // afterwards: make a new one on the TLS stream.
  asio::awaitable<Result<Stream::Socket, Error>> starttls(Duration timeout);
  // LOGIN with both values as quoted strings; CR, LF or NUL in either is refused
  // before anything is sent.
  asio::awaitable<Result<CommandResult, Error>> login(std::string_view user, std::string_view password,
                                                      Duration timeout);
  // AUTHENTICATE <mechanism>. With `initial_response` (SASL-IR, only when
  // the server offers it) it goes on the command line ("=" when empty);
  // every continuation is answered by `responder`. A challenge that is not
  // base64 ends the exchange with a Parse error.
  asio::awaitable<Result<CommandResult, Error>> authenticate(std::string_view mechanism, SaslResponder responder,
                                                             std::optional<std::string> initial_response,
                                                             Duration timeout);
  // XOAUTH2: the initial response at the first continuation (or on the
  // command line with `sasl_ir`), an empty line at every later one (the
  // server's error report).
  asio::awaitable<Result<CommandResult, Error>> authenticate_xoauth2(std::string_view user, std::string_view token,
                                                                     bool sasl_ir, Duration timeout);
  // APPEND <quoted mailbox> [SP flags] [SP date] SP literal. The mailbox is
  // the server's name; `flags` a flag list ("(\Seen)") and `date` an
  // INTERNALDATE ("05-Mar-2024 14:07:09 +0000", quotes optional), both
  // checked by the encoder.
  // With a synchronising literal the message goes out only after "+"; a
  // refusal instead (NO [TRYCREATE]) ends the command without it.
  asio::awaitable<Result<CommandResult, Error>> append(std::string_view mailbox, std::optional<std::string_view> flags,
                                                       std::optional<std::string_view> date, std::string message,
                                                       LiteralMode mode, Duration timeout);
  asio::awaitable<Result<CommandResult, Error>> noop(Duration timeout);
  // LOGOUT and close. The server closing after its BYE is success.
  asio::awaitable<Result<Unit, Error>> logout(Duration timeout);

  // ---- IDLE ----

  // Sends IDLE and waits for the continuation request. Responses before it
  // go to the unsolicited queue (look there for changes that came first).
  asio::awaitable<Result<Unit, Error>> idle_start(Duration timeout);
  // The next response of any kind while idling, or nullopt when `timeout`
  // passed without one (the connection stays usable). The tagged completion
  // of IDLE shows up here when the server ends IDLE by itself.
  asio::awaitable<Result<std::optional<Response>, Error>> idle_wait(Duration timeout);
  // Sends DONE and waits for IDLE's tagged completion; responses before it
  // go to the unsolicited queue.
  asio::awaitable<Result<StatusResponse, Error>> idle_done(Duration timeout);

  // ---- state ----

  std::deque<Response>& unsolicited() { return unsolicited_; }
  std::vector<Response> take_unsolicited();
  std::size_t dropped_unsolicited() const { return dropped_; }
  bool broken() const { return broken_; }
  bool idling() const { return !idle_tag_.empty(); }
  const std::string& last_tag() const { return last_tag_; }
  Stream& stream() { return stream_; }
  // Closes the connection without LOGOUT; the client is broken afterwards.
  void close();
  // Hands back the plain socket, dropping all buffered input (see starttls).
  std::optional<Stream::Socket> release_plain_socket();

 private:
  asio::awaitable<IoResult> fill();
  asio::awaitable<Result<Response, Error>> next(Clock::time_point deadline, bool timeout_breaks);
  asio::awaitable<Result<Unit, Error>> write(std::string bytes, Clock::time_point deadline);
  asio::awaitable<Result<CommandResult, Error>> exchange(std::string tag, CommandKind kind,
                                                         std::vector<WireChunk> chunks,
                                                         Clock::time_point deadline, SaslResponder* sasl);
  std::optional<Error> unusable() const;
  std::string next_tag() const;
  void commit_tag(const std::string& tag);
  Error io_failure(const std::error_code& ec);
  Error& mark(Error& e);
  void sort(CommandKind kind, Response r, CommandResult& res);
  void queue(Response r);

  Stream stream_;
  ClientOptions options_;
  ResponseDecoder decoder_;
  std::vector<char> rbuf_;
  std::deque<Response> unsolicited_;
  std::size_t dropped_ = 0;
  std::uint64_t tag_counter_ = 0;
  std::string last_tag_;
  std::string idle_tag_;
  std::optional<StatusResponse> idle_ended_;
  std::string bye_text_;
  bool seen_bye_ = false;
  bool broken_ = false;
};

}  // namespace qdx::mail::imap
