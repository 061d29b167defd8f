// The Exchange relay and the DNS client against bare clients in the same
// run, inside a network and mount namespace of the benchmark's own (443
// and 53 are fixed ports):
//   - 50 requests through ews_http on one pooled connection against a bare
//     OpenSSL client sending the same bytes on one TLS connection;
//   - one 50 MiB response the same two ways, with the peak memory of the
//     relay's call above the level before it;
//   - 1,000 SRV queries through dns_query against bare UDP exchanges (a
//     socket per query, as the resolver makes one) with dnsmasq.
//
//   trust_bench [rounds]      (default 5; needs root and dnsmasq)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bench_support.h"
#include "commands/dispatch.h"
#include "net/dns.h"
#include "runtime/runtime.h"
#include "support/net_namespace.h"
#include "support/test_ca.h"
#include "trust/dns/commands.h"
#include "trust/dns/resolve.h"
#include "trust/ews/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include "trust/ews/commands.h"
#include "trust/ews/pool.h"

namespace {

using namespace qdx::bench;
namespace shell = qdx::shell;
namespace rt = qdx::rt;
// 52,428,800 bytes. The server's reply, the bare client's length check and the check of the
// relay's JSON all use it, so they change together; only the 50.0 in the printed ratio is written
// out by hand.
constexpr std::size_t kBig = 50u << 20;
const std::string kSmallBody = std::string(900, 'x');

// The key must carry its colon, as in "VmRSS:": what follows it goes straight to stol, which skips
// the blanks, reads the number and stops at the unit. Gives -1 when no line starts with the key.
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// A keep-alive HTTPS server on 127.0.0.1:443: "/big" answers 50 MiB, every
// other path a small EWS-sized body. A thread per connection.
class Server {
 public:
  // Binds and listens before it returns, so a client may connect at once, even before the accept
  // thread first runs. Port 443 must be free, which the private network namespace entered earlier
  // in main provides.
  Server() {
    const auto& ca = qdx::test::test_ca();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, ca.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      die("server certificate: " + ssl_errors());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) die("server: listen on 443");
    // Both replies are built whole before any thread starts and are not changed afterwards, so the
    // connection threads share them without a lock. The 50 MiB are also resident before main reads
    // its memory baseline, so they do not count towards the relay's peak.
    big_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBig) +
           "\r\n\r\n" + std::string(kBig, 'b');
    small_ = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
             std::to_string(kSmallBody.size()) + "\r\n\r\n" + kSmallBody;
    // The detached threads keep using this object and its context. main leaves through _Exit, so
    // the server is not destroyed under them; an ordinary return from main would do that.
    std::thread([this] { serve(); }).detach();
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The socket is captured by value because the loop's variable is gone by the time the thread
      // runs. The thread owns it, and closes it after a failed handshake too.
      std::thread([this, c] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) connection(ssl);
        SSL_free(ssl);
        ::close(c);
      }).detach();
    }
  }
  // Serves requests until the peer closes or an SSL call fails. `in` may hold part of a request or
  // more than one, so each turn first looks at what is already buffered and reads only when the
  // head or the body is incomplete.
  void connection(SSL* ssl) {
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      // The match must lie inside the head, so the same words in a body do not count. 16 is the
      // length of the name with its colon and blank. The search is case-sensitive, and without the
      // header the body is taken as empty.
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      while (in.size() < head_end + 4 + length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // A prefix test on nine characters, method included: anything that starts with "POST /big"
      // gets the large reply. The reference is to a member, so the erase below does not touch it.
      const std::string& reply = in.compare(0, 9, "POST /big") == 0 ? big_ : small_;
      // Removes exactly one request, that is head, blank line and body; bytes of a following
      // request stay for the next turn.
      in.erase(0, head_end + 4 + length);
      for (std::size_t sent = 0; sent < reply.size();) {
        // At most 1 MiB goes into one call, so the large reply with its head takes 51 calls.
        int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 20)));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::string big_, small_;
};

// Path, body and the content type and authorization headers must match ews_request below, or the
// two sides would no longer do the same work. The body is 15 + 400 + 16 = 431 bytes.
std::string request_bytes(const std::string& path) {
  const std::string body = "<soap:Envelope>" + std::string(400, 'r') + "</soap:Envelope>";
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\nUser-Agent: Quendarimox.app\r\nContent-Type: text/xml; charset=utf-8\r\n"
         "Authorization: NTLM TlRMTVNTUAADAAAA\r\n\r\n" + body;
}

