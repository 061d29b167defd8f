// The IMAP client on one connection: tagged commands with a deadline each,
// the untagged responses that belong to them, a queue of the unsolicited
// rest, and the flows the session layer needs (greeting, STARTTLS hand-back,
// LOGIN, AUTHENTICATE, APPEND, IDLE, LOGOUT).
//
// One reader coroutine owns the read side of the connection from the first
// operation on: it decodes every response and hands it to whoever waits for
// it (the running command, IDLE) or puts it into the unsolicited queue.
// Operations wait for that hand-over, their deadline or their cancellation,
// whichever comes first; no read is ever cancelled. So a command whose
// deadline passed is only given up: its late completion is recognised by
// its tag and dropped, and the next command works. Only a write that did
// not finish (a command cannot be taken back half-sent), giving up a command
// while the server waits for more of it (a literal, a SASL answer, IDLE), a
// closed connection and an I/O error end the connection; then every waiter
// fails at once and every later operation with the same error.
//
// One operation at a time. Everything runs on the executor of the stream
// the client was made with: operations must be awaited from a coroutine on
// that executor (a one-thread loop of the runtime, or a strand). The client
// may be destroyed or closed from anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  std::uint64_t expunged = 0;       // its untagged EXPUNGE answers: counted, not in responses
  std::uint64_t fetches = 0;        // its FETCH answers, when counted (Command::count_fetches)
  std::uint64_t sunk_bytes = 0;     // literal bytes handed to the command's BodySink
  bool ok() const { return done.status == Status::Ok; }
};

// Where the large body sections of one command go (a UID FETCH of BODY[],
// BODY.PEEK[] or BINARY[]): literals of at least `threshold` bytes are
// handed to `sink` as they arrive, in order, instead of being held; their
// BodySection has no data and says in sink_bytes how much went there. The
// sink is called on the client's executor and sees only literals of
// responses that came while the command ran and after the answers of every
// command given up before it: a late answer never reaches it. A sink that
// returns an error ends the command with an Io error carrying that code,
// and the connection with it (the rest of the literal is not read).
struct BodySink {
  LiteralSink sink;
  std::uint64_t threshold = 256 * 1024;
};

// Answers one server challenge (already base64-decoded) of AUTHENTICATE
// with the raw response bytes (the client base64-encodes them); nullopt
// cancels the exchange with "*".
using SaslResponder = std::function<std::optional<std::string>(std::string_view challenge)>;

