// The DNS wire client on hand-made messages: the query bytes, the answer
// parser (question check, record kinds, bounds, compression pointers) and
// the nameserver lines of a resolver file.
#include "net/dns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qdx::net::dns;

// Names are passed as labels without dots. On the wire this one takes 14 bytes: 1+7, 1+4 and the
// closing zero.
const std::vector<std::string> kName = {"example", "test"};

// High byte first, as DNS sends numbers: 993 is 0x03E1 and gives 03 E1. The braces build the
// string from two characters, so a zero byte is kept.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string name_bytes(const std::vector<std::string>& labels) {
  std::string s;
  for (const auto& l : labels) s += static_cast<char>(l.size()) + l;
  // The zero is appended as a character; an empty literal in its place would add nothing and leave
  // the name without its end.
  return s + '\0';
}

// A message: header, question (unless qd is 0), then the raw records.
std::string message(unsigned id, unsigned flags, unsigned qd, unsigned an, const std::string& question,
                    const std::string& records) {
  // The counts are written as given, not derived from the contents, so a case can announce more
  // than it sends. The two zeros are the authority and additional counts; they complete the
  // 12-byte header, which puts the question name at offset 12.
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(0) + u16(0) + question + records;
}

std::string question(const std::vector<std::string>& labels = kName, unsigned type = kTypeMx, unsigned cls = 1) {
  return name_bytes(labels) + u16(type) + u16(cls);
}

// A record owned by the question name (a pointer to offset 12).
std::string record(unsigned type, const std::string& rdata) {
  // C0 0C has the two top bits set, which marks a pointer, and 12 in the other 14. The TTL needs
  // its explicit length 4, as the literal would otherwise end at its first zero; 0x3C is 60
  // seconds.
  return "\xC0\x0C" + u16(type) + u16(1) + std::string("\0\0\0\x3C", 4) + u16(static_cast<unsigned>(rdata.size())) +
         rdata;
}

TEST(DnsWire, QueryBytes) {
  std::string q = build_query(0xBEEF, kName, kTypeSrv);
  // The length byte is a literal of its own because the e of example is a hex digit and would be
  // read into the escape. Flags 0x0100 ask for recursion.
  EXPECT_EQ(q, u16(0xBEEF) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + std::string("\x07") + "example" +
                   std::string("\x04") + "test" + std::string("\0", 1) + u16(33) + u16(1));
}

TEST(DnsWire, AnswerChecks) {
  const std::string mx = record(kTypeMx, u16(10) + name_bytes({"mail", "example", "test"}));
  struct Case {
    const char* name;
    std::string msg;
    std::optional<WireError> error;
    std::size_t records = 0;
    unsigned rcode = 0;
  };
  // 0x8180 is an answer without error; the low four bits are the code, so 0x8183 is 3 and 0x8182
  // is 2. Each case is parsed for ID 7 and the MX of example.test. Eleven bytes are one short of a
  // header, and a question cut to 15 holds the 14-byte name and half a type. Without a question,
  // code 2 is accepted but 0 and 3 are not, since a result about a name needs the question to show
  // which name.
  const Case cases[] = {
      {"a good answer", message(7, 0x8180, 1, 1, question(), mx), std::nullopt, 1},
      {"eleven bytes", message(7, 0x8180, 1, 1, question(), mx).substr(0, 11), WireError::foreign},
      {"another ID", message(8, 0x8180, 1, 1, question(), mx), WireError::foreign},
      {"QR clear", message(7, 0x0100, 1, 1, question(), mx), WireError::not_an_answer},
      {"the question in other letter case", message(7, 0x8180, 1, 1, question({"EXAMPLE", "Test"}), mx), std::nullopt, 1},
      {"another name asked", message(7, 0x8180, 1, 1, question({"example", "org"}), mx), WireError::foreign},
      {"another type asked", message(7, 0x8180, 1, 1, question(kName, kTypeTxt), mx), WireError::foreign},
      {"another class asked", message(7, 0x8180, 1, 1, question(kName, kTypeMx, 3), mx), WireError::foreign},
      {"two questions", message(7, 0x8180, 2, 0, question() + question(), ""), WireError::foreign},
      {"no question with no error", message(7, 0x8180, 0, 0, "", ""), WireError::foreign},
      {"no question with a name error", message(7, 0x8183, 0, 0, "", ""), WireError::foreign},
      // Servers that refuse often drop the question; the code still counts.
      {"no question with a server failure", message(7, 0x8182, 0, 0, "", ""), std::nullopt, 0, 2},
      {"a name error answers nothing", message(7, 0x8183, 1, 0, question(), ""), std::nullopt, 0, 3},
      {"a question cut short", message(7, 0x8180, 1, 0, question().substr(0, 15), ""), WireError::too_short},
      {"a question without type and class", message(7, 0x8180, 1, 0, name_bytes(kName) + u16(15), ""),
       WireError::too_short},
      {"a record header cut short", message(7, 0x8180, 1, 1, question(), mx.substr(0, 8)), WireError::too_short},
      {"RDATA past the end", message(7, 0x8180, 1, 1, question(), mx.substr(0, mx.size() - 1)), WireError::too_short},
      {"more records announced than sent", message(7, 0x8180, 1, 2, question(), mx), WireError::too_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_answer(c.msg, 7, kName, kTypeMx);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << static_cast<int>(r.error());
      EXPECT_EQ(r->records.size(), c.records);
      EXPECT_EQ(r->rcode, c.rcode);
    }
  }
}