// The floor: one TLS connection, the same bytes, the response read by its
// Content-Length into a string.
class BareHttp {
 public:
  // Connects and shakes hands right here, so constructing the object inside a timed span puts the
  // set-up into the figure.
  explicit BareHttp(SSL_CTX* ctx) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bare: connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // Sets the name the peer's certificate has to match when the context verifies peers; the 0
    // tells OpenSSL to take the length from the terminating NUL.
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_), "localhost", 0);
    if (SSL_connect(ssl_) != 1) die("bare: handshake: " + ssl_errors());
  }
  ~BareHttp() {
    // SSL_set_fd leaves the socket with its caller, so freeing the SSL object does not close it
    // and the descriptor needs its own close.
    SSL_free(ssl_);
    ::close(fd_);
  }
  // One request out and one response in, strictly in turn. Gives the body's length, which the
  // caller can hold against what it expected.
  std::size_t exchange(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      die("bare: write");
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    std::size_t at = buf_.find("Content-Length: ");
    std::size_t length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
    std::string body;
    // The room is taken once, so the large body is not copied again and again as the string grows.
    body.reserve(length);
    // Reading for the head usually brings in the start of the body as well; those bytes count
    // towards the length before anything more is read.
    body.append(buf_, head_end + 4, std::string::npos);
    buf_.clear();
    while (body.size() < length) {
      char chunk[65536];
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) die("bare: read");
      body.append(chunk, static_cast<std::size_t>(n));
    }
    // The last read may run past the body. The surplus becomes the start of the next response and
    // must be saved before resize cuts it off.
    buf_ = body.substr(length);
    body.resize(length);
    return body.size();
  }

 private:
  void fill() {
    char chunk[65536];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) die("bare: read");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Built on the first call and kept for the whole run. The rows of both modules go into one table,
// so call() reaches "ews_http" and "dns_query" the same way.
const qdx::CommandTable& table() {
  static const qdx::CommandTable t = [] {
    qdx::CommandTable t;
    for (const qdx::CommandRow& r : qdx::trust::ews::command_rows()) t.add(r.name, r.run, r.handler, r.spawn);
    for (const qdx::CommandRow& r : qdx::trust::dns::command_rows()) t.add(r.name, r.run, r.handler, r.spawn);
    return t;
  }();
  return t;
}

// Turns the dispatcher's callback into a blocking call: the calling thread waits on the future
// until a handler responds. The handler must respond exactly once; with no answer this waits for
// good, and a second set_value throws.
shell::Answer call(const std::string& name, qdx::Json args) {
  auto p = std::make_shared<std::promise<shell::Answer>>();
  auto f = p->get_future();
  shell::Invocation inv;
  inv.name = name;
  inv.payload = std::move(args);
  // A promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive for as long as the callback exists.
  inv.respond = [p](shell::Answer a) { p->set_value(std::move(a)); };
  table().dispatch(inv);
  return f.get();
}

qdx::Json ews_request(const std::string& path) {
  const std::string body = "<soap:Envelope>" + std::string(400, 'r') + "</soap:Envelope>";
  return {{"request",
           {{"url", "https://localhost" + path},
            {"method", "POST"},
            {"headers", {{"Content-Type", "text/xml; charset=utf-8"}, {"Authorization", "NTLM TlRMTVNTUAADAAAA"}}},
            {"body", body},
            {"connection", "bench@example.test:localhost"}}}};
}

