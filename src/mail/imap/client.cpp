#include "mail/imap/client.h"

#include "base/base64.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qdx::mail::imap {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 64 * 1024;

// Runs `op` against the deadline; nullopt when the deadline came first
// (the operation is then cancelled and has finished when this returns).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

}  // namespace

Client::Client(Stream stream, ClientOptions options)
    : stream_(std::move(stream)), options_(std::move(options)), decoder_(options_.limits), rbuf_(kReadChunk) {}

std::vector<Response> Client::take_unsolicited() {
  std::vector<Response> out(std::make_move_iterator(unsolicited_.begin()),
                            std::make_move_iterator(unsolicited_.end()));
  unsolicited_.clear();
  return out;
}

void Client::close() {
  stream_.close();
  broken_ = true;
}

std::optional<Stream::Socket> Client::release_plain_socket() {
  decoder_.discard_buffered();
  auto socket = stream_.release_plain();
  broken_ = true;
  return socket;
}

std::optional<Error> Client::unusable() const {
  if (broken_) return closed_error("connection unusable after an abandoned command");
  if (!idle_tag_.empty()) return invalid_argument("IDLE in progress");
  return std::nullopt;
}

// The tag of the next command; taken by commit_tag() once the command is
// known to go out, so a refused command leaves no gap.
std::string Client::next_tag() const { return options_.tag_prefix + std::to_string(tag_counter_ + 1); }

void Client::commit_tag(const std::string& tag) {
  ++tag_counter_;
  last_tag_ = tag;
}

Error Client::io_failure(const std::error_code& ec) {
  // After BYE the server is gone by its own word; a reset or broken pipe
  // instead of a clean EOF (our bytes hit a closed socket) is the same end.
  bool gone_after_bye =
      seen_bye_ && (ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
  if (net::is_end_of_stream(ec) || gone_after_bye)
    return closed_error(seen_bye_ ? "connection closed after BYE: " + bye_text_ : "connection closed by the server");
  return io_error(ec, net::is_tls_error(ec), net::is_tls_error(ec) ? stream_.tls_detail() : std::string());
}

Error& Client::mark(Error& e) {
  if (e.breaks_connection()) broken_ = true;
  return e;
}

void Client::queue(Response r) {
  if (options_.max_unsolicited == 0) {
    ++dropped_;
    return;
  }
  while (unsolicited_.size() >= options_.max_unsolicited) {
    unsolicited_.pop_front();
    ++dropped_;
  }
  unsolicited_.push_back(std::move(r));
}

void Client::sort(CommandKind kind, Response r, CommandResult& res) {
  if (const auto* s = r.status(); s && s->tag.empty() && s->status == Status::Bye) {
    seen_bye_ = true;
    bye_text_ = s->text;
  }
  if (belongs_to(kind, r))
    res.responses.push_back(std::move(r));
  else
    queue(std::move(r));
}

asio::awaitable<IoResult> Client::fill() {
  IoResult r = co_await stream_.read_some(asio::buffer(rbuf_));
  // Fed here, inside the raced operation: bytes that arrive as the deadline
  // fires are kept, not lost with the loser's result.
  if (!r.ec && r.bytes > 0) decoder_.feed(std::string_view(rbuf_.data(), r.bytes));
  co_return r;
}

asio::awaitable<Result<Response, Error>> Client::next(Clock::time_point deadline, bool timeout_breaks) {
  for (;;) {
    auto r = decoder_.next();
    if (!r) {
      Error e = std::move(r.error());
      co_return err(std::move(mark(e)));
    }
    if (*r) {
      if (const auto* s = (*r)->status(); s && s->tag.empty() && s->status == Status::Bye) {
        seen_bye_ = true;
        bye_text_ = s->text;
      }
      co_return std::move(**r);
    }
    auto io = co_await within(fill(), deadline);
    if (!io) {
      Error e = timeout_error();
      if (timeout_breaks) broken_ = true;
      co_return err(std::move(e));
    }
    if (io->ec) {
      Error e = io_failure(io->ec);
      co_return err(std::move(mark(e)));
    }
  }
}

asio::awaitable<Result<Unit, Error>> Client::write(std::string bytes, Clock::time_point deadline) {
  auto io = co_await within(stream_.write_all(asio::buffer(bytes)), deadline);
  if (!io) {
    broken_ = true;
    co_return err(timeout_error());
  }
  if (io->ec) {
    Error e = io_failure(io->ec);
    co_return err(std::move(mark(e)));
  }
  co_return Unit{};
}

asio::awaitable<Result<CommandResult, Error>> Client::exchange(std::string tag, CommandKind kind,
                                                               std::vector<WireChunk> chunks,
                                                               Clock::time_point deadline, SaslResponder* sasl) {
  CommandResult res;
  auto abandon = [this, &res](Error e) {
    broken_ = true;
    e.partial = std::move(res.responses);
    return err(std::move(e));
  };
  // The tagged completion: OK, NO and BAD are results; a tagged PREAUTH or
  // BYE is no valid completion and is reported as a failure of the stream.
  auto finish = [&](Response& r) -> Result<CommandResult, Error> {
    res.done = std::move(*r.get<StatusResponse>());
    if (res.done.status == Status::Preauth || res.done.status == Status::Bye) {
      Error e = io_error(std::make_error_code(std::errc::protocol_error));
      e.message = res.done.text;
      return abandon(std::move(e));
    }
    return std::move(res);
  };

  for (auto& chunk : chunks) {
    auto w = co_await write(std::move(chunk.bytes), deadline);
    if (!w) co_return abandon(std::move(w.error()));
    if (!chunk.await_continuation) continue;
    for (;;) {
      auto r = co_await next(deadline, true);
      if (!r) co_return abandon(std::move(r.error()));
      if (r->is_continuation()) break;
      // Refused before the literal (NO [TRYCREATE] to an APPEND): the
      // command is over and the literal is never sent.
      if (r->is_tagged(tag)) co_return finish(*r);
      sort(kind, std::move(*r), res);
    }
  }

  for (;;) {
    auto r = co_await next(deadline, true);
    if (!r) co_return abandon(std::move(r.error()));
    if (r->is_tagged(tag)) co_return finish(*r);
    if (r->is_continuation()) {
      if (!sasl) co_return abandon(parse_error("unexpected continuation request"));
      std::string_view text = r->get<Continuation>()->text;
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      auto challenge = base64_decode(text, Base64Padding::Optional);
      if (!challenge) co_return abandon(parse_error("AUTHENTICATE challenge is not base64"));
      std::optional<std::string> answer = (*sasl)(*challenge);
      std::string line = "*\r\n";
      if (answer) line = base64_encode(*answer) + "\r\n";
      auto w = co_await write(std::move(line), deadline);
      if (!w) co_return abandon(std::move(w.error()));
      continue;
    }
    sort(kind, std::move(*r), res);
  }
}

asio::awaitable<Result<Response, Error>> Client::read_response(Duration timeout) {
  if (broken_) co_return err(*unusable());
  co_return co_await next(Clock::now() + timeout, true);
}

asio::awaitable<Result<CommandResult, Error>> Client::run(Command command, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto e = unusable()) co_return err(std::move(*e));
  std::string tag = next_tag();
  auto chunks = encode_command(tag, command);
  if (!chunks) co_return err(std::move(chunks.error()));
  commit_tag(tag);
  co_return co_await exchange(std::move(tag), command_kind(command.head()), std::move(*chunks), deadline, nullptr);
}

