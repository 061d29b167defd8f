// dns_query through the dispatcher in a network and mount namespace of
// this test's own: dnsmasq on 127.0.0.1:53 for real answers (SRV, MX, TXT,
// CNAME, a record set that forces TCP), scripted UDP and TCP peers on
// 127.0.0.2 and 127.0.0.3 for wrong IDs, wrong questions, silence and
// error codes, and /etc/resolv.conf replaced by a file of the test's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "commands/dispatch.h"
#include "net/dns.h"
#include "support/net_namespace.h"
#include "trust/dns/commands.h"
#include "trust/dns/resolve.h"

namespace {

using namespace std::chrono_literals;
using qdx::Json;
namespace shell = qdx::shell;

// What setup() and the dnsmasq environment leave for the tests. An empty failure means that every
// step so far worked; otherwise it holds the reason, which each Dns test prints before it gives
// up.
struct Isolation {
  std::string failure;
  std::string dir;
  std::string resolv;
  // -1 means that no child was started. TearDown signals only a positive value, because kill()
  // with -1 reaches every process the caller may signal.
  pid_t dnsmasq = -1;
};

// The stream is flushed and closed on return, so a query started afterwards reads the whole new
// text.
void write_file(const std::string& path, const std::string& text) {
  // In place: the bind mount shows this inode, a new file would not be seen.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Before any thread: namespaces, the resolver file, the time scale (the 2 s
// UDP wait becomes 0.5 s).
Isolation& setup() {
  // The function-local static runs the steps once and hands every caller the same object. A
  // failure noted later by DnsmasqEnvironment is therefore seen by the fixture too.
  static Isolation s = [] {
    Isolation s;
    s.failure = qdx::test::enter_private_network(true);
    // Nothing further is tried without the private namespace: the bind mount below would otherwise
    // act on the namespace the process was started in.
    if (!s.failure.empty()) return s;
    ::setenv("QDX_TIME_SCALE", "0.25", 1);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qdx-dns-test-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      s.failure = "no temporary folder";
      return s;
    }
    s.dir = tmpl;
    s.resolv = s.dir + "/resolv.conf";
    write_file(s.resolv, "nameserver 127.0.0.1\n");
    // An empty result keeps failure empty, so the last step's outcome is the outcome of the whole
    // setup.
    s.failure = qdx::test::bind_over(s.resolv, "/etc/resolv.conf");
    return s;
  }();
  return s;
}
// Initialised while the program loads, ahead of main(), which is what gets setup() in before
// googletest or the worker pool can start a thread. The comma drops the returned reference and
// leaves true.
const bool kEarly = (setup(), true);

void use_servers(const std::string& text) { write_file(setup().resolv, text); }

class DnsmasqEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. An earlier failure is left as it is; the fixture reports it,
  // so nothing is asserted here.
  void SetUp() override {
    Isolation& s = setup();
    if (!s.failure.empty()) return;
    const std::string conf = s.dir + "/dnsmasq.conf";
    // Three strings, because one character string inside a TXT record holds at most 255 bytes.
    // Together they are 600 bytes, which no longer fit a plain 512-byte UDP answer and so force
    // the repetition over TCP.
    std::string big_a(200, 'a'), big_b(200, 'b'), big_c(200, 'c');
    write_file(conf,
               "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\nno-negcache\n"
               "user=root\nlocal=/example.test/\nhost-record=mail.example.test,127.0.0.1\n"
               "cname=webmail.example.test,mail.example.test\n"
               "mx-host=example.test,mail.example.test,10\nmx-host=example.test,backup.example.test,20\n"
               "srv-host=_imaps._tcp.example.test,mail.example.test,31993,0,1\n"
               "srv-host=_autodiscover._tcp.example.test,mail.example.test,443,5,10\n"
               "txt-record=example.test,\"v=spf1 -all\"\n"
               "txt-record=big.example.test,\"" + big_a + "\",\"" + big_b + "\",\"" + big_c + "\"\n");
    s.dnsmasq = ::fork();
    // The child sends its output to a log that can be quoted if the start fails. With -k dnsmasq
    // stays in the foreground, so the pid from fork is the server's own and waitpid and kill reach
    // it. If exec fails, _exit leaves without running the exit handlers copied from the parent.
    if (s.dnsmasq == 0) {
      int log = ::open((s.dir + "/dnsmasq.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execlp("dnsmasq", "dnsmasq", "-k", "-C", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Answering once it can: poll with a real question.
    auto servers = qdx::net::dns::name_servers("nameserver 127.0.0.1");
    std::string q = qdx::net::dns::build_query(1, {"example", "test"}, qdx::net::dns::kTypeMx);
    // Up to 100 attempts with a 50 ms pause between them. The first answer of any kind ends the
    // wait, as it shows that the socket is bound and served.
    for (int i = 0; i < 100; ++i) {
      if (qdx::net::dns::udp_exchange(servers[0], q, 100ms)) return;
      int status = 0;
      // WNOHANG returns at once, and returns the pid only when the child has ended, for instance
      // with 127 because the program is not installed. Waiting longer would then be pointless.
      if (::waitpid(s.dnsmasq, &status, WNOHANG) == s.dnsmasq) break;
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream log(s.dir + "/dnsmasq.log");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    s.failure = "dnsmasq did not start (is dnsmasq-base installed?): " + text;
  }
  void TearDown() override {
    Isolation& s = setup();
    if (s.dnsmasq > 0) {
      ::kill(s.dnsmasq, SIGTERM);
      ::waitpid(s.dnsmasq, nullptr, 0);
    }
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be removed does not disturb the end of the run.
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
};
// Registered during static initialisation, since environments must be known before the tests are
// run. Googletest takes ownership of the object and deletes it.
const auto* const kDnsmasq = ::testing::AddGlobalTestEnvironment(new DnsmasqEnvironment);

// The value serves comparisons of content, the text those of the exact output, where the order of
// the keys counts as well.
struct Reply {
  bool ok = false;
  Json value;
  std::string text;  // as the web view receives it
};

// Sends one call through a real dispatcher table and blocks until it is answered. The table is
// built on first use and shared; the promise is shared with the callback so that an answer after
// the 30 s limit still has somewhere to go.
Reply query(Json args) {
  static const qdx::CommandTable table = [] {
    qdx::CommandTable t;
    for (const qdx::CommandRow& r : qdx::trust::dns::command_rows()) t.add(r);
    return t;
  }();
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  shell::Invocation inv;
  inv.name = "dns_query";
  inv.payload = std::move(args);
  inv.respond = [answered](shell::Answer a) { answered->set_value(std::move(a)); };
  auto future = answered->get_future();
  EXPECT_TRUE(table.dispatch(inv));
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "dns_query did not answer";
    // An empty reply is not ok and holds a null value, so the caller's expectations fail as well
    // instead of hanging.
    return {};
  }
  shell::Answer a = future.get();
  // Taken before the return statement moves the value out of the answer.
  std::string text = a.json_text();
  return {a.kind == shell::Answer::Kind::Ok, std::move(a.value), std::move(text)};
}

Reply query(const std::string& name, const std::string& kind) { return query({{"name", name}, {"kind", kind}}); }

// Records of every kind carry all four keys, with 0 where the kind has no such number: a TXT
// record is rec("v=spf1 -all"), with priority, weight and port 0.
Json rec(const std::string& name, int priority = 0, int weight = 0, int port = 0) {
  return {{"name", name}, {"priority", priority}, {"weight", weight}, {"port", port}};
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against the
    // machine's own network.
    ASSERT_EQ(setup().failure, "") << "needs root for its namespaces, and dnsmasq";
    // Puts back the default, as the test before may have left other servers in the file.
    use_servers("nameserver 127.0.0.1\n");
  }
};

TEST_F(Dns, AnswersOfARealServer) {
  struct Case {
    const char* name;
    std::string qname, kind;
    Json records;
  };
  // dnsmasq's srv-host lists target, port, priority, weight, while rec() takes priority, weight,
  // port. The line ending in 443,5,10 is thus expected as rec("mail.example.test", 5, 10, 443).
  const Case cases[] = {
      {"SRV", "_imaps._tcp.example.test", "SRV", Json::array({rec("mail.example.test", 0, 1, 31993)})},
      {"SRV with weight", "_autodiscover._tcp.example.test", "SRV", Json::array({rec("mail.example.test", 5, 10, 443)})},
      {"MX in order", "example.test", "MX", Json::array({rec("mail.example.test", 10), rec("backup.example.test", 20)})},
      {"TXT", "example.test", "TXT", Json::array({rec("v=spf1 -all")})},
      {"CNAME", "webmail.example.test", "CNAME", Json::array({rec("mail.example.test")})},
      {"one trailing dot", "example.test.", "TXT", Json::array({rec("v=spf1 -all")})},
      {"a name error answers nothing", "nothere.example.test", "MX", Json::array()},
      {"no record of the kind", "mail.example.test", "SRV", Json::array()},
      // Over 512 bytes: TC over UDP, the whole set over TCP.
      {"a set that needs TCP", "big.example.test", "TXT",
       Json::array({rec(std::string(200, 'a') + std::string(200, 'b') + std::string(200, 'c'))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = query(c.qname, c.kind);
    ASSERT_TRUE(r.ok) << r.value.dump();
    // A server may send the records of a set in any order. If preference 20 comes first, the two
    // are swapped, so the comparison depends on the content alone.
    if (c.kind == "MX" && r.value.size() == 2 && r.value[0]["priority"] == 20) std::swap(r.value[0], r.value[1]);
    EXPECT_EQ(r.value, c.records);
  }
  // Comparing the text catches a changed key order, which a comparison of parsed values need not
  // notice.
  EXPECT_EQ(query("_autodiscover._tcp.example.test", "SRV").text,
            R"([{"name":"mail.example.test","priority":5,"weight":10,"port":443}])")
      << "keys in this order";
  EXPECT_EQ(query("nothere.example.test", "MX").text, "[]");
}

TEST_F(Dns, RefusedBeforeAnyPacket) {
  // No server at all: an answer other than the check's would name one.
  use_servers("nameserver 127.0.0.9\n");
  // 64 + 1 + 188 = 253 bytes, just within the total length that the 254-byte case exceeds. What is
  // left to refuse the name is the limit of 63 bytes for one label.
  std::string label64(64, 'a');
  std::string long_name = label64 + "." + std::string(188, 'b');
  ASSERT_EQ(long_name.size(), 253u);
  struct Case {
    const char* name;
    std::string qname, kind, text;
  };
  // The row with "a b" and "mx" is wrong in both arguments and fixes the order of the checks: the
  // name is judged first. The upper-case kinds are the only accepted spelling.
  const Case cases[] = {
      {"empty", "", "MX", "Ungültiger Name"},
      {"254 bytes", std::string(254, 'a'), "MX", "Ungültiger Name"},
      {"a space", "bad name.test", "MX", "Ungültiger Name"},
      {"a non-ASCII byte", "bücher.test", "MX", "Ungültiger Name"},
      {"the name before the kind", "a b", "mx", "Ungültiger Name"},
      {"a lower-case kind", "example.test", "mx", "Unbekannte Abfrage"},
      {"an unknown kind", "example.test", "A", "Unbekannte Abfrage"},
      {"two dots in a row", "a..test", "MX", "Ungültiger Name"},
      {"a leading dot", ".test", "MX", "Ungültiger Name"},
      {"only dots", "...", "MX", "Ungültiger Name"},
      {"253 bytes with a 64-byte label", long_name, "MX", "Ungültiger Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = query(c.qname, c.kind);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.text));
  }
  // A missing argument is answered too, with the argument reader's text and not one of the two
  // checks above.
  Reply missing = query(Json{{"name", "example.test"}});
  EXPECT_EQ(missing.value, Json("invalid args `kind` for command `dns_query`: command dns_query missing required key kind"));
}

TEST_F(Dns, AnsweredWhenTheBlockingPoolIsStopping) {
  // While the pool stops at the end of the program it takes no job: the
  // call is answered at once instead of being dropped unanswered.
  Reply during_stop;
  // The hook runs inside stop(), so this query is made while the pool refuses jobs, and query()
  // blocks until it is answered. Capturing by reference works because stop() has run the hook
  // before it returns.
  qdx::shared_workers().add_stop_hook([&] { during_stop = query("example.test", "TXT"); });
  qdx::shared_workers().stop();
  EXPECT_FALSE(during_stop.ok);
  EXPECT_EQ(during_stop.value, Json("DNS-Abfrage abgebrochen (das Programm wird beendet)"));
  // Reopened, as between tests, the pool takes jobs again.
  qdx::shared_workers().reopen();
  Reply after = query("example.test", "TXT");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value, Json::array({rec("v=spf1 -all")}));
}

// A nameserver on 127.0.0.N:53 that answers each UDP question (and each TCP
// one, when given) with what its script makes of the query; nothing for
// an empty optional. With `drip`, a TCP answer goes out one byte at a time
// with that pause before each.
class Peer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& query)>;
  // The sockets are bound on the calling thread. Once the constructor returns, a datagram sent to
  // the address waits in the socket's queue even if the peer's thread has not yet reached poll().
  Peer(const std::string& address, Script udp, Script tcp = nullptr, std::chrono::milliseconds drip = 0ms)
      : udp_script_(std::move(udp)), tcp_script_(std::move(tcp)), drip_(drip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Without a TCP script the port stays closed and a connection is refused, which is a case of
    // its own in the truncation test.
    if (tcp_script_) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Lets a later peer bind the same address and port while connections of an earlier one still
      // linger in TIME_WAIT.
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      ::listen(tcp_, 4);
    }
    // The pipe wakes the thread out of its unlimited poll() when the peer is destroyed.
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_read_ = p[0];
    stop_write_ = p[1];
    // Started last: run() reads the descriptors without a lock, so they must have their final
    // values by now.
    thread_ = std::thread([this] { run(); });
  }
  // The byte is never read, so the pipe stays readable and ends the main loop as well as a
  // dripping answer. The descriptors are closed after the join, because the thread might otherwise
  // poll a number already given to another file.
  ~Peer() {
    char c = 'x';
    (void)!::write(stop_write_, &c, 1);
    thread_.join();
    for (int fd : {udp_, tcp_, stop_read_, stop_write_})
      if (fd >= 0) ::close(fd);
  }
  // Returns a copy made under the lock, since the peer's thread may append at the same moment.
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Counts accepted connections, whether or not a complete question followed.
  int tcp_queries() const { return tcp_count_; }

 private:
  // Serves one event after another on a single thread. While a TCP answer is dripping out, UDP
  // questions wait in their socket.
  void run() {
    for (;;) {
      pollfd fds[3] = {{stop_read_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // A negative result, such as an interruption by a signal, is simply tried again. The TCP
      // entry is left out of the count when there is no such socket.
      if (::poll(fds, tcp_ >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        char buf[4096];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          std::string q(buf, static_cast<std::size_t>(n));
          {
            // Stored before the reply goes out, so a test that has its answer also finds the
            // question in queries().
            std::lock_guard lock(mu_);
            queries_.push_back(q);
          }
          if (auto reply = udp_script_(q))
            ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (tcp_ >= 0 && fds[2].revents) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++tcp_count_;
        unsigned char len_bytes[2];
        // DNS over TCP puts a two-byte length, high byte first, before each message. MSG_WAITALL
        // collects the full amount even if it arrives in pieces; a short read means the asker has
        // gone, and nothing is answered.
        if (::recv(c, len_bytes, 2, MSG_WAITALL) == 2) {
          std::string q(static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1]), '\0');
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size()))
            if (auto reply = tcp_script_(q)) {
              // The same framing for the answer: 300 bytes are announced as 0x01 0x2C.
              std::string framed = {static_cast<char>(reply->size() >> 8), static_cast<char>(reply->size() & 0xFF)};
              framed += *reply;
              if (drip_ == 0ms)
                (void)!::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
              else
                for (char byte : framed) {
                  // The poll on the stop pipe doubles as the pause. It returns 0 when the time has
                  // passed and something else when the peer is being destroyed, so the destructor
                  // need not wait for the rest of the answer.
                  pollfd stop{stop_read_, POLLIN, 0};
                  if (::poll(&stop, 1, static_cast<int>(drip_.count())) != 0) break;
                  if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
                }
            }
        }
        ::close(c);
      }
    }
  }

  Script udp_script_, tcp_script_;
  std::chrono::milliseconds drip_;
  int udp_ = -1, tcp_ = -1, stop_read_ = -1, stop_write_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::atomic<int> tcp_count_{0};
};

// Network byte order, high byte first: 993 becomes 0x03 0xE1.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The query turned into an answer: flags, records appended after it.
std::string answer(const std::string& q, unsigned flags, const std::vector<std::string>& records = {}) {
  // Copying the query carries over its ID and question. Bytes 2 and 3 are the flags, bytes 6 and 7
  // the number of answer records. The flags used here are 0x8180 for a normal response, 0x8380 for
  // one marked as truncated, and 0x8182 and its like with the error code in the lowest four bits.
  std::string m = q;
  m[2] = static_cast<char>(flags >> 8);
  m[3] = static_cast<char>(flags & 0xFF);
  m.replace(6, 2, u16(static_cast<unsigned>(records.size())));
  for (const auto& r : records) m += r;
  return m;
}

// 0xC00C is a compression pointer to offset 12, where the question's name starts right after the
// header. Type 33 is SRV, class 1 is IN, and the TTL is 60. That last literal needs its explicit
// length because it starts with zero bytes.
std::string srv(unsigned prio, unsigned weight, unsigned port, const std::string& target_labels) {
  std::string rdata = u16(prio) + u16(weight) + u16(port) + target_labels;
  return "\xC0\x0C" + u16(33) + u16(1) + std::string("\0\0\0\x3C", 4) + u16(static_cast<unsigned>(rdata.size())) +
         rdata;
}

// Length-prefixed labels with the empty root label at the end: 5 + 8 + 5 + 1 = 19 bytes, given
// explicitly because of the zero byte. The literal is split after \x07, since the "e" of "example"
// would be read as a further hex digit.
const std::string kTarget = std::string("\x04mail\x07" "example\x04test\0", 19);
const Json kSrv = Json::array({rec("mail.example.test", 1, 2, 993)});

TEST_F(Dns, WrongIdOrQuestionGoesOnToTheNextServer) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> first;
    bool accepted;  // the first server's answer counts
  };
  // Each row spoils one spot. Byte 1 belongs to the ID. Byte 14 is the "i" of "_imaps", after the
  // 12-byte header, a length byte and the underscore: ^1 makes it "h", ^0x20 makes it "I", the
  // same name in DNS. The third byte from the end is the low byte of the type, turned from 33 to
  // 15. The unwanted answers carry 9, 9, 9, so taking one would show in the result.
  const Case cases[] = {
      {"another ID", [](const std::string& q) { std::string a = answer(q, 0x8180, {srv(9, 9, 9, kTarget)}); a[1] ^= 1; return a; },
       false},
      {"another name asked", [](const std::string& q) { std::string a = answer(q, 0x8180, {srv(9, 9, 9, kTarget)}); a[14] ^= 1; return a; },
       false},
      {"another type asked", [](const std::string& q) { std::string a = answer(q, 0x8180, {srv(9, 9, 9, kTarget)}); a[q.size() - 3] = 15; return a; },
       false},
      {"no question, no error", [](const std::string& q) { std::string a = answer(q.substr(0, 12), 0x8180); a[5] = 0; return a; },
       false},
      {"the question in other letters", [](const std::string& q) { std::string a = answer(q, 0x8180, {srv(1, 2, 993, kTarget)}); a[14] ^= 0x20; return a; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first("127.0.0.2", [&c](const std::string& q) { return std::optional<std::string>(c.first(q)); });
    Peer second("127.0.0.3", [](const std::string& q) { return std::optional<std::string>(answer(q, 0x8180, {srv(1, 2, 993, kTarget)})); });
    use_servers("nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
    Reply r = query("_imaps._tcp.example.test", "SRV");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, kSrv);
    // Checked before the second query below, which sends this peer another datagram.
    ASSERT_EQ(first.queries().size(), 1u) << "no second datagram awaited on the same socket";
    EXPECT_EQ(second.queries().size(), c.accepted ? 0u : 1u);
    if (!c.accepted) {
      // The first two bytes of a query are its ID.
      EXPECT_NE(first.queries()[0].substr(0, 2), second.queries()[0].substr(0, 2)) << "a new ID";
    }
    // From the last server the same answer is the call's text.
    use_servers("nameserver 127.0.0.2\n");
    Reply alone = query("_imaps._tcp.example.test", "SRV");
    if (c.accepted)
      EXPECT_EQ(alone.value, kSrv);
    else
      EXPECT_EQ(alone.value, Json("Fremde oder kaputte Antwort"));
  }
}

TEST_F(Dns, ErrorCodesAndSilence) {
  Peer failing("127.0.0.2", [](const std::string& q) { return std::optional<std::string>(answer(q, 0x8182)); });
  // Refusing servers often drop the question; the code still counts.
  Peer bare("127.0.0.3", [](const std::string& q) {
    std::string a = answer(q.substr(0, 12), 0x8185);
    a[5] = 0;
    return std::optional<std::string>(a);
  });
  Peer silent("127.0.0.4", [](const std::string&) { return std::optional<std::string>(); });
  Peer name_error("127.0.0.5", [](const std::string& q) { return std::optional<std::string>(answer(q, 0x8183)); });

  use_servers("nameserver 127.0.0.2\n");
  EXPECT_EQ(query("example.test", "MX").value, Json("Nameserver 127.0.0.2: Fehler 2"));
  use_servers("nameserver 127.0.0.3\n");
  EXPECT_EQ(query("example.test", "MX").value, Json("Nameserver 127.0.0.3: Fehler 5"));
  // The name error stands first, so the failing server behind it must not be asked; the count at
  // the end of the test confirms that.
  use_servers("nameserver 127.0.0.5\nnameserver 127.0.0.2\n");
  Reply empty = query("example.test", "MX");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array()) << "a name error ends the call";
  // The last server's text, whatever came before.
  use_servers("nameserver 127.0.0.2\nnameserver 127.0.0.4\n");
  Reply r = query("example.test", "MX");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("Nameserver 127.0.0.4: ")) << r.value.dump();
  // The silent server must be reported with a reason of its own, not with the code its predecessor
  // gave.
  EXPECT_NE(r.value, Json("Nameserver 127.0.0.4: Fehler 2"));
  use_servers("nameserver 127.0.0.4\nnameserver 127.0.0.2\n");
  EXPECT_EQ(query("example.test", "MX").value, Json("Nameserver 127.0.0.2: Fehler 2"));
  // One question each from the first, fourth and fifth query. The third ended at the name error
  // and never reached this server.
  EXPECT_EQ(failing.queries().size(), 3u);
}

