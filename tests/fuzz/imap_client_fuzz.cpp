// Fuzzes the IMAP client itself: its operations (commands, a body sink,
// APPEND with synchronising and LITERAL+ literals, AUTHENTICATE, IDLE
// start/wait/done, STARTTLS and the hand-back, giving an operation up)
// against server bytes taken from the input, over a socketpair on a
// one-thread loop. No network, no clock: deadlines are far away, and an
// operation is given up by cancelling it.
//
// The input is a script, one step per line:
//   >bytes     the server writes the bytes, the line end included
//   g          read_response (only as the first operation of a client)
//   n c s h    NOOP, CAPABILITY, SELECT, UID SEARCH
//   f[D][!]    UID FETCH of BODY.PEEK[]; with a digit D, into a body sink for
//              literals of at least D+1 bytes; "!" makes the sink fail
//   l x x1     LOGIN, AUTHENTICATE XOAUTH2 (x1: initial response inline)
//   a text     APPEND "text" with a synchronising literal; A: LITERAL+
//   i w d      IDLE start, wait, done
//   t          STARTTLS; on OK the next client runs on the socket handed back
//   k          give the running operation up (cancel it)
//   b          a command while another operation runs
//   o q        LOGOUT, close
// Anything else is skipped. An operation starts only when none runs.
//
// Checked beside ASan and UBSan:
// - every operation ends: a given-up one at once, all of them once the
//   server's end is closed;
// - a completed command carries its own tag, and its responses are exactly
//   those of its kind that a decoder of the same bytes finds between its
//   start (after the completions of commands given up before it) and its
//   completion; no unreadable response or unexpected continuation lay there;
// - a body sink gets each literal in order, whole or cut off only by its
//   own command's end, never after that end, and exactly the bytes the
//   decoder finds; the command says how many;
// - a synchronising literal never goes out before the server's "+";
// - a second operation is refused without touching the first;
// - an error says whether it ended the connection, and after the end every
//   operation fails saying so;
// - nothing the server sent after the STARTTLS OK is parsed by the plain
//   client, and dropping that client leaves the handed-back socket open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "mail/imap/client.h"
#include "fuzz_target.h"

