#include "mail/imap/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>

#include "base/base64.h"
#include "runtime/within.h"

namespace qdx::mail::imap {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Tags of given-up commands whose completions may still come. A server
// that leaves this many unanswered is not answering at all: the connection
// ends rather than forget one, because until a given-up command's
// completion the responses that come may be its own.
constexpr std::size_t kAbandonedKept = 64;
// A literal threshold that no literal reaches: the sink stays installed in
// the decoder (a literal it is taking must be able to finish), but takes
// nothing new.
constexpr std::uint64_t kNoLiteral = ~std::uint64_t{0};

// Who the reader hands a response to.
enum class Mode : std::uint8_t {
  none,        // nobody waits: responses go to the unsolicited queue
  greeting,    // the next response of any kind is the waiter's
  command,     // a tagged command: completion, continuations, its untagged answers
  idle_start,  // IDLE sent; its continuation request is awaited
  idling,      // every response is the IDLE waiter's
  idle_done,   // DONE sent; IDLE's completion is awaited
};

Error unusable_error() { return closed_error("connection unusable after an abandoned command"); }

Error unanswered_error() {
  return closed_error("the server answered none of the last " + std::to_string(kAbandonedKept) +
                      " commands given up");
}

}  // namespace

struct Client::Core {
  Core(Stream s, ClientOptions o)
      : stream(std::move(s)),
        options(std::move(o)),
        decoder(options.limits),
        rbuf(kReadChunk),
        executor(stream.get_executor()),
        fd(stream.native_handle()) {
    if (executor) wakeup.emplace(executor);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The operation in flight from its start to its end. One that ends
  // without its answer (deadline, cancellation, an exception unwinding it)
  // is given up: quietly while the server owes us nothing but answers, by
  // ending the connection while it waits for more from us.
  struct InFlight {
    InFlight(std::shared_ptr<Core> c, Mode m, std::string tag, CommandKind k) : core(std::move(c)) {
      core->begin(m, std::move(tag), k);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (core) core->give_up(safe);
    }
    void finished(Mode next = Mode::none) {
      if (next == Mode::none)
        core->end();
      else
        core->mode = next;
      core.reset();
    }
    std::shared_ptr<Core> core;
    // Everything is written and the server owes only its answers.
    bool safe = false;
  };

  void begin(Mode m, std::string t, CommandKind k) {
    mode = m;
    tag = std::move(t);
    kind = k;
    belonging.clear();
    expunged = 0;
    fetches = 0;
    inbox.clear();
    held_back = 0;
    unordered = false;
  }

  void end() {
    mode = Mode::none;
    count_fetches = false;
    belonging.clear();
    inbox.clear();
    disarm_sink();
    sink.reset();
  }

  void give_up(bool safe) {
    if (failure || mode == Mode::none || mode == Mode::greeting) {
      end();
      return;
    }
    if (safe && mode == Mode::command) {
      if (abandoned.size() >= kAbandonedKept) {
        fail(unanswered_error());
      } else {
        abandoned.push_back({tag, kind});
      }
      end();
      return;
    }
    fail(unusable_error());
    end();
  }

  // ---- the body sink of the command in flight ----

  struct ActiveSink {
    BodySink options;
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    bool armed = false;  // the decoder hands new literals to it
  };

  void use_sink(BodySink* s) {
    if (!s || !s->sink) return;
    sink.emplace(ActiveSink{*s, ++sink_serial});
    arm_sink();
  }

  // Armed only once no given-up command that may get a FETCH answer is
  // outstanding: what comes before its completion may be its late answer.
  void arm_sink() {
    if (!sink || sink->armed || mode != Mode::command) return;
    for (const Abandoned& a : abandoned)
      if (a.kind == CommandKind::Select || a.kind == CommandKind::Fetch || a.kind == CommandKind::Store) return;
    sink->armed = true;
    decoder.set_literal_sink(sink->options.threshold, sink_entry);
  }

  void disarm_sink() {
    if (!sink || !sink->armed) return;
    sink->armed = false;
    decoder.set_literal_sink(kNoLiteral, sink_entry);
  }

  // The decoder's one sink. A literal is the command's when its sink was
  // armed as the literal began; the rest of one whose command was given up
  // meanwhile is read and dropped, so that the stream stays in step.
  std::error_code to_sink(const SinkSection& section, std::uint64_t offset, std::string_view bytes) {
    if (offset == 0) literal_owner = sink && sink->armed ? sink->id : 0;
    if (!sink || sink->id != literal_owner) return {};
    sink->bytes += bytes.size();
    return sink->options.sink(section, offset, bytes);
  }

  void wake() {
    if (wakeup) wakeup->wake();
  }

  // The first failure stays: it is what every waiter and every later
  // operation gets.
  void fail(Error e) {
    if (!failure) {
      failure = std::move(e);
      failure->ended_connection = true;
    }
    close_stream();
    wake();
  }

  void close_stream() {
    std::lock_guard lock(fd_mu);
    stream.close();
    fd = -1;
  }

  // From any thread: the peer sees the end at once, and the reader's read
  // ends; the stream itself is closed on the executor.
  void hang_up() {
    std::lock_guard lock(fd_mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  Error io_failure(const std::error_code& ec) {
    // After BYE the server is gone by its own word; a reset or broken pipe
    // instead of a clean EOF (our bytes hit a closed socket) is the same end.
    bool gone_after_bye = seen_bye && (ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
    if (net::is_end_of_stream(ec) || gone_after_bye)
      return closed_error(seen_bye ? "connection closed after BYE: " + bye_text : "connection closed by the server");
    return io_error(ec, net::is_tls_error(ec), net::is_tls_error(ec) ? stream.tls_detail() : std::string());
  }

  void queue(Response r) {
    if (options.max_unsolicited == 0) {
      ++dropped;
      return;
    }
    while (unsolicited.size() >= options.max_unsolicited) {
      unsolicited.pop_front();
      ++dropped;
    }
    unsolicited.push_back(std::move(r));
  }

  bool drop_abandoned(const std::string& t) {
    auto it = std::find_if(abandoned.begin(), abandoned.end(), [&t](const Abandoned& a) { return a.tag == t; });
    if (it == abandoned.end()) return false;
    abandoned.erase(it);
    ++dropped_completions;
    return true;
  }

  // Only the reader hands over, and it wakes the waiter once it is done.
  void to_waiter(Result<Response, Error> r) {
    inbox.push_back(std::move(r));
    handed_over = true;
  }

  // The hand-over: every decoded response goes to exactly one place.
  void route(Response r) {
    const StatusResponse* s = r.status();
    if (s && s->tag.empty() && s->status == Status::Bye) {
      seen_bye = true;
      bye_text = s->text;
    }
    if (mode == Mode::greeting) {
      mode = Mode::none;
      to_waiter(std::move(r));
      return;
    }
    if (r.is_tagged()) {
      if (mode != Mode::none && r.is_tagged(tag)) {
        if (mode == Mode::idling) {
          // The server ended IDLE by itself.
          idle_ended = *s;
        } else {
          // Complete: what comes after it belongs to no one.
          if (!stop_after.empty() && stop_after == tag && s->status == Status::Ok) reader_done = true;
          mode = Mode::none;
          disarm_sink();
          if (!abandoned.empty()) {
            // Answered before commands given up earlier: this server does
            // not answer in order, or never will answer those. What was
            // held back may have been this command's.
            unordered = held_back > 0;
            abandoned.clear();
          }
        }
        to_waiter(std::move(r));
        return;
      }
      if (drop_abandoned(s->tag)) {
        arm_sink();
        return;
      }
    } else if (r.is_continuation()) {
      switch (mode) {
        case Mode::idle_start:
          // From here on IDLE's waiter gets everything, also what comes in
          // the same packet as the continuation.
          mode = Mode::idling;
          [[fallthrough]];
        case Mode::command:
        case Mode::idling:
          to_waiter(std::move(r));
          return;
        default:
          return;  // asked for by no one
      }
    }
    switch (mode) {
      case Mode::idling:
        to_waiter(std::move(r));
        return;
      case Mode::command:
        if (!r.is_tagged() && belongs_to(kind, r)) {
          // Before the completion of a command given up earlier, an answer
          // that command may get is its: the server answers in the order it
          // was asked. Only what it cannot get (a SELECT's EXISTS while a
          // CAPABILITY is outstanding) is this command's for sure.
          bool theirs = std::any_of(abandoned.begin(), abandoned.end(),
                                    [&r](const Abandoned& a) { return may_answer(a.kind, r); });
          if (!theirs) {
            // A MOVE or EXPUNGE of a folder of a million messages gets a
            // million of these, and nobody reads more than their number.
            if (r.is<ExpungeData>()) {
              ++expunged;
              return;
            }
            if (count_fetches && r.is<FetchData>()) {
              ++fetches;
              return;
            }
            belonging.push_back(std::move(r));
            return;
          }
          // A notice carries nothing a result is read from.
          if (!is_notice(r)) ++held_back;
        }
        break;
      default:
        break;
    }
    queue(std::move(r));
  }

  // Hands over everything the decoder holds; false when reading must stop.
  bool drain() {
    for (;;) {
      if (reader_done || failure) return false;
      auto r = decoder.next();
      if (!r) {
        Error e = std::move(r.error());
        if (decoder.broken()) {
          // A cap passed: the next response cannot be found, the stream is lost.
          fail(std::move(e));
          return false;
        }
        // One response that could not be read, framed all the same: the
        // stream is still in step, only the operation that waits fails, in
        // the order of what it was sent.
        if (mode != Mode::none) {
          if (mode == Mode::greeting) mode = Mode::none;
          to_waiter(err(std::move(e)));
        }
        continue;
      }
      if (!*r) return true;
      route(std::move(**r));
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self) {
    Core& c = *self;
    try {
      for (;;) {
        const bool stop = !c.drain();
        // The waiter runs here, before the next read: the read's wait costs
        // the loop a call into the kernel that the answer need not wait for,
        // and a wake-up by post one more round of the loop. A reader that
        // stops has ended first (STARTTLS takes the socket back only then).
        if (std::exchange(c.handed_over, false) && c.wakeup) {
          if (stop) {
            c.wakeup->wake();
            break;
          }
          c.wakeup->wake_here();
        }
        if (stop || c.failure || c.reader_done) break;
        IoResult io = co_await c.stream.read_some(asio::buffer(c.rbuf));
        if (c.failure) break;
        if (io.ec) {
          c.fail(c.io_failure(io.ec));
          break;
        }
        if (io.bytes > 0) c.last_input = Clock::now();
        c.decoder.feed(std::string_view(c.rbuf.data(), io.bytes));
      }
    } catch (const std::exception&) {
      c.fail(io_error(std::make_error_code(std::errc::io_error)));
    }
    c.reading = false;
  }

  void start_reader(const std::shared_ptr<Core>& self) {
    if (reading || reader_done || failure || !executor) return;
    reading = true;
    asio::co_spawn(executor, read_loop(self), asio::detached);
  }

  // The next response handed to the waiter, or why there is none. With
  // `silence`, the deadline moves on to `silence` after the last bytes read.
  asio::awaitable<Result<Response, Error>> next(Clock::time_point deadline, Duration silence = Duration::zero()) {
    if (!wakeup) co_return err(closed_error("no connection"));
    auto ready = [this] { return !inbox.empty() || failure.has_value(); };
    for (;;) {
      auto end = co_await wakeup->wait(deadline, ready);
      if (end != rt::Wakeup::End::deadline || silence == Duration::zero()) break;
      // Bytes came, but no whole response yet (a long line, progress
      // notices for no one): the server is at work, not gone.
      auto later = last_input + silence;
      if (later <= Clock::now()) break;
      deadline = later;
    }
    if (!inbox.empty()) {
      Result<Response, Error> r = std::move(inbox.front());
      inbox.pop_front();
      co_return r;
    }
    if (failure) co_return err(*failure);
    // The deadline, or the waiter was cancelled.
    co_return err(timeout_error());
  }

  // The write races its deadline (and the waiter's cancellation) at the
  // same waiting point as the answers. One that does not finish ends the
  // connection: a command cannot be taken back half-sent.
  asio::awaitable<Result<Unit, Error>> write(std::shared_ptr<Core> self, std::string bytes,
                                             Clock::time_point deadline) {
    if (failure) co_return err(*failure);
    // Kept here, not in this frame: the write may outlive a wait given up.
    out = std::move(bytes);
    struct Written {
      std::optional<std::error_code> ec;
      bool waited = false;  // a wake-up only once someone waits for it
    };
    auto done = std::make_shared<Written>();
    stream.start_write(asio::buffer(out), [self, done](std::error_code ec, std::size_t) {
      done->ec = ec;
      if (done->waited) self->wake();
    });
    rt::Wakeup::End end = rt::Wakeup::End::ready;
    if (!done->ec) {
      done->waited = true;
      end = co_await wakeup->wait(deadline, [&] { return done->ec.has_value() || failure.has_value(); });
    }
    if (!done->ec.has_value()) {
      if (!failure) fail(unusable_error());
      Error e = end == rt::Wakeup::End::deadline ? timeout_error() : *failure;
      e.ended_connection = true;
      co_return err(std::move(e));
    }
    if (*done->ec) {
      Error e = io_failure(*done->ec);
      fail(e);
      co_return err(std::move(e));
    }
    co_return Unit{};
  }

  std::optional<Stream::Socket> release_plain() {
    if (reading) return std::nullopt;
    {
      std::lock_guard lock(fd_mu);
      fd = -1;
    }
    decoder.discard_buffered();
    auto socket = stream.release_plain();
    if (!failure) failure = closed_error("connection handed over to TLS");
    return socket;
  }

  Stream stream;
  ClientOptions options;
  ResponseDecoder decoder;
  std::vector<char> rbuf;
  std::string out;  // the bytes being written
  asio::any_io_executor executor;
  std::optional<rt::Wakeup> wakeup;
  std::mutex fd_mu;
  int fd = -1;

  bool reading = false;      // the reader coroutine runs
  bool handed_over = false;  // the reader has given the waiter something
  bool reader_done = false;  // stopped for good at the STARTTLS OK
  std::string stop_after;    // the STARTTLS tag
  std::optional<Error> failure;

  Mode mode = Mode::none;
  std::string tag;  // of the operation in flight (IDLE's while idling)
  CommandKind kind = CommandKind::Other;
  std::vector<Response> belonging;
  std::uint64_t expunged = 0;  // the command's untagged EXPUNGE answers
  bool count_fetches = false;  // of the command in flight
  std::uint64_t fetches = 0;
  // In the order received: continuations, the completion, the greeting,
  // IDLE's responses, and responses that could not be read.
  std::deque<Result<Response, Error>> inbox;
  struct Abandoned {
    std::string tag;
    CommandKind kind;
  };
  std::deque<Abandoned> abandoned;
  std::optional<StatusResponse> idle_ended;
  // Answers of the command's kind, not mere notices, queued while a
  // given-up command that may have got them was outstanding.
  std::size_t held_back = 0;
  bool unordered = false;

  std::optional<ActiveSink> sink;
  std::uint64_t sink_serial = 0;
  std::uint64_t literal_owner = 0;  // the sink the literal being sunk goes to
  LiteralSink sink_entry = [this](const SinkSection& s, std::uint64_t offset, std::string_view bytes) {
    return to_sink(s, offset, bytes);
  };

  std::deque<Response> unsolicited;
  std::size_t dropped = 0;
  std::size_t dropped_completions = 0;
  std::uint64_t tag_counter = 0;
  std::uint64_t nonsync_max = UINT64_MAX;
  Clock::time_point last_input{};  // when the reader last got bytes
  std::string last_tag;
  std::string bye_text;
  bool seen_bye = false;
};

Client::Client(Stream stream, ClientOptions options)
    : core_(std::make_shared<Core>(std::move(stream), std::move(options))) {}

Client::~Client() { close(); }

Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
  }
  return *this;
}

void Client::close() {
  if (!core_) return;
  core_->hang_up();
  if (!core_->executor) return;
  asio::dispatch(core_->executor, [c = core_] { c->fail(closed_error("connection closed by the client")); });
}

const std::deque<Response>& Client::unsolicited() const { return core_->unsolicited; }

std::vector<Response> Client::take_unsolicited() {
  std::deque<Response>& q = core_->unsolicited;
  std::vector<Response> out(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
  q.clear();
  return out;
}

void Client::clear_unsolicited() { core_->unsolicited.clear(); }
void Client::requeue(Response r) { core_->queue(std::move(r)); }
void Client::limit_nonsync_literals(std::uint64_t max_bytes) { core_->nonsync_max = max_bytes; }

std::size_t Client::dropped_unsolicited() const { return core_->dropped; }
std::size_t Client::dropped_completions() const { return core_->dropped_completions; }
bool Client::broken() const { return core_->failure.has_value(); }
bool Client::idling() const { return core_->mode == Mode::idling; }
const std::string& Client::last_tag() const { return core_->last_tag; }
Clock::time_point Client::last_input() const { return core_->last_input; }

std::optional<Error> Client::unusable() const {
  if (core_->failure) return *core_->failure;
  if (core_->mode == Mode::idling) return invalid_argument("IDLE in progress");
  if (core_->mode != Mode::none) return invalid_argument("another operation is running");
  return std::nullopt;
}

Result<Client::Outgoing, Error> Client::prepare(const Command& command) {
  if (auto e = unusable()) return err(std::move(*e));
  Core& c = *core_;
  std::string tag = c.options.tag_prefix + std::to_string(c.tag_counter + 1);
  auto chunks = encode_command(tag, command, c.nonsync_max);
  if (!chunks) return err(std::move(chunks.error()));
  ++c.tag_counter;
  c.last_tag = tag;
  return Outgoing{std::move(tag), std::move(*chunks)};
}

Result<CommandResult, Error> Client::require_ok(Result<CommandResult, Error> r) const {
  if (r && !r->ok()) r = err(refusal(r->done));
  return marked(std::move(r));
}

asio::awaitable<Result<CommandResult, Error>> Client::exchange(std::string tag, CommandKind kind,
                                                               std::vector<WireChunk> chunks,
                                                               Clock::time_point deadline, SaslResponder* sasl,
                                                               BodySink* sink, Duration silence) {
  Core& c = *core_;
  Core::InFlight op(core_, Mode::command, tag, kind);
  c.use_sink(sink);
  c.start_reader(core_);
  auto fail = [&c](Error e) {
    e.partial = std::move(c.belonging);
    return err(std::move(e));
  };
  // The tagged completion: OK, NO and BAD are results; a tagged PREAUTH or
  // BYE is no valid completion and is reported as a failure of the stream.
  auto finish = [&](Response& r) -> Result<CommandResult, Error> {
    CommandResult res;
    res.done = std::move(*r.get<StatusResponse>());
    res.responses = std::move(c.belonging);
    res.expunged = c.expunged;
    res.fetches = c.fetches;
    if (c.sink) res.sunk_bytes = c.sink->bytes;
    if (c.unordered) {
      // The stream is in step; only this command's answers are in doubt.
      Error e = parse_error("answers of a command given up earlier and of this one cannot be told apart");
      e.partial = std::move(res.responses);
      op.finished();
      return err(std::move(e));
    }
    if (res.done.status == Status::Preauth || res.done.status == Status::Bye) {
      Error e = io_error(std::make_error_code(std::errc::protocol_error));
      e.message = res.done.text;
      e.partial = std::move(res.responses);
      c.fail(unusable_error());
      return err(std::move(e));
    }
    op.finished();
    return res;
  };

  for (auto& chunk : chunks) {
    auto w = co_await c.write(core_, std::move(chunk.bytes), deadline);
    if (!w) co_return fail(std::move(w.error()));
    if (!chunk.await_continuation) continue;
    for (;;) {
      auto r = co_await c.next(deadline);
      if (!r) co_return fail(std::move(r.error()));
      if (r->is_continuation()) break;
      // Refused before the literal (NO [TRYCREATE] to an APPEND): the
      // command is over and the literal is never sent.
      if (r->is_tagged(tag)) co_return finish(*r);
    }
  }
  // A SASL exchange is the server's to lead: until its completion it may
  // wait for an answer from us at any time.
  op.safe = sasl == nullptr;

  for (;;) {
    auto r = co_await c.next(deadline, silence);
    if (!r) co_return fail(std::move(r.error()));
    if (r->is_tagged(tag)) co_return finish(*r);
    if (!r->is_continuation()) continue;
    // The server waits for something from us that we cannot give.
    op.safe = false;
    if (!sasl) co_return fail(parse_error("unexpected continuation request"));
    std::string_view text = r->get<Continuation>()->text;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    auto challenge = base64_decode(text, Base64Padding::Optional);
    if (!challenge) co_return fail(parse_error("AUTHENTICATE challenge is not base64"));
    std::optional<std::string> answer = (*sasl)(*challenge);
    std::string line = "*\r\n";
    if (answer) line = base64_encode(*answer) + "\r\n";
    auto w = co_await c.write(core_, std::move(line), deadline);
    if (!w) co_return fail(std::move(w.error()));
  }
}

asio::awaitable<Result<Response, Error>> Client::read_response(Duration timeout) {
  auto r = co_await read_one(timeout);
  co_return marked(std::move(r));
}

asio::awaitable<Result<Response, Error>> Client::read_one(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto e = unusable()) co_return err(std::move(*e));
  Core& c = *core_;
  if (!c.unsolicited.empty()) {
    Response r = std::move(c.unsolicited.front());
    c.unsolicited.pop_front();
    co_return r;
  }
  Core::InFlight op(core_, Mode::greeting, {}, CommandKind::Other);
  c.start_reader(core_);
  auto r = co_await c.next(deadline);
  if (!r) co_return err(std::move(r.error()));
  op.finished();
  co_return std::move(*r);
}

// Not a coroutine: every command goes through here, and each coroutine
// more is a frame more.
asio::awaitable<Result<CommandResult, Error>> Client::run(Command command, Duration timeout) {
  return run_command(std::move(command), timeout, nullptr);
}

asio::awaitable<Result<CommandResult, Error>> Client::run(Command command, Duration timeout, BodySink sink) {
  co_return co_await run_command(std::move(command), timeout, &sink);
}

asio::awaitable<Result<CommandResult, Error>> Client::run_command(Command command, Duration timeout,
                                                                  BodySink* sink, SaslResponder* sasl,
                                                                  Duration silence) {
  auto deadline = Clock::now() + timeout;
  auto out = prepare(command);
  if (!out) co_return err(std::move(out.error()));
  core_->count_fetches = command.counts_fetches();
  auto r = co_await exchange(std::move(out->tag), command_kind(command.head()), std::move(out->chunks), deadline,
                             sasl, sink, silence);
  co_return marked(std::move(r));
}

asio::awaitable<Result<CommandResult, Error>> Client::run_until_silent(Command command, Duration silence) {
  // Writing the command is under `silence` from its start, like any command.
  return run_command(std::move(command), silence, nullptr, nullptr, silence);
}

asio::awaitable<Result<CommandResult, Error>> Client::run_ok(Command command, Duration timeout) {
  auto r = co_await run(std::move(command), timeout);
  // The connection may have ended after the refusal came: the error says so.
  co_return require_ok(std::move(r));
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
  if (core_->stream.is_tls()) co_return err(invalid_argument("the stream is already TLS"));
  // The reader stops at this command's OK, before it reads a byte more.
  core_->stop_after = core_->options.tag_prefix + std::to_string(core_->tag_counter + 1);
  auto r = co_await run_ok("STARTTLS", timeout);
  if (!r) {
    bool sent = core_->last_tag == core_->stop_after;
    core_->stop_after.clear();
    // Once STARTTLS went out, only a refusal leaves the server in plain
    // text for sure. After any other failure it may be waiting for a TLS
    // handshake, or its OK came after a faulty response and the reader has
    // stopped at that OK for good: the connection ends here, rather than
    // hang every later command or talk plain text to a server that expects
    // TLS.
    ErrorKind k = r.error().kind;
    if (sent && k != ErrorKind::No && k != ErrorKind::Bad)
      core_->fail(closed_error("STARTTLS ended in an unknown state"));
    co_return marked(Result<Stream::Socket, Error>(err(std::move(r.error()))));
  }
  auto socket = core_->release_plain();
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
  Command cmd("AUTHENTICATE");
  cmd.atom(mechanism);
  if (initial_response) cmd.atom(initial_response->empty() ? std::string("=") : base64_encode(*initial_response));
  auto r = co_await run_command(std::move(cmd), timeout, nullptr, &responder);
  co_return require_ok(std::move(r));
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
  if (!r && !(r.error().kind == ErrorKind::Closed && core_->seen_bye)) co_return err(std::move(r.error()));
  co_return Unit{};
}

asio::awaitable<Result<Unit, Error>> Client::idle_start(Duration timeout) {
  auto r = co_await start_idle(timeout);
  co_return marked(std::move(r));
}

asio::awaitable<Result<Unit, Error>> Client::start_idle(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto out = prepare("IDLE");
  if (!out) co_return err(std::move(out.error()));
  Core& c = *core_;
  std::string& tag = out->tag;
  auto& chunks = out->chunks;
  // Given up before its continuation, IDLE may already run on the server:
  // nothing but DONE may follow, so the connection ends.
  Core::InFlight op(core_, Mode::idle_start, tag, CommandKind::Idle);
  c.start_reader(core_);
  auto w = co_await c.write(core_, std::move(chunks.front().bytes), deadline);
  if (!w) co_return err(std::move(w.error()));
  for (;;) {
    auto r = co_await c.next(deadline);
    if (!r) co_return err(std::move(r.error()));
    if (r->is_continuation()) {
      c.idle_ended.reset();
      op.finished(Mode::idling);
      co_return Unit{};
    }
    if (r->is_tagged(tag)) {
      const StatusResponse& s = *r->status();
      if (s.status == Status::No || s.status == Status::Bad) {
        op.finished();
        co_return err(refusal(s));
      }
      co_return err(parse_error("IDLE completed without a continuation request"));
    }
  }
}

asio::awaitable<Result<std::optional<Response>, Error>> Client::idle_wait_until(Clock::time_point deadline) {
  Core& c = *core_;
  if (c.mode != Mode::idling || (c.idle_ended && c.inbox.empty())) {
    if (c.failure) co_return err(*c.failure);
    co_return err(invalid_argument("not in IDLE"));
  }
  // A wait only: ending it early (a stop signal won the race) changes nothing.
  auto r = co_await c.next(deadline);
  if (!r) {
    if (r.error().is_timeout()) co_return std::optional<Response>{};
    // An unreadable response received before the connection ended is
    // handed out after that end: it says so.
    co_return marked(Result<std::optional<Response>, Error>(err(std::move(r.error()))));
  }
  co_return std::optional<Response>(std::move(*r));
}

asio::awaitable<Result<std::optional<Response>, Error>> Client::idle_wait(Duration timeout) {
  co_return co_await idle_wait_until(Clock::now() + timeout);
}

asio::awaitable<Result<StatusResponse, Error>> Client::idle_done(Duration timeout) {
  auto r = co_await end_idle(timeout);
  co_return marked(std::move(r));
}

asio::awaitable<Result<StatusResponse, Error>> Client::end_idle(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Core& c = *core_;
  if (c.failure) co_return err(*c.failure);
  if (c.mode != Mode::idling) co_return err(invalid_argument("not in IDLE"));
  std::string tag = c.tag;
  std::optional<StatusResponse> done = std::move(c.idle_ended);
  c.idle_ended.reset();
  // What IDLE received and nobody waited for is unsolicited now.
  std::deque<Result<Response, Error>> left = std::move(c.inbox);
  c.inbox.clear();
  for (auto& got : left) {
    if (!got) continue;
    Response& r = *got;
    if (r.is_continuation()) continue;
    if (r.is_tagged(tag)) {
      if (!done) done = *r.status();
      continue;
    }
    c.queue(std::move(r));
  }
  if (done) {
    c.end();
  } else {
    Core::InFlight op(core_, Mode::idle_done, tag, CommandKind::Idle);
    auto w = co_await c.write(core_, "DONE\r\n", deadline);
    if (!w) co_return err(std::move(w.error()));
    for (;;) {
      auto r = co_await c.next(deadline);
      if (!r) co_return err(std::move(r.error()));
      if (r->is_tagged(tag)) {
        done = std::move(*r->get<StatusResponse>());
        op.finished();
        break;
      }
    }
  }
  if (done->status != Status::Ok) co_return err(refusal(*done));
  co_return std::move(*done);
}

}  // namespace qdx::mail::imap
