/*
 * Builds DNS questions, parses the answers and carries both over non-blocking sockets. Parsing
 * works on offsets into the whole message, because a compressed name may go on elsewhere in it;
 * read_name reports where the reader has to continue. The exchanges send each wait through
 * wait_for, which watches the socket together with the caller's wake descriptor and stops at the
 * earlier of step limit and overall bound. They return raw bytes: ID, question and truncation flag
 * are looked at only in parse_answer.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/unicode_text.h"

namespace qdx::net::dns {
namespace {

constexpr std::size_t kHeader = 12;
// Ends names whose pointers form a loop: the 33rd pointer fails.
constexpr int kMaxPointers = 32;
constexpr std::size_t kMaxLabels = 128;
constexpr std::size_t kUdpMax = 4096;

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// Checks nothing: the caller must know that at + 2 <= m.size(). read_u16 is the form with the
// check.
std::uint16_t u16_at(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

Result<std::uint16_t, WireError> read_u16(std::string_view m, std::size_t at) {
  if (at > m.size() || m.size() - at < 2) return err(WireError::too_short);
  return u16_at(m, at);
}

// Compares label by label and not as joined text, since a label may itself hold a dot: the one
// label "a.b" is not the two labels "a" and "b". DNS names ignore ASCII case, so an answer may
// spell the question differently.
bool same_labels(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!iequals_ascii(a[i], b[i])) return false;
  return true;
}

using Clock = std::chrono::steady_clock;

// The end of one step's wait, never past the bound of the whole.
Clock::time_point step_end(std::chrono::milliseconds step, const Waits& waits) {
  const Clock::time_point end = Clock::now() + step;
  return waits.until < end ? waits.until : end;
}

// Until fd shows `events`: 0, else `timeout` when `end` passes first,
// ECANCELED once the wake descriptor is readable, or the poll's errno.
int wait_for(int fd, short events, Clock::time_point end, const Waits& waits, int timeout) {
  for (;;) {
    // Rounded up, because rounding down would turn a last 0.4 ms into 0 and report the time-out
    // early. Computed anew on each turn, so that an EINTR does not lengthen the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return timeout;
    pollfd p[2] = {{fd, events, 0}, {waits.wake, POLLIN, 0}};
    const int r = ::poll(p, waits.wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    // Tested before the socket, so that giving up wins when both are ready.
    if (waits.wake >= 0 && p[1].revents) return ECANCELED;
    // Errors and hang-ups count as ready too; the caller's next socket call then yields the actual
    // error.
    if (r > 0) return 0;
  }
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// A receive on a socket without O_NONBLOCK's waits: each one may last
// `step`; a time-out reads as the EAGAIN a receive time-out gives.
Result<std::size_t, int> receive(int fd, char* into, std::size_t n, std::chrono::milliseconds step,
                                 const Waits& waits) {
  // Fixed once for the whole call, so a retry after EINTR or a false wake-up does not start the
  // step again.
  const Clock::time_point end = step_end(step, waits);
  for (;;) {
    const ssize_t r = ::recv(fd, into, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return err(errno);
    if (int e = wait_for(fd, POLLIN, end, waits, EAGAIN)) return err(e);
  }
}

// Returns 0 once n bytes are in, else an error number. The step limit holds for each receive, so a
// sender that trickles can take longer in all; the sum is bounded by waits.until alone. A close
// before the last byte gives ECONNRESET.
int read_exactly(int fd, char* into, std::size_t n, std::chrono::milliseconds step, const Waits& waits) {
  std::size_t got = 0;
  while (got < n) {
    auto r = receive(fd, into + got, n - got, step, waits);
    if (!r) return r.error();
    if (*r == 0) return ECONNRESET;
    got += *r;
  }
  return 0;
}

int send_whole(int fd, std::string_view bytes, std::chrono::milliseconds step, const Waits& waits) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; the SIGPIPE raised
    // otherwise ends the process by default.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      if (int e = wait_for(fd, POLLOUT, step_end(step, waits), waits, ETIMEDOUT)) return e;
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// For the one label "a" the message has 12 + 2 + 1 + 4 = 19 bytes: header, length and label, the
// zero that ends the name, type and class. The label length is not checked here: an empty label
// would read as the end of the name, and one of 64 bytes or more as another kind of label.
std::string build_query(std::uint16_t id, const std::vector<std::string>& labels, std::uint16_t type) {
  std::string q;
  q.reserve(kHeader + 256 + 4);
  put_u16(q, id);
  put_u16(q, 0x0100);  // RD only
  put_u16(q, 1);
  put_u16(q, 0);
  put_u16(q, 0);
  put_u16(q, 0);
  for (const std::string& l : labels) {
    q += static_cast<char>(l.size());
    q += l;
  }
  q += '\0';
  put_u16(q, type);
  put_u16(q, 1);  // IN
  return q;
}

// Collects labels until the zero byte, following pointers on the way. The first pointer fixes
// next, since what later ones lead to lies elsewhere. With "mail" at offset 30 and then a pointer
// to 12, the label takes bytes 30 to 34 and the pointer 35 and 36: next is 37, while reading goes
// on at 12.
Result<Name, WireError> read_name(std::string_view m, std::size_t offset) {
  Name out;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (offset >= m.size()) return err(WireError::too_short);
    auto b = static_cast<unsigned char>(m[offset]);
    if (b >= 192) {
      if (offset + 1 >= m.size()) return err(WireError::too_short);
      if (!jumped) out.next = offset + 2;
      jumped = true;
      if (++pointers > kMaxPointers) return err(WireError::bad_pointer);
      // The low 14 bits count from the start of the message: C0 0C gives 12, the first byte after
      // the header.
      std::size_t target = u16_at(m, offset) & 0x3FFF;
      if (target >= m.size()) return err(WireError::bad_pointer);
      offset = target;
      continue;
    }
    if (b == 0) {
      if (!jumped) out.next = offset + 1;
      for (std::size_t i = 0; i < out.labels.size(); ++i) {
        if (i) out.text += '.';
        out.text += utf8_lossy(out.labels[i]);
      }
      return out;
    }
    if (b >= 64) return err(WireError::bad_label);
    if (m.size() - offset - 1 < b) return err(WireError::too_short);
    out.labels.emplace_back(m.substr(offset + 1, b));
    offset += 1 + b;
    // Tested after the append, so a name passes with at most 127 labels.
    if (out.labels.size() >= kMaxLabels) return err(WireError::name_too_long);
  }
}

// Goes through the message in order, since a record's start is known only from the end of the one
// before; what follows the answer records is not read. One malformed record fails the whole
// answer, even after good ones. An answer with no record of the type succeeds with an empty list,
// and the caller judges by rcode and truncated.
Result<Answer, WireError> parse_answer(std::string_view m, std::uint16_t id, const std::vector<std::string>& labels,
                                       std::uint16_t type) {
  if (m.size() <= 11 || u16_at(m, 0) != id) return err(WireError::foreign);
  const std::uint16_t flags = u16_at(m, 2);
  if (!(flags & 0x8000)) return err(WireError::not_an_answer);
  Answer a;
  a.truncated = (flags & 0x0200) != 0;
  a.rcode = static_cast<std::uint8_t>(flags & 0x000F);
  const std::uint16_t qdcount = u16_at(m, 4);
  const std::uint16_t ancount = u16_at(m, 6);
  std::size_t at = kHeader;
  // Only the answer to our own question counts: a stray or forged datagram
  // that carries the right ID still has to name what we asked.
  if (qdcount == 0) {
    // 0 (success) and 3 (no such name) are statements about a name and need the question to show
    // which one. A refusal such as 5 makes no such statement and passes.
    if (a.rcode == 0 || a.rcode == 3) return err(WireError::foreign);
  } else if (qdcount != 1) {
    return err(WireError::foreign);
  } else {
    auto q = read_name(m, at);
    if (!q) return err(q.error());
    at = q->next;
    auto qtype = read_u16(m, at);
    auto qclass = read_u16(m, at + 2);
    if (!qtype || !qclass) return err(WireError::too_short);
    if (!same_labels(q->labels, labels) || *qtype != type || *qclass != 1) return err(WireError::foreign);
    at += 4;
  }
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto owner = read_name(m, at);
    if (!owner) return err(owner.error());
    at = owner->next;
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4, length 2. Hence the length at
    // + 8 and the data at + 10.
    if (at > m.size() || m.size() - at < 10) return err(WireError::too_short);
    const std::uint16_t rtype = u16_at(m, at);
    const std::uint16_t rdlength = u16_at(m, at + 8);
    const std::size_t rdata = at + 10;
    if (m.size() - rdata < rdlength) return err(WireError::too_short);
    const std::size_t end = rdata + rdlength;
    // Moved on before the type is tested, so that a skipped record, such as a CNAME ahead of the
    // MX, is passed by its length.
    at = end;
    if (rtype != type) continue;
    Record r;
    if (type == kTypeCname) {
      // Reads from the whole message and not from a slice of the data, because pointers count from
      // the message start.
      auto n = read_name(m, rdata);
      if (!n) return err(n.error());
      r.name = std::move(n->text);
    } else if (type == kTypeMx) {
      auto pref = read_u16(m, rdata);
      if (!pref) return err(pref.error());
      auto n = read_name(m, rdata + 2);
      if (!n) return err(n.error());
      r.priority = *pref;
      r.name = std::move(n->text);
    } else if (type == kTypeSrv) {
      auto prio = read_u16(m, rdata);
      if (!prio) return err(prio.error());
      auto weight = read_u16(m, rdata + 2);
      if (!weight) return err(weight.error());
      auto port = read_u16(m, rdata + 4);
      if (!port) return err(port.error());
      auto n = read_name(m, rdata + 6);
      if (!n) return err(n.error());
      r.priority = *prio;
      r.weight = *weight;
      r.port = *port;
      r.name = std::move(n->text);
    } else if (type == kTypeTxt) {
      std::string bytes;
      // The data is a row of strings, each after a length byte, joined without a separator: 2 "ab"
      // 1 "c" gives "abc". Decoding waits for the joined bytes, because a UTF-8 sequence may be
      // split between two strings.
      for (std::size_t p = rdata; p < end;) {
        std::size_t n = static_cast<unsigned char>(m[p]);
        if (end - p - 1 < n) return err(WireError::too_short);
        bytes.append(m.substr(p + 1, n));
        p += 1 + n;
      }
      r.name = utf8_lossy(bytes);
    }
    a.records.push_back(std::move(r));
  }
  return a;
}

std::vector<NameServer> name_servers(std::string_view text, std::uint16_t port) {
  std::vector<NameServer> out;
  std::size_t pos = 0;
  while (pos <= text.size() && out.size() < 3) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end after the last line, which is what ends the loop.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Takes the next word off the front of the line, empty when none is left. Indented keywords
    // therefore count, and words after the address are ignored.
    auto word = [&line]() {
      std::size_t b = line.find_first_not_of(" \t\v\f\r");
      if (b == std::string_view::npos) return std::string_view{};
      line.remove_prefix(b);
      std::size_t e = line.find_first_of(" \t\v\f\r");
      std::string_view w = line.substr(0, e);
      line.remove_prefix(w.size());
      return w;
    };
    if (word() != "nameserver") continue;
    std::string addr(word());
    if (addr.empty()) continue;
    NameServer s;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&s.address);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sa->sin_addr = v4;
      s.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&s.address);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      sa->sin6_addr = v6;
      s.length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = s.address.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&s.address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&s.address)->sin6_addr);
    ::inet_ntop(s.address.ss_family, raw, buf, sizeof buf);
    s.text = buf;
    out.push_back(std::move(s));
  }
  if (out.empty()) {
    // Goes one level deep only, as this literal gives one server.
    auto more = name_servers("nameserver 127.0.0.1", port);
    out = std::move(more);
  }
  return out;
}

Result<std::string, int> udp_exchange(const NameServer& server, std::string_view query,
                                      std::chrono::milliseconds receive_timeout, const Waits& waits) {
  const int family = server.address.ss_family;
  Fd s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return err(errno);
  // The wildcard address with port 0 lets the kernel choose the source port.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  socklen_t any_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), any_len) != 0) return err(errno);
  // A connected datagram socket receives only from this peer, and an unreachable port can come
  // back as ECONNREFUSED.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) return err(errno);
  for (;;) {
    ssize_t n = ::send(s.get(), query.data(), query.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      if (int e = wait_for(s.get(), POLLOUT, step_end(receive_timeout, waits), waits, EAGAIN)) return err(e);
      continue;
    }
    if (n < 0) return err(errno);
    if (static_cast<std::size_t>(n) != query.size()) return err(EMSGSIZE);
    break;
  }
  std::string answer(kUdpMax, '\0');
  auto n = receive(s.get(), answer.data(), answer.size(), receive_timeout, waits);
  if (!n) return err(n.error());
  answer.resize(*n);
  return answer;
}

Result<std::string, int> tcp_exchange(const NameServer& server, std::string_view query,
                                      std::chrono::milliseconds connect_timeout,
                                      std::chrono::milliseconds receive_timeout, const Waits& waits) {
  Fd s(::socket(server.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return err(errno);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) {
    if (errno != EINPROGRESS) return err(errno);
    // Writable means that connecting has ended, well or badly; SO_ERROR tells which.
    if (int e = wait_for(s.get(), POLLOUT, step_end(connect_timeout, waits), waits, ETIMEDOUT)) return err(e);
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) return err(errno);
    if (so != 0) return err(so);
  }
  std::string out;
  // Length and query leave in one buffer, high byte first: a query of 19 bytes starts with 00 13.
  // The prefix has 16 bits, so the query must not exceed 65535 bytes.
  put_u16(out, static_cast<std::uint16_t>(query.size()));
  out.append(query);
  if (int e = send_whole(s.get(), out, receive_timeout, waits)) return err(e);
  char len_bytes[2];
  if (int e = read_exactly(s.get(), len_bytes, 2, receive_timeout, waits)) return err(e);
  std::size_t length = u16_at(std::string_view(len_bytes, 2), 0);
  if (length == 0) return err(EPROTO);
  std::string answer(length, '\0');
  if (int e = read_exactly(s.get(), answer.data(), length, receive_timeout, waits)) return err(e);
  return answer;
}

}  // namespace qdx::net::dns