TEST(DnsWire, RecordKinds) {
  {
    // An MX answer that starts with a CNAME: only the MX records count.
    std::string recs = record(kTypeCname, name_bytes({"alias", "example", "test"})) +
                       record(kTypeMx, u16(10) + name_bytes({"mx1", "example", "test"})) +
                       record(kTypeMx, u16(20) + "\x03mx2\xC0\x0C");
    // The count of 3 includes the CNAME, which is skipped because MX was asked for. The last
    // exchange is the label mx2 and a pointer to offset 12, hence mx2.example.test.
    auto r = parse_answer(message(1, 0x8180, 1, 3, question(), recs), 1, kName, kTypeMx);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->records.size(), 2u);
    EXPECT_EQ(r->records[0].name, "mx1.example.test");
    EXPECT_EQ(r->records[0].priority, 10);
    EXPECT_EQ(r->records[1].name, "mx2.example.test");
    EXPECT_EQ(r->records[1].priority, 20);
    EXPECT_EQ(r->records[1].weight, 0);
    EXPECT_EQ(r->records[1].port, 0);
  }
  {
    // SRV data is priority, weight, port and target. The second target is a lone zero byte, the
    // root, and comes back as an empty name instead of an error.
    std::string recs = record(kTypeSrv, u16(1) + u16(5) + u16(993) + name_bytes({"imap", "example", "test"})) +
                       record(kTypeSrv, u16(0) + u16(0) + u16(0) + std::string("\0", 1));
    auto r = parse_answer(message(1, 0x8180, 1, 2, question(kName, kTypeSrv), recs), 1, kName, kTypeSrv);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->records.size(), 2u);
    EXPECT_EQ(r->records[0].name, "imap.example.test");
    EXPECT_EQ(r->records[0].priority, 1);
    EXPECT_EQ(r->records[0].weight, 5);
    EXPECT_EQ(r->records[0].port, 993);
    EXPECT_EQ(r->records[1].name, "") << "the root name";
  }
  {
    // TXT data is a run of strings, each behind its length byte: 5 for v=spf, 4 for the rest.
    // Empty data still yields a record. \xff and a are split because a is a hex digit.
    std::string recs = record(kTypeTxt, "\x05v=spf\x04 -al") + record(kTypeTxt, "") + record(kTypeTxt, "\x02\xff" "a");
    // 0x8380 is 0x8180 plus the truncation bit 0x0200; the records that did arrive are still
    // returned.
    auto r = parse_answer(message(1, 0x8380, 1, 3, question(kName, kTypeTxt), recs), 1, kName, kTypeTxt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->truncated);
    ASSERT_EQ(r->records.size(), 3u);
    EXPECT_EQ(r->records[0].name, "v=spf -al") << "strings joined with nothing between";
    EXPECT_EQ(r->records[1].name, "");
    EXPECT_EQ(r->records[2].name, "\xEF\xBF\xBD" "a") << "invalid UTF-8 replaced";
    auto bad = parse_answer(message(1, 0x8180, 1, 1, question(kName, kTypeTxt), record(kTypeTxt, "\x05" "abc")), 1,
                            kName, kTypeTxt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), WireError::too_short);
  }
  {
    std::string recs = record(kTypeCname, "\x03www\xC0\x0C");
    auto r = parse_answer(message(1, 0x8180, 1, 1, question(kName, kTypeCname), recs), 1, kName, kTypeCname);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(r->records[0].name, "www.example.test");
  }
}