asio::awaitable<Result<CommandResult, Error>> Client::run_ok(Command command, Duration timeout) {
  auto r = co_await run(std::move(command), timeout);
  if (r && !r->ok()) co_return err(refusal(r->done));
  co_return r;
}

asio::awaitable<Result<std::vector<std::string>, Error>> Client::capability(Duration timeout) {
  auto r = co_await run("CAPABILITY", timeout);
  const std::vector<Response>& answers = r ? r->responses : r.error().partial;
  std::vector<std::string> words;
  for (const auto& a : answers)
    if (const auto* c = a.get<CapabilityData>())
      for (const auto& w : c->caps)
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  // On an error the answers stay in partial for the caller to use.
  if (!r) co_return err(std::move(r.error()));
  co_return words;
}

asio::awaitable<Result<Stream::Socket, Error>> Client::starttls(Duration timeout) {
  if (stream_.is_tls()) co_return err(invalid_argument("the stream is already TLS"));
  auto r = co_await run_ok("STARTTLS", timeout);
  if (!r) co_return err(std::move(r.error()));
  auto socket = release_plain_socket();
  if (!socket) co_return err(closed_error("no plain socket to hand back"));
  co_return std::move(*socket);
}

asio::awaitable<Result<CommandResult, Error>> Client::login(std::string_view user, std::string_view password,
                                                            Duration timeout) {
  // Quoted strings, never a literal; CR, LF or NUL is refused before
  // anything is sent.
  Command cmd("LOGIN");
  cmd.quoted(user).quoted(password);
  co_return co_await run_ok(std::move(cmd), timeout);
}

asio::awaitable<Result<CommandResult, Error>> Client::authenticate(std::string_view mechanism,
                                                                   SaslResponder responder,
                                                                   std::optional<std::string> initial_response,
                                                                   Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto e = unusable()) co_return err(std::move(*e));
  Command cmd("AUTHENTICATE");
  cmd.atom(mechanism);
  if (initial_response) cmd.atom(initial_response->empty() ? std::string("=") : base64_encode(*initial_response));
  std::string tag = next_tag();
  auto chunks = encode_command(tag, cmd);
  if (!chunks) co_return err(std::move(chunks.error()));
  commit_tag(tag);
  auto r = co_await exchange(std::move(tag), CommandKind::Authenticate, std::move(*chunks), deadline, &responder);
  if (r && !r->ok()) co_return err(refusal(r->done));
  co_return r;
}