class Client {
 public:
  explicit Client(Stream stream, ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  // The connection being replaced is closed.
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- the runner ----

  // One response without sending anything: the greeting.
  asio::awaitable<Result<Response, Error>> read_response(Duration timeout);
  // Runs one command under one deadline that covers writing it (literals
  // included) and reading up to its tagged completion. Any completion, OK,
  // NO or BAD, is a result; errors are I/O, Closed, Parse (one response of
  // the command could not be read; the connection stays usable), Timeout,
  // and InvalidArgument (refused before anything was written).
  asio::awaitable<Result<CommandResult, Error>> run(Command command, Duration timeout);
  // The same with the command's large body sections going to `sink`.
  asio::awaitable<Result<CommandResult, Error>> run(Command command, Duration timeout, BodySink sink);
  // As run, but the limit is on the server's silence, not on the whole
  // command: every byte it sends starts `silence` anew. For a command a
  // server may work on for many minutes while saying so ("* OK Hang in
  // there.."); a server that says nothing for `silence` is given up.
  asio::awaitable<Result<CommandResult, Error>> run_until_silent(Command command, Duration silence);
  // As run, with NO and BAD as errors carrying the server's text and code.
  asio::awaitable<Result<CommandResult, Error>> run_ok(Command command, Duration timeout);

  // ---- flows ----

  // Sends CAPABILITY and unites the words of every untagged CAPABILITY
  // answer; the completion's status is not looked at. On an error, the
  // answers read before it are in Error::partial.
  asio::awaitable<Result<std::vector<std::string>, Error>> capability(Duration timeout);
  // Sends STARTTLS; on OK hands back the plain TCP socket for the TLS
  // handshake. The reader stops at the OK, and whatever the server sent
  // after it is discarded: in plain text anyone could have put it there.
  // The client is spent afterwards: make a new one on the TLS stream.
  // A NO or BAD leaves the connection in plain text; any other failure
  // ends it (the server may be waiting for a handshake).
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
  // The next response of any kind while idling, or nullopt when the
  // deadline passed without one (the connection stays usable). The tagged
  // completion of IDLE shows up here when the server ends IDLE by itself.
  // Cancelling the wait (racing it against a stop signal) loses nothing:
  // what arrives meanwhile is there for the next wait or for idle_done.
  asio::awaitable<Result<std::optional<Response>, Error>> idle_wait_until(Clock::time_point deadline);
  asio::awaitable<Result<std::optional<Response>, Error>> idle_wait(Duration timeout);
  // Sends DONE and waits for IDLE's tagged completion; responses before it,
  // and those IDLE received that nobody waited for, go to the unsolicited
  // queue.
  asio::awaitable<Result<StatusResponse, Error>> idle_done(Duration timeout);

  // ---- state ----

  // The unsolicited responses, oldest first. Only the client fills the
  // queue, always under its cap (ClientOptions::max_unsolicited).
  const std::deque<Response>& unsolicited() const;
  std::vector<Response> take_unsolicited();
  void clear_unsolicited();
  // Puts a response someone took (from idle_wait) back, as the reader would.
  void requeue(Response r);
  std::size_t dropped_unsolicited() const;
  // Late completions of given-up commands that were recognised and dropped.
  std::size_t dropped_completions() const;
  // The connection is gone (closed, failed, or given up half-way).
  bool broken() const;
  bool idling() const;
  const std::string& last_tag() const;
  // When bytes last came from the server (the epoch before the first).
  Clock::time_point last_input() const;
  // Non-synchronising literals longer than this go out synchronising: 4096
  // for a server with LITERAL- but not LITERAL+. Unlimited until set.
  void limit_nonsync_literals(std::uint64_t max_bytes);
  // Closes the connection without LOGOUT; the client is broken afterwards.
  // Callable from any thread: the peer sees the end at once.
  void close();

 private:
  struct Core;

  asio::awaitable<Result<CommandResult, Error>> exchange(std::string tag, CommandKind kind,
                                                         std::vector<WireChunk> chunks, Clock::time_point deadline,
                                                         SaslResponder* sasl, BodySink* sink = nullptr,
                                                         Duration silence = Duration::zero());
  asio::awaitable<Result<CommandResult, Error>> run_command(Command command, Duration timeout, BodySink* sink,
                                                            SaslResponder* sasl = nullptr,
                                                            Duration silence = Duration::zero());
  asio::awaitable<Result<Response, Error>> read_one(Duration timeout);
  asio::awaitable<Result<Unit, Error>> start_idle(Duration timeout);
  asio::awaitable<Result<StatusResponse, Error>> end_idle(Duration timeout);
  // An error after which the client is broken ended the connection.
  template <class T>
  Result<T, Error> marked(Result<T, Error> r) const {
    if (!r && broken()) r.error().ended_connection = true;
    return r;
  }
  // NO and BAD as errors, marked like every other.
  Result<CommandResult, Error> require_ok(Result<CommandResult, Error> r) const;

  // A command about to go out: its tag and its bytes.
  struct Outgoing {
    std::string tag;
    std::vector<WireChunk> chunks;
  };
  // The prologue of every tagged command: the client must be free, the
  // command must encode, and only then is its tag taken, so that a refused
  // command leaves no gap.
  Result<Outgoing, Error> prepare(const Command& command);
  std::optional<Error> unusable() const;

  std::shared_ptr<Core> core_;
};

}  // namespace qdx::mail::imap