// A message whose name at the end is reached through `n` chained pointers.
std::string pointer_chain(int n) {
  // Twelve zero bytes stand for the header. The name takes 12 to 16, the first pointer sits at 17
  // and leads to 12, the second at 19 leads to 17, and so on; the tests start reading at the last
  // one.
  std::string m(12, '\0');
  m += name_bytes({"end"});  // at 12
  std::size_t target = 12;
  for (int i = 0; i < n; ++i) {
    std::size_t at = m.size();
    m += static_cast<char>(0xC0 | (target >> 8));
    m += static_cast<char>(target & 0xFF);
    target = at;
  }
  return m;
}

TEST(DnsWire, Names) {
  {
    std::string m = pointer_chain(32);
    auto r = read_name(m, m.size() - 2);
    ASSERT_TRUE(r) << "32 chained pointers are followed";
    EXPECT_EQ(r->text, "end");
    // Reading goes on behind the two bytes of the starting pointer, not behind the place it led
    // to.
    EXPECT_EQ(r->next, m.size());
  }
  {
    std::string m = pointer_chain(33);
    auto r = read_name(m, m.size() - 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WireError::bad_pointer);
  }
  struct Case {
    const char* name;
    std::string msg;
    std::size_t at;
    std::optional<WireError> error;
  };
  // 0x41 has top bits 01, neither a plain length nor a pointer; C0 FF leads to 255, beyond the 14
  // bytes present.
  const Case cases[] = {
      {"a pointer to itself", std::string(12, '\0') + "\xC0\x0C", 12, WireError::bad_pointer},
      {"a pointer past the end", std::string(12, '\0') + "\xC0\xFF", 12, WireError::bad_pointer},
      {"a pointer cut in half", std::string(12, '\0') + "\xC0", 12, WireError::too_short},
      {"a reserved label type", std::string(12, '\0') + "\x41" "abc", 12, WireError::bad_label},
      {"a label past the end", std::string(12, '\0') + "\x05" "ab", 12, WireError::too_short},
      {"no end of the name", std::string(12, '\0') + "\x02" "ab", 12, WireError::too_short},
      {"an offset past the end", std::string(12, '\0'), 20, WireError::too_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_name(c.msg, c.at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  // Each label takes two bytes: 127 of them and the final zero make 255, the longest name DNS
  // allows, while 128 make 257.
  std::string labels127, labels128;
  for (int i = 0; i < 127; ++i) labels127 += "\x01x";
  labels128 = labels127 + "\x01x";
  EXPECT_TRUE(read_name(labels127 + '\0', 0));
  auto long_name = read_name(labels128 + '\0', 0);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), WireError::name_too_long);
}

TEST(DnsWire, ResolverFileLines) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> servers;
  };
  // With no usable address left, the list falls back to 127.0.0.1. The keyword must be in lower
  // case, so Nameserver does not count, and a host name, a port, brackets or a zone suffix
  // disqualify the entry.
  const Case cases[] = {
      {"zone suffix, comment and a commented line",
       "nameserver fe80::1%eth0\n# nameserver 10.0.0.9\nnameserver 192.0.2.1 # office\r\n", {"192.0.2.1"}},
      {"only the first three", "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver ::1\nnameserver 10.0.0.4\n",
       {"10.0.0.1", "10.0.0.2", "::1"}},
      {"IPv6 compressed when written", "nameserver 2001:db8:0:0:0:0:0:1\n", {"2001:db8::1"}},
      {"no address at all", "search example.test\nnameserver\nnameserver dns.example\nNameserver 10.0.0.1\n",
       {"127.0.0.1"}},
      {"brackets and ports are no address", "nameserver [::1]\nnameserver 10.0.0.1:53\nnameserver 1.2.3\n",
       {"127.0.0.1"}},
      {"an empty file", "", {"127.0.0.1"}},
      {"tabs between the words", "nameserver\t10.1.1.1\n", {"10.1.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& s : name_servers(c.text)) got.push_back(s.text);
    EXPECT_EQ(got, c.servers);
  }
}

}  // namespace