asio::awaitable<Result<CommandResult, Error>> Client::authenticate_xoauth2(std::string_view user,
                                                                           std::string_view token, bool sasl_ir,
                                                                           Duration timeout) {
  std::string initial = xoauth2_initial_response(user, token);
  // Handed out once; every later challenge is the server's error report,
  // answered with an empty line so that it sends its tagged NO.
  auto pending = std::make_shared<std::optional<std::string>>();
  if (!sasl_ir) *pending = initial;
  SaslResponder responder = [pending](std::string_view) -> std::optional<std::string> {
    std::string out = pending->value_or("");
    pending->reset();
    return out;
  };
  // Built before the co_await: GCC 12 destroys temporaries of a conditional
  // inside a co_await expression twice.
  std::optional<std::string> on_command_line;
  if (sasl_ir) on_command_line = std::move(initial);
  co_return co_await authenticate("XOAUTH2", std::move(responder), std::move(on_command_line), timeout);
}

asio::awaitable<Result<CommandResult, Error>> Client::append(std::string_view mailbox,
                                                             std::optional<std::string_view> flags,
                                                             std::optional<std::string_view> date, std::string message,
                                                             LiteralMode mode, Duration timeout) {
  Command cmd("APPEND");
  cmd.encoded_mailbox(mailbox);
  if (flags) cmd.flag_list_text(*flags);
  if (date) cmd.date_time(*date);
  cmd.literal(std::move(message), mode);
  co_return co_await run_ok(std::move(cmd), timeout);
}

asio::awaitable<Result<CommandResult, Error>> Client::noop(Duration timeout) {
  co_return co_await run_ok("NOOP", timeout);
}

asio::awaitable<Result<Unit, Error>> Client::logout(Duration timeout) {
  auto r = co_await run("LOGOUT", timeout);
  close();
  if (!r && !(r.error().kind == ErrorKind::Closed && seen_bye_)) co_return err(std::move(r.error()));
  co_return Unit{};
}

asio::awaitable<Result<Unit, Error>> Client::idle_start(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto e = unusable()) co_return err(std::move(*e));
  std::string tag = next_tag();
  auto chunks = encode_command(tag, "IDLE");
  if (!chunks) co_return err(std::move(chunks.error()));
  commit_tag(tag);
  auto w = co_await write(std::move(chunks->front().bytes), deadline);
  if (!w) co_return err(std::move(w.error()));
  for (;;) {
    auto r = co_await next(deadline, true);
    if (!r) co_return err(std::move(r.error()));
    if (r->is_continuation()) {
      idle_tag_ = tag;
      idle_ended_.reset();
      co_return Unit{};
    }
    if (r->is_tagged(tag)) {
      const StatusResponse& s = *r->status();
      if (s.status == Status::No || s.status == Status::Bad) co_return err(refusal(s));
      broken_ = true;
      co_return err(parse_error("IDLE completed without a continuation request"));
    }
    queue(std::move(*r));
  }
}

asio::awaitable<Result<std::optional<Response>, Error>> Client::idle_wait(Duration timeout) {
  if (broken_) co_return err(*unusable());
  if (idle_tag_.empty() || idle_ended_) co_return err(invalid_argument("not in IDLE"));
  auto r = co_await next(Clock::now() + timeout, false);
  if (!r) {
    if (r.error().is_timeout()) co_return std::optional<Response>{};
    co_return err(std::move(r.error()));
  }
  if (r->is_tagged(idle_tag_)) idle_ended_ = *r->status();
  co_return std::optional<Response>(std::move(*r));
}

asio::awaitable<Result<StatusResponse, Error>> Client::idle_done(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (broken_) co_return err(*unusable());
  if (idle_tag_.empty()) co_return err(invalid_argument("not in IDLE"));
  std::string tag = std::move(idle_tag_);
  idle_tag_.clear();
  std::optional<StatusResponse> done = std::move(idle_ended_);
  idle_ended_.reset();
  if (!done) {
    auto w = co_await write("DONE\r\n", deadline);
    if (!w) co_return err(std::move(w.error()));
    for (;;) {
      auto r = co_await next(deadline, true);
      if (!r) co_return err(std::move(r.error()));
      if (r->is_tagged(tag)) {
        done = std::move(*r->get<StatusResponse>());
        break;
      }
      if (!r->is_continuation()) queue(std::move(*r));
    }
  }
  if (done->status != Status::Ok) co_return err(refusal(*done));
  co_return std::move(*done);
}

}  // namespace qdx::mail::imap