namespace imap_client_target {

using namespace qdx::mail::imap;

namespace {

[[noreturn]] void fault(const char* what, int line) {
  std::fprintf(stderr, "imap_client_fuzz: invariant broken at line %d: %s\n", line, what);
  std::abort();
}
#define CLIENT_CHECK(cond)                    \
  do {                                 \
    if (!(cond)) fault(#cond, __LINE__); \
  } while (0)

constexpr auto kFar = std::chrono::seconds(600);

// QDX_FUZZ_TRACE=1 prints the steps of one input: what a crash file did.
const bool kTrace = std::getenv("QDX_FUZZ_TRACE") != nullptr;

// A rendering in which a body section's bytes count, not where they went.
std::string render(const Response& r) {
  const FetchData* f = r.get<FetchData>();
  if (!f) return describe(r);
  Response copy = r;
  for (BodySection& s : copy.get<FetchData>()->sections) {
    std::uint64_t n = s.data ? s.data->size() : s.sink_bytes;
    s.data = "<" + std::to_string(n) + ">";
    s.sink_bytes = 0;
  }
  return describe(copy);
}

// What a decoder of the same bytes finds, in order.
struct Seen {
  std::string text;
  bool error = false;
  bool continuation = false;
  std::optional<std::string> tag;
  std::optional<Response> response;
};

struct SinkLog {
  bool fail = false;
  bool over = false;  // the command ended
  std::uint64_t total = 0;
  std::uint64_t next = 0;  // where the next chunk of the current literal starts
  std::uint64_t size = 0;  // of the current literal
  std::string bytes;
};

struct Abandoned {
  std::string tag;
  std::size_t since = 0;
  CommandKind kind = CommandKind::Other;
};

struct Op {
  char kind = 0;
  bool done = false;
  bool cancelled = false;
  bool was_broken = false;   // the client was broken when the op started
  bool broken_after = false;  // ... and right when it ended
  bool has_result = false;
  CommandResult result;
  std::optional<Error> error;
  // A tagged command whose answers are checked against the decoder.
  bool checked = false;
  std::string tag;
  CommandKind command_kind = CommandKind::Other;
  std::size_t window = 0;  // index into `seen` where its answers may start
  std::vector<Abandoned> outstanding;  // given-up commands whose completion it waits behind
  // APPEND with a synchronising literal: what the client may write before "+".
  std::string sync_line;
  std::size_t out_start = 0;
  std::shared_ptr<SinkLog> sink;
  asio::cancellation_signal cancel;
};


class Driver {
 public:
  Driver() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    server_ = sv[1];
    ::fcntl(server_, F_SETFL, O_NONBLOCK);
    asio::ip::tcp::socket s(io_);
    // The stream only reads, writes and shuts down its socket: a local
    // stream socket serves as well as TCP.
    s.assign(asio::ip::tcp::v4(), sv[0]);
    start_client(Stream(std::move(s)));
  }
  ~Driver() {
    if (server_ >= 0) ::close(server_);
  }

  void run(std::string_view in) {
    std::size_t pos = 0;
    while (pos < in.size()) {
      char op = in[pos++];
      std::size_t end = in.find('\n', pos);
      if (end == std::string_view::npos) end = in.size();
      if (op == '>') {
        server_write(in.substr(pos, std::min(end + 1, in.size()) - pos));
      } else {
        step(op, in.substr(pos, end - pos));
      }
      pos = end + 1;
      settle();
    }
    // The server goes away: everything ends.
    ::close(server_);
    server_ = -1;
    settle();
    if (current_ && !current_->done) {
      io_.run_for(std::chrono::seconds(2));
      CLIENT_CHECK(current_->done);
    }
    finish_current();
  }

 private:
  void start_client(Stream s) {
    client_ = std::make_unique<Client>(std::move(s));
    oracle_ = ResponseDecoder();
    seen_.clear();
    abandoned_.clear();
    reader_started_ = false;
    any_op_ = false;
    uncertain_ = false;
    out_.clear();
  }

  void server_write(std::string_view bytes) {
    if (server_ < 0) return;
    // The socket buffer takes far more than an input holds.
    ssize_t n = ::send(server_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    oracle_.feed(bytes.substr(0, static_cast<std::size_t>(n)));
    while (!oracle_.broken()) {
      auto r = oracle_.next();
      if (!r) {
        Seen s;
        s.error = true;
        s.text = "ERROR " + r.error().message;
        seen_.push_back(std::move(s));
        continue;
      }
      if (!*r) break;
      Seen s;
      s.text = render(**r);
      s.continuation = (*r)->is_continuation();
      if ((*r)->is_tagged()) s.tag = (*r)->status()->tag;
      s.response = std::move(**r);
      if (kTrace) std::fprintf(stderr, "server: %s\n", s.text.c_str());
      seen_.push_back(std::move(s));
    }
  }

  // Runs the loop until nothing more happens, reading what the client
  // writes meanwhile.
  void settle() {
    for (int rounds = 0;; ++rounds) {
      CLIENT_CHECK(rounds < 1000);
      std::size_t handlers = 0;
      io_.restart();
      for (std::size_t n; (n = io_.poll()) > 0;) {
        handlers += n;
        CLIENT_CHECK(handlers < 1000000);
      }
      bool read = false;
      char buf[65536];
      for (;;) {
        if (server_ < 0) break;
        ssize_t n = ::recv(server_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out_.append(buf, static_cast<std::size_t>(n));
        read = true;
      }
      check_sync_literal();
      if (!read && handlers == 0) break;
    }
    finish_current();
  }

  void check_sync_literal() {
    if (!current_ || current_->done || current_->sync_line.empty()) return;
    for (std::size_t i = current_->window; i < seen_.size(); ++i)
      if (seen_[i].continuation) return;
    std::string_view sent(out_);
    sent.remove_prefix(current_->out_start);
    CLIENT_CHECK(current_->sync_line.compare(0, sent.size(), sent) == 0);
  }

  std::string predicted_tag() const {
    const std::string& last = client_->last_tag();
    unsigned long n = last.empty() ? 0 : std::strtoul(last.c_str() + 1, nullptr, 10);
    return "A" + std::to_string(n + 1);
  }

  // Given-up commands whose completion has not come by `upto`.
  std::vector<Abandoned> outstanding(std::size_t upto) const {
    std::vector<Abandoned> out;
    for (const Abandoned& a : abandoned_)
      if (completion(a.tag, a.since, upto) == std::string::npos) out.push_back(a);
    return out;
  }

  std::size_t completion(const std::string& tag, std::size_t from, std::size_t upto) const {
    for (std::size_t i = from; i < upto && i < seen_.size(); ++i)
      if (seen_[i].tag && *seen_[i].tag == tag) return i;
    return std::string::npos;
  }


  void step(char op, std::string_view arg) {
    if (op == 'k') {
      if (current_ && !current_->done) {
        current_->cancelled = true;
        current_->cancel.emit(asio::cancellation_type::terminal);
      }
      return;
    }
    if (op == 'b') {
      if (!current_ || current_->done) return;
      busy();
      return;
    }
    if (current_ && !current_->done) return;
    finish_current();
    if (kTrace) std::fprintf(stderr, "op %c%s\n", op, client_->broken() ? " (client broken)" : "");
    if (op == 'g' && any_op_) return;
    auto o = std::make_shared<Op>();
    o->kind = op;
    o->was_broken = client_->broken();
    Client& c = *client_;
    auto command = [&](CommandKind kind) {
      if (o->was_broken) return;
      o->checked = true;
      o->tag = predicted_tag();
      o->command_kind = kind;
      o->window = reader_started_ ? seen_.size() : 0;
      o->outstanding = outstanding(seen_.size());
    };
    // Handed to co_spawn as it is, so that its captures live as long as
    // the coroutine.
    std::function<asio::awaitable<void>()> body;
    switch (op) {
      case 'g':
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.read_response(kFar);
          o->broken_after = c.broken();
          if (!r) o->error = r.error();
        };
        break;
      case 'n':
        command(CommandKind::Noop);
        body = run_body(c, o, "NOOP");
        break;
      case 'c':
        command(CommandKind::Capability);
        body = run_body(c, o, "CAPABILITY");
        break;
      case 's':
        command(CommandKind::Select);
        body = run_body(c, o, select_command("INBOX"));
        break;
      case 'h':
        command(CommandKind::Search);
        body = run_body(c, o, "UID SEARCH ALL");
        break;
      case 'f': {
        command(CommandKind::Fetch);
        std::optional<BodySink> sink;
        if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9') {
          auto log = std::make_shared<SinkLog>();
          log->fail = arg.find('!') != std::string_view::npos;
          o->sink = log;
          sink = BodySink{[log](const SinkSection& s, std::uint64_t offset, std::string_view b) -> std::error_code {
                            CLIENT_CHECK(!log->over);
                            if (offset == 0) {
                              log->size = s.size;
                              log->next = 0;
                            }
                            CLIENT_CHECK(offset == log->next);
                            CLIENT_CHECK(offset + b.size() <= log->size);
                            CLIENT_CHECK(!b.empty());
                            log->next += b.size();
                            log->total += b.size();
                            log->bytes.append(b);
                            if (log->fail) return std::make_error_code(std::errc::no_space_on_device);
                            return {};
                          },
                          static_cast<std::uint64_t>(arg[0] - '0') + 1};
        }
        body = run_body(c, o, "UID FETCH 1:* (UID FLAGS BODY.PEEK[])", std::move(sink));
        break;
      }
      case 'l':
        command(CommandKind::Login);
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.login("user", "secret", kFar);
          keep(c, *o, std::move(r));
        };
        break;
      case 'x': {
        command(CommandKind::Authenticate);
        bool inline_ir = arg == "1";
        body = [&c, o, inline_ir]() -> asio::awaitable<void> {
          auto r = co_await c.authenticate_xoauth2("user", "token", inline_ir, kFar);
          keep(c, *o, std::move(r));
        };
        break;
      }
      case 'a':
      case 'A': {
        command(CommandKind::Append);
        std::string message(arg.substr(!arg.empty() && arg[0] == ' ' ? 1 : 0));
        LiteralMode mode = op == 'a' ? LiteralMode::Sync : LiteralMode::NonSync;
        if (op == 'a' && o->checked) {
          o->sync_line = o->tag + " APPEND \"INBOX\" {" + std::to_string(message.size()) + "}\r\n";
          o->out_start = out_.size();
        }
        body = [&c, o, message = std::move(message), mode]() -> asio::awaitable<void> {
          auto r = co_await c.append("INBOX", std::nullopt, std::nullopt, message, mode, kFar);
          keep(c, *o, std::move(r));
        };
        break;
      }
      case 'i':
        // The client forgets the commands given up before IDLE once IDLE
        // completes; when that is cannot be told from the bytes alone.
        if (!outstanding(seen_.size()).empty()) uncertain_ = true;
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.idle_start(kFar);
          o->broken_after = c.broken();
          if (!r) o->error = r.error();
          if (r) CLIENT_CHECK(c.idling());
        };
        break;
      case 'w':
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.idle_wait(kFar);
          o->broken_after = c.broken();
          if (!r) o->error = r.error();
        };
        break;
      case 'd':
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.idle_done(kFar);
          o->broken_after = c.broken();
          if (!r) o->error = r.error();
          if (r) CLIENT_CHECK(!c.idling());
        };
        break;
      case 't':
        command(CommandKind::StartTls);
        body = [this, &c, o]() -> asio::awaitable<void> {
          auto r = co_await c.starttls(kFar);
          o->broken_after = c.broken();
          if (!r) {
            o->error = r.error();
            co_return;
          }
          handed_back_ = std::move(*r);
        };
        break;
      case 'o':
        body = [&c, o]() -> asio::awaitable<void> {
          auto r = co_await c.logout(kFar);
          o->broken_after = c.broken();
          if (!r) o->error = r.error();
          CLIENT_CHECK(c.broken());
        };
        break;
      case 'q':
        client_->close();
        return;
      default:
        return;
    }
    if (!o->was_broken && op != 'w' && op != 'd') reader_started_ = true;
    any_op_ = true;
    current_ = o;
    asio::co_spawn(io_, std::move(body),
                   asio::bind_cancellation_slot(o->cancel.slot(), [o](std::exception_ptr e) {
                     if (e) std::abort();
                     o->done = true;
                     if (o->sink) o->sink->over = true;
                   }));
  }

  static std::function<asio::awaitable<void>()> run_body(Client& c, std::shared_ptr<Op> o, Command cmd,
                                                         std::optional<BodySink> sink = std::nullopt) {
    return [&c, o, cmd = std::move(cmd), sink = std::move(sink)]() mutable -> asio::awaitable<void> {
      if (sink) {
        auto r = co_await c.run(std::move(cmd), kFar, std::move(*sink));
        keep(c, *o, std::move(r));
      } else {
        auto r = co_await c.run(std::move(cmd), kFar);
        keep(c, *o, std::move(r));
      }
    };
  }

  static void keep(Client& c, Op& o, qdx::Result<CommandResult, Error> r) {
    o.broken_after = c.broken();
    if (r) {
      o.has_result = true;
      o.result = std::move(*r);
    } else {
      o.error = std::move(r.error());
    }
  }

  // A command while another operation runs: refused at once, with no tag
  // taken and nothing written.
  void busy() {
    auto refused = std::make_shared<std::optional<qdx::Result<CommandResult, Error>>>();
    std::string last = client_->last_tag();
    bool was_broken = client_->broken();
    Client& c = *client_;
    asio::co_spawn(
        io_, [&c, refused]() -> asio::awaitable<void> { refused->emplace(co_await c.run("NOOP", kFar)); },
        [](std::exception_ptr e) {
          if (e) std::abort();
        });
    io_.restart();
    for (int i = 0; i < 100 && !refused->has_value(); ++i) io_.poll_one();
    CLIENT_CHECK(refused->has_value());
    CLIENT_CHECK(!**refused);
    const Error& e = (**refused).error();
    CLIENT_CHECK(e.kind == ErrorKind::InvalidArgument || was_broken || client_->broken());
    CLIENT_CHECK(client_->last_tag() == last);
    CLIENT_CHECK(current_ && !current_->done);
  }

  // Checks an operation once it has ended.
  void finish_current() {
    if (!current_ || !current_->done) return;
    std::shared_ptr<Op> o = std::move(current_);
    current_.reset();
    if (kTrace)
      std::fprintf(stderr, "end %c: %s%s\n", o->kind, o->error ? o->error->message.c_str() : "ok",
                   o->broken_after ? " (client broken)" : "");
    if (o->error) {
      // An error says whether it ended the connection (LOGOUT closes in any case).
      if (o->kind != 'o') CLIENT_CHECK(o->error->breaks_connection() == o->broken_after);
      if (o->was_broken) CLIENT_CHECK(o->error->breaks_connection());
    }
    if (o->was_broken) CLIENT_CHECK(!o->has_result);
    if (!o->checked) return;
    bool issued = client_->last_tag() == o->tag;
    if (!issued) {
      CLIENT_CHECK(!o->has_result);
      return;
    }
    // A command that ended without its completion on a connection that
    // lives on was given up: its completion may still come, and what comes
    // before it is its own.
    if (o->error && !o->broken_after) abandoned_.push_back({o->tag, o->window, o->command_kind});
    if (o->sink && o->error && o->sink->fail && o->sink->total > 0) {
      // The sink's error ends the connection; the command reports it,
      // unless an unreadable response that came first had failed it.
      CLIENT_CHECK(o->broken_after);
      CLIENT_CHECK((o->error->kind == ErrorKind::Io && o->error->io == std::errc::no_space_on_device) ||
            o->error->kind == ErrorKind::Parse);
    }
    if (!o->has_result) {
      // The command reached its completion and failed on it: the given-up
      // commands before it are forgotten, as the client forgets them.
      if (completion(o->tag, o->window, seen_.size()) != std::string::npos) forget_outstanding(*o);
      if (o->kind == 't' && !o->error) handed_back(*o);
      return;
    }
    check_answers(*o);
    forget_outstanding(*o);
  }

  void forget_outstanding(const Op& o) {
    std::size_t c = completion(o.tag, o.window, seen_.size());
    bool unresolved = false;
    for (const Abandoned& a : o.outstanding)
      if (completion(a.tag, a.since, c) == std::string::npos) unresolved = true;
    if (unresolved) abandoned_.clear();
  }

  void check_answers(const Op& o) {
    const CommandResult& r = o.result;
    CLIENT_CHECK(r.done.tag == o.tag);
    std::size_t c = completion(o.tag, o.window, seen_.size());
    CLIENT_CHECK(c != std::string::npos);
    // An answer is held back while a command given up before, which may
    // have got it, still waits for its completion; one that carried more
    // than a notice fails the command when such a completion never came.
    bool unresolved = false;
    std::vector<std::size_t> done_at;
    for (const Abandoned& a : o.outstanding) {
      done_at.push_back(completion(a.tag, a.since, c));
      if (done_at.back() == std::string::npos) unresolved = true;
    }
    std::vector<const Seen*> expected;
    bool doubt = false;
    int continuations = 0;
    for (std::size_t i = o.window; i < c; ++i) {
      const Seen& s = seen_[i];
      // Either would have ended the command.
      CLIENT_CHECK(!s.error);
      if (s.continuation) ++continuations;
      if (!s.response || !belongs_to(o.command_kind, *s.response)) continue;
      bool held = false;
      for (std::size_t k = 0; k < o.outstanding.size(); ++k)
        if ((done_at[k] == std::string::npos || done_at[k] > i) && may_answer(o.outstanding[k].kind, *s.response))
          held = true;
      if (held && unresolved && !is_notice(*s.response)) doubt = true;
      if (uncertain_ || !held) expected.push_back(&s);
    }
    if (o.kind == 'a')
      CLIENT_CHECK(continuations <= 1);
    else if (o.kind != 'x')
      CLIENT_CHECK(continuations == 0);
    if (uncertain_) {
      // Which answers were held back is not known: they are in order, and
      // each is one of the window's.
      std::size_t k = 0;
      for (const Response& got : r.responses) {
        std::string text = render(got);
        while (k < expected.size() && expected[k]->text != text) ++k;
        CLIENT_CHECK(k < expected.size());
        ++k;
      }
      return;
    }
    CLIENT_CHECK(!doubt);
    CLIENT_CHECK(r.responses.size() == expected.size());
    std::uint64_t sunk = 0;
    std::string oracle_sunk;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Response& got = r.responses[i];
      CLIENT_CHECK(!got.is_tagged());
      CLIENT_CHECK(belongs_to(o.command_kind, got));
      CLIENT_CHECK(render(got) == expected[i]->text);
      const FetchData* f = got.get<FetchData>();
      if (!f) continue;
      const FetchData* want = expected[i]->response->get<FetchData>();
      for (std::size_t k = 0; k < f->sections.size(); ++k) {
        if (f->sections[k].data) continue;
        sunk += f->sections[k].sink_bytes;
        if (want->sections[k].data) oracle_sunk += *want->sections[k].data;
      }
    }
    CLIENT_CHECK(r.sunk_bytes == sunk);
    if (o.sink) {
      CLIENT_CHECK(o.sink->total == sunk);
      CLIENT_CHECK(o.sink->bytes == oracle_sunk);
    } else {
      CLIENT_CHECK(sunk == 0);
    }
  }

  // STARTTLS completed with OK: nothing after it was parsed by the plain
  // client; the next client runs on the socket handed back.
  void handed_back(const Op& o) {
    if (!handed_back_) return;
    std::size_t ok_at = completion(o.tag, o.window, seen_.size());
    CLIENT_CHECK(ok_at != std::string::npos);
    // The queue holds only what came before the OK, in order.
    std::size_t i = 0;
    for (const Response& q : client_->unsolicited()) {
      std::string text = render(q);
      while (i < ok_at && seen_[i].text != text) ++i;
      CLIENT_CHECK(i < ok_at);
      ++i;
    }
    CLIENT_CHECK(client_->broken());
    Stream::Socket socket = std::move(*handed_back_);
    handed_back_.reset();
    client_.reset();
    // What came after the OK would go into the TLS handshake: read it off.
    int fd = socket.native_handle();
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    // The plain client is gone; the socket it handed back is still open both ways.
    if (server_ >= 0) {
      CLIENT_CHECK(::send(server_, "?", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1);
      char probe = 0;
      CLIENT_CHECK(::recv(fd, &probe, 1, MSG_DONTWAIT) == 1 && probe == '?');
    }
    start_client(Stream(std::move(socket)));
  }

  asio::io_context io_{1};
  int server_ = -1;
  std::unique_ptr<Client> client_;
  ResponseDecoder oracle_;
  std::vector<Seen> seen_;
  std::vector<Abandoned> abandoned_;
  bool reader_started_ = false;
  bool any_op_ = false;
  bool uncertain_ = false;
  std::string out_;  // what the client wrote
  std::shared_ptr<Op> current_;
  std::optional<Stream::Socket> handed_back_;
};

}  // namespace

QDX_FUZZ_TARGET(imap_client) {
  Driver d;
  d.run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace imap_client_target