TEST_F(Dns, TruncatedAnswersAndTheirRepetition) {
  auto truncated = [](const std::string& q) { return std::optional<std::string>(answer(q, 0x8380, {srv(1, 2, 993, kTarget)})); };
  {
    // Nothing listens for TCP on 127.0.0.2: the truncated records stand.
    Peer peer("127.0.0.2", truncated);
    use_servers("nameserver 127.0.0.2\n");
    Reply r = query("_imaps._tcp.example.test", "SRV");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, kSrv);
  }
  {
    Peer peer("127.0.0.2", truncated, [](const std::string& q) {
      // Two records against one in the truncated answer, so the size alone tells which of them was
      // used.
      return std::optional<std::string>(answer(q, 0x8180, {srv(1, 2, 993, kTarget), srv(3, 4, 995, kTarget)}));
    });
    use_servers("nameserver 127.0.0.2\n");
    Reply r = query("_imaps._tcp.example.test", "SRV");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.size(), 2u) << "the TCP answer replaces the truncated one";
    EXPECT_EQ(peer.tcp_queries(), 1);
  }
  {
    // A TCP answer to another question is not taken.
    Peer peer("127.0.0.2", truncated, [](const std::string& q) {
      // The rejected answer carries 3, 4, 995 and the truncated one 1, 2, 993, so the comparison
      // shows that the call fell back to the latter.
      std::string a = answer(q, 0x8180, {srv(3, 4, 995, kTarget)});
      a[14] ^= 1;
      return std::optional<std::string>(a);
    });
    use_servers("nameserver 127.0.0.2\n");
    Reply r = query("_imaps._tcp.example.test", "SRV");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, kSrv);
  }
}