// Call it after the private namespace has been entered: it binds a file over /etc/resolv.conf,
// which would otherwise hit the machine's own. It returns without waiting for dnsmasq to be ready;
// main polls for that before the DNS part.
pid_t start_dnsmasq(const std::string& dir) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // dnsmasq reads it. The srv-host line makes the single record the queries expect: target
  // mail.example.test, port 443, priority 0, weight 1.
  std::ofstream(dir + "/dnsmasq.conf") << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                          "no-poll\nuser=root\nlocal=/example.test/\n"
                                          "srv-host=_autodiscover._tcp.example.test,mail.example.test,443,0,1\n";
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
  if (auto why = qdx::test::bind_over(dir + "/resolv.conf", "/etc/resolv.conf"); !why.empty()) die(why);
  pid_t pid = ::fork();
  // -k keeps dnsmasq in the foreground, so this pid stays the server's own and main can signal it
  // and wait for it. Its output is discarded; if exec fails the child exits with 127, and the
  // queries later fail.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("dnsmasq", "dnsmasq", "-k", "-C", (dir + "/dnsmasq.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "trust_bench";
  // atoi gives 0 for text that is no number, and max lifts that to 1, so there is at least one
  // round and no median is taken of an empty list.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Comes before the sockets, the bind mount and the server's threads: a thread inherits the
  // namespaces of the one that starts it, so those started earlier could be left outside.
  if (auto why = qdx::test::enter_private_network(true); !why.empty()) die("namespace: " + why);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/qdx-trust-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temporary folder");
  const std::string dir = tmpl;
  // Forked before the server starts its thread.
  pid_t dnsmasq = start_dnsmasq(dir);
  qdx::test::test_ca();
  Server server;
  SslCtx ctx = bare_context();

  // 50 requests on one connection, set-up included on both sides.
  // The first request's share (connection and handshake) on its own too.
  std::vector<double> relay, bare, relay_first, bare_first;
  const std::string small_request = request_bytes("/EWS/Exchange.asmx");
  for (int r = 0; r < rounds; ++r) {
    qdx::trust::ews::ews_pool_forget("");
    auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      if (call("ews_http", ews_request("/EWS/Exchange.asmx")).kind != shell::Answer::Kind::Ok) die("ews_http failed");
      // Read from the same start as the whole round, so the first request is part of the total and
      // not on top of it.
      if (i == 0) relay_first.push_back(ms_since(t0));
    }
    relay.push_back(ms_since(t0));
    qdx::trust::ews::ews_pool_forget("");
    t0 = Clock::now();
    {
      // The inner block ends the connection before the clock is read, so the bare figure includes
      // tearing it down.
      BareHttp b(ctx.get());
      for (int i = 0; i < 50; ++i) {
        b.exchange(small_request);
        if (i == 0) bare_first.push_back(ms_since(t0));
      }
    }
    bare.push_back(ms_since(t0));
  }
  // The same without the dispatcher's thread hops: 50 exchanges awaited
  // one after another in one task, and the answer's JSON built each time.
  std::vector<double> inner;
  for (int r = 0; r < rounds; ++r) {
    qdx::trust::ews::ews_pool_forget("");
    // Parsed once and outside the clock, so this figure leaves out reading the request from JSON
    // as well as the thread hops.
    auto read = qdx::trust::ews::read_ews_request(ews_request("/EWS/Exchange.asmx")["request"]);
    if (!read) die("request: " + read.error());
    qdx::trust::ews::EwsRequest req = *read;
    auto t0 = Clock::now();
    // co_spawn gets the lambda itself, not the result of calling it, and so keeps the captured
    // request alive while the coroutine is suspended.
    auto done = asio::co_spawn(
        rt::next_executor(),
        [req]() -> asio::awaitable<bool> {
          for (int i = 0; i < 50; ++i) {
            auto got = co_await qdx::trust::ews::ews_exchange(req, qdx::trust::ews::EwsLimits::standard());
            if (!got) co_return false;
            // The text is thrown away; it is built so that its cost is in the time.
            std::string answer = qdx::trust::ews::ews_response_text(std::move(*got));
          }
          co_return true;
        },
        asio::use_future);
    if (!done.get()) die("ews_exchange failed");
    inner.push_back(ms_since(t0));
  }
  qdx::trust::ews::ews_pool_forget("");
  std::printf("50 requests, one connection: relay %.2f ms, bare %.2f ms (medians of %d): %.2fx\n", median(relay),
              median(bare), rounds, median(relay) / median(bare));
  std::printf("  the relay in one task, without the dispatcher's hops: %.2f ms: %.2fx\n", median(inner),
              median(inner) / median(bare));
  std::printf("  of which the first request (connection, handshake): relay %.2f ms, bare %.2f ms\n",
              median(relay_first), median(bare_first));

  // 50 MiB: time, and the relay call's peak memory over its level before.
  std::vector<double> relay_big, bare_big;
  const std::string big_request = request_bytes("/big");
  double peak_mib = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      BareHttp b(ctx.get());
      if (b.exchange(big_request) != kBig) die("bare: short body");
    }
    bare_big.push_back(ms_since(t0));
    // On Linux, writing 5 here resets the peak (VmHWM) to the present resident size. The temporary
    // stream closes at once, so the reset is done before the baseline is read; without it an
    // earlier round's peak would be counted.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kib("VmRSS:");
    qdx::trust::ews::ews_pool_forget("");
    t0 = Clock::now();
    shell::Answer a = call("ews_http", ews_request("/big"));
    relay_big.push_back(ms_since(t0));
    // The largest round counts, not the median. With 100,000 KiB before and a peak of 202,400 KiB,
    // this gives 100.0 MiB, printed as 2.00x the body.
    peak_mib = std::max(peak_mib, (status_kib("VmHWM:") - before) / 1024.0);
    // The answer is JSON text; its body of plain bytes stands as it came.
    const std::string_view text = a.text ? std::string_view(*a.text) : std::string_view();
    // The searched text is 8 characters long. When it is missing, npos + 8 wraps round to 7, which
    // is what the test for less than 8 catches.
    const std::size_t body_at = text.find("\"body\":\"") + 8;
    // The body has to be the last field: after it come just the closing quote and brace, hence +
    // 2. The size is tested before substr, which would throw on a start beyond the end.
    if (a.kind != shell::Answer::Kind::Ok || body_at < 8 || text.size() - body_at != kBig + 2 ||
        text.substr(body_at + kBig) != "\"}")
      die("ews_http: no 50 MiB body");
  }
  std::printf("50 MiB response: relay %.1f ms, bare %.1f ms: %.2fx; relay peak over its base %.1f MiB (%.2fx the body)\n",
              median(relay_big), median(bare_big), median(relay_big) / median(bare_big), peak_mib, peak_mib / 50.0);

  // 1,000 SRV queries per round, one after another, the kinds taken in turn
  // in blocks of 100 so that every kind sees the same load.
  const std::vector<std::string> labels = {"_autodiscover", "_tcp", "example", "test"};
  auto servers = qdx::net::dns::name_servers("nameserver 127.0.0.1");
  // Waits for dnsmasq to answer: up to 100 tries of at most 100 ms, with 50 ms between them, so
  // about 15 s at worst. If it never answers, the loop simply ends and the warm-up queries report
  // the failure.
  for (int i = 0; i < 100 && !qdx::net::dns::udp_exchange(servers[0], qdx::net::dns::build_query(1, labels, 33),
                                                          std::chrono::milliseconds(100));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto limits = qdx::trust::dns::DnsLimits::standard();
  auto through_dispatcher = [] {
    shell::Answer a = call("dns_query", {{"name", "_autodiscover._tcp.example.test"}, {"kind", "SRV"}});
    if (a.kind != shell::Answer::Kind::Ok || a.value.size() != 1) die("dns_query failed: " + a.value.dump());
  };
  // The id counts on through all blocks, because timed takes the lambda by reference; a copy would
  // start at 1 again each time. It is 16 bits wide and wraps to 0 after 65535.
  auto bare_udp = [&, id = std::uint16_t{0}]() mutable {
    std::string q = qdx::net::dns::build_query(++id, labels, 33);
    if (!qdx::net::dns::udp_exchange(servers[0], q, std::chrono::milliseconds(2000))) die("bare UDP failed");
  };
  auto resolver_alone = [&] {
    if (!qdx::trust::dns::resolve_dns("_autodiscover._tcp.example.test", "SRV", limits)) die("resolve_dns failed");
  };
  // What one hand-over to the blocking pool and back costs by itself: an
  // empty job, waited for as the bench's caller waits for an answer.
  auto pool_hop = [] {
    std::promise<void> done;
    auto f = done.get_future();
    // The job refers to a local promise, so the wait below must stay: returning earlier would
    // leave the job with a dangling reference.
    if (!rt::spawn_blocking([&done] { done.set_value(); })) die("blocking pool stopped");
    f.get();
  };
  std::vector<double> dns_relay, dns_bare, dns_inner, dns_hop, block_ratios;
  // Runs the call 100 times and keeps each time in microseconds. All samples go to `into` for the
  // overall medians, while the block's own median is returned for the ratio of neighbouring
  // blocks.
  auto timed = [](auto&& one, std::vector<double>& into) {
    std::vector<double> block;
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      one();
      block.push_back(ms_since(t0) * 1000);
    }
    into.insert(into.end(), block.begin(), block.end());
    return median(block);
  };
  for (int i = 0; i < 100; ++i) through_dispatcher();  // warm-up: the pool's thread, the caches
  // Ten blocks of 100 make the 1,000 queries of a round: 5 rounds give 50 blocks and 5,000 samples
  // of each kind.
  for (int b = 0; b < rounds * 10; ++b) {
    double relay_block = timed(through_dispatcher, dns_relay);
    double bare_block = timed(bare_udp, dns_bare);
    // The two blocks ran one right after the other, so a slow spell of the machine tends to hit
    // both and largely cancels out in the ratio.
    block_ratios.push_back(relay_block / bare_block);
    timed(resolver_alone, dns_inner);
    timed(pool_hop, dns_hop);
  }
  std::printf("SRV query: dns_query %.1f us, bare UDP %.1f us per query (medians of %d x 1000): %.2fx\n",
              median(dns_relay), median(dns_bare), rounds, median(dns_relay) / median(dns_bare));
  std::printf("  per block of 100: ratio of medians min %.2fx, median %.2fx, max %.2fx; p90 %.1f us against %.1f us\n",
              quantile(block_ratios, 0), median(block_ratios), quantile(block_ratios, 1), quantile(dns_relay, 0.9),
              quantile(dns_bare, 0.9));
  std::printf("  the resolver on the calling thread, without the dispatcher's hops: %.1f us: %.2fx\n",
              median(dns_inner), median(dns_inner) / median(dns_bare));
  std::printf("  an empty job on the blocking pool and back (the hand-over alone): %.1f us\n", median(dns_hop));
  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
  // _Exit runs no destructors: the folders go here.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove_all(qdx::test::test_ca().dir, ignored);
  // _Exit does not flush stdio either; with output going to a pipe or file, the printed results
  // would be lost without this.
  std::fflush(stdout);
  // Ends the process while the detached server threads are still running, without destroying the
  // objects they use.
  std::_Exit(0);
}