// An answer that trickles in at a pace each single read accepts would take
// about 35 s here.
const auto kTrickle = 300ms;
// The length behind the trickle: 12 bytes of header, 30 of question and two records of 37 make
// 116, with the TCP length 118. At 300 ms a byte that is 35.4 s, longer than query() itself waits.
std::optional<std::string> two_records(const std::string& q) {
  return answer(q, 0x8180, {srv(1, 2, 993, kTarget), srv(3, 4, 995, kTarget)});
}
std::optional<std::string> truncated_one(const std::string& q) { return answer(q, 0x8380, {srv(1, 2, 993, kTarget)}); }

TEST_F(Dns, ATrickledRepetitionIsBoundAsAWhole) {
  Peer peer("127.0.0.2", truncated_one, two_records, kTrickle);
  use_servers("nameserver 127.0.0.2\n");
  Reply r = query("_imaps._tcp.example.test", "SRV");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, kSrv) << "the truncated answer stands";
  EXPECT_EQ(peer.tcp_queries(), 1);
}

TEST_F(Dns, TheEndOfTheProgramEndsAWaitingQuery) {
  struct Case {
    const char* name;
    std::string servers;
    std::function<bool(Peer&)> waiting;  // the query is in the wait the case is about
  };
  auto silent = [](const std::string&) { return std::optional<std::string>(); };
  Peer quiet_one("127.0.0.3", silent), quiet_two("127.0.0.4", silent), quiet_three("127.0.0.5", silent);
  Peer trickling("127.0.0.2", truncated_one, two_records, kTrickle);
  // Each condition holds once the query has reached the wait in question: the first silent server
  // has its datagram, or the TCP connection has been accepted.
  const Case cases[] = {
      {"three silent servers", "nameserver 127.0.0.3\nnameserver 127.0.0.4\nnameserver 127.0.0.5\n",
       [&](Peer&) { return quiet_one.queries().size() == 1; }},
      {"a trickling TCP answer", "nameserver 127.0.0.2\n", [&](Peer&) { return trickling.tcp_queries() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qdx::shared_workers().reopen();  // the case before stopped it
    use_servers(c.servers);
    // The explicit policy matters: a deferred task would not start before get(), and the condition
    // below would never come true.
    auto pending = std::async(std::launch::async, [] { return query("_imaps._tcp.example.test", "SRV"); });
    // Polls for at most about a second, then the assertion decides.
    for (int i = 0; i < 200 && !c.waiting(trickling); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.waiting(trickling));
    // Unlike in the test of the stopping pool, the job is already running here and has to be woken
    // out of its wait.
    qdx::shared_workers().stop();
    Reply r = pending.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("DNS-Abfrage abgebrochen (das Programm wird beendet)"));
  }
}

TEST_F(Dns, ResolverFileWithoutServersMeansLocalhost) {
  auto r = qdx::trust::dns::resolve_dns("example.test", "TXT", qdx::trust::dns::DnsLimits::standard(), "/nonexistent/resolv.conf");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "v=spf1 -all");
  use_servers("# nothing here\nsearch example.test\nnameserver fe80::1%lo\n");
  EXPECT_TRUE(query("example.test", "TXT").ok);
}

}  // namespace
