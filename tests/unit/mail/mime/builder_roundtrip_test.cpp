// The builder's bytes read back by an independent parser (GMime) for
// random records: the same addresses, subject, texts and attachment bytes,
// and no line over 998 bytes.
#include <gmime/gmime.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/mime/builder.h"
#include "mail/mime/content_encoding.h"
#include "base/base64.h"
#include "base/unicode_text.h"

namespace qdx::mail {
namespace {

}  // namespace

// gtest finds PrintTo through the namespace of its argument, and that lookup does not reach into
// an unnamed namespace. This is why the function stands between the two unnamed ones.
void PrintTo(const WireAddress& a, std::ostream* os) { *os << "{\"" << a.name << "\", " << a.address << "}"; }

namespace {

// What the parser found, in the terms of the record that went in. A mail that cannot be parsed
// leaves all of it empty, so the comparisons fail instead of the helper.
struct Parsed {
  std::vector<WireAddress> from, to, cc;
  std::string subject;
  std::string text, html;
  struct File {
    std::string name, bytes;
    std::string content_id;
  };
  std::vector<File> files;
};

// Writing the wrapper to a stream undoes the transfer encoding, so these are the decoded bytes.
// The array belongs to the stream and has to be copied before the unref; the explicit length keeps
// NUL bytes.
std::string wrapper_bytes(GMimeDataWrapper* w) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, mem);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(mem);
  return out;
}

// A null list counts as empty, groups are skipped, and a missing name becomes an empty one, which
// is how the records write it.
std::vector<WireAddress> addresses(InternetAddressList* list) {
  std::vector<WireAddress> out;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* name = internet_address_get_name(a);
    out.push_back({name ? name : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))});
  }
  return out;
}

// Walks the tree depth first, so files end up in tree order, on which the test relies. The
// disposition is checked before the type; otherwise a text attachment would be taken for the body.
void collect(GMimeObject* o, Parsed& p) {
  if (GMIME_IS_MULTIPART(o)) {
    auto* m = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(m); ++i) collect(g_mime_multipart_get_part(m, i), p);
    return;
  }
  if (!GMIME_IS_PART(o)) return;
  auto* part = GMIME_PART(o);
  std::string bytes = wrapper_bytes(g_mime_part_get_content(part));
  if (g_mime_object_get_content_disposition(o)) {
    const char* name = g_mime_part_get_filename(part);
    const char* cid = g_mime_object_get_content_id(o);
    p.files.push_back({name ? name : "", bytes, cid ? cid : ""});
  } else if (g_mime_content_type_is_type(g_mime_object_get_content_type(o), "text", "html")) {
    p.html = bytes;
  } else {
    p.text = bytes;
  }
}

Parsed parse(const std::string& bytes) {
  Parsed p;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  // Strings from GMime belong to the message and are copied into the result before it is released.
  if (m) {
    p.from = addresses(g_mime_message_get_from(m));
    p.to = addresses(g_mime_message_get_to(m));
    p.cc = addresses(g_mime_message_get_cc(m));
    const char* subject = g_mime_message_get_subject(m);
    p.subject = subject ? subject : "";
    collect(g_mime_message_get_mime_part(m), p);
    g_object_unref(m);
  }
  g_object_unref(parser);
  g_object_unref(s);
  return p;
}

// One generator with a fixed seed supplies all the data, so a failing round comes back on the next
// run. Another standard library may give other records, since the distribution's results are not
// fixed by the standard.
class Random {
 public:
  explicit Random(unsigned seed) : g_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap around for 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(g_); }
  bool chance(int percent) { return below(100) < std::size_t(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // Returns a reference into the vector, which must not be empty. The pools used here are
    // static, so it stays valid.
    return v[below(v.size())];
  }

  // Words of several scripts and the characters that need quoting or
  // encoding, joined by single blanks.
  std::string words(std::size_t most) {
    static const std::vector<std::string> pool = {
        "Hallo", "Grüße", "Köln", "Straße", "Привет", "мир", "日本語", "ok", "Re:", "[Team]", "a,b", "\"zitat\"",
        "(x)", "=?utf-8?q?x?=", "back\\slash", "€", "x@y", "Ärger", "😀", "tab", "a.b", "<c>", "semi;colon"};
    std::string out;
    std::size_t n = 1 + below(most);
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + pick(pool);
    // In about one of twenty cases a word of 120 to 319 letters follows, which offers no blank at
    // which to fold a header.
    if (chance(5)) out += " " + std::string(120 + below(200), 'w');
    return out;
  }

  std::string address() {
    static const std::vector<std::string> locals = {"anna", "b.c", "x+tag", "o'neil", "first.last", "u_1"};
    static const std::vector<std::string> domains = {"example.org", "mail.example.net", "bücher.example"};  // GMime shows IDNs in Unicode
    return pick(locals) + std::to_string(below(100)) + "@" + pick(domains);
  }

  std::vector<WireAddress> address_list() {
    std::vector<WireAddress> out;
    std::size_t n = below(4);
    // Of the names 30 percent are empty, a tenth of the rest, 7 percent in all, are runs of
    // escapes, and the others are words. With 0 to 3 entries the list can be empty.
    for (std::size_t i = 0; i < n; ++i) out.push_back({chance(30) ? "" : chance(10) ? escapes() : words(4), address()});
    return out;
  }

  // A run of characters that a quoted string escapes, around the length
  // where the escaped form no longer fits a line.
  std::string escapes() {
    std::string out;
    // Each character doubles when escaped: 300 take 600 bytes and 1199 take 2398, so the lengths
    // fall on both sides of 998.
    std::size_t n = 300 + below(900);
    for (std::size_t i = 0; i < n; ++i) out += chance(70) ? '"' : '\\';
    return out;
  }

  std::string text() {
    std::string out;
    std::size_t lines = below(8);
    for (std::size_t i = 0; i < lines; ++i) {
      // The line end goes between lines; the last one is decided separately below, so texts with
      // and without a final line end both occur.
      if (i) out += '\n';
      std::size_t kind = below(4);
      if (kind == 0) out += words(6);
      // An equals sign and a blank at the end of the line are both cases that quoted-printable has
      // to encode.
      if (kind == 1) out += std::string(below(200), 'a') + " =tail ";
      if (kind == 2) out += "Привет мир Привет мир";
      if (kind == 3) out += "plain line";
    }
    if (chance(50)) out += '\n';
    return out;
  }

  std::string bytes() {
    std::string out;
    // Chosen once for the whole content: arbitrary bytes, lines ending in LF, printable lines
    // ending in CR LF, or letters without a line end. A length of 39 in the third kind stops after
    // the CR, so a lone CR at the end occurs too.
    std::size_t kind = below(4);
    std::size_t n = below(300);
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == 0) out += char(below(256));
      if (kind == 1) out += i % 40 == 39 ? '\n' : char('a' + below(26));
      if (kind == 2) out += i % 40 == 38 ? '\r' : i % 40 == 39 ? '\n' : char(' ' + below(95));
      if (kind == 3) out += char('a' + below(3));
    }
    return out;
  }

 private:
  std::mt19937 g_;
};

TEST(MimeBuilderRoundTrip, GMimeReadsBackWhatWasGiven) {
  // GMime must be initialised before any other call to it.
  g_mime_init();
  Random r(20261216);
  Account account;
  account.user = "login";
  account.email = "sender@example.org";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    OutgoingMail m;
    m.from = WireAddress{r.words(3), r.address()};
    m.to = r.address_list();
    m.cc = r.address_list();
    // Makes sure that there is at least one recipient, since both lists can come out empty.
    if (m.to.empty()) m.to.push_back({"", r.address()});
    m.subject = r.chance(10) ? "" : r.words(12);
    m.body = r.text();
    bool html = r.chance(40);
    if (html) m.body_html = "<p>" + r.text() + "</p>";
    std::size_t files = r.below(4);
    for (std::size_t i = 0; i < files; ++i)
      m.attachments.push_back({r.chance(20) ? std::string("Anhang mit einem recht langen Namen ") + r.words(4) : r.words(2),
                               r.chance(50) ? std::optional<std::string>("application/x-test") : std::nullopt,
                               base64_encode(r.bytes()),
                               r.chance(30) ? std::optional<std::string>("cid" + std::to_string(i)) : std::nullopt});
    auto built = build_mime_message(m, account, false);
    ASSERT_TRUE(built.ok()) << built.error().message;
    std::string bytes = serialize_message(*built);
    // Steps through the lines by their CR LF. After the last one find returns npos, which is cut
    // to the size, and eol + 2 then ends the loop. The length is measured without the line end, so
    // 998 itself is allowed.
    for (std::size_t at = 0, eol; at < bytes.size(); at = eol + 2) {
      eol = std::min(bytes.find("\r\n", at), bytes.size());
      ASSERT_LE(eol - at, 998u) << bytes.substr(at, 200);
    }
    Parsed p = parse(bytes);

    // The given names are brought into the form that is read back: outer white space is gone, and
    // a name that merely repeats the address is expected as empty.
    auto trimmed_list = [](std::vector<WireAddress> list) {
      for (WireAddress& a : list) {
        a.name = std::string(trim_unicode_space(a.name));
        if (a.name == a.address) a.name.clear();
      }
      return list;
    };
    EXPECT_EQ(p.from, trimmed_list({*m.from})) << bytes.substr(0, bytes.find("\r\n\r\n"));
    EXPECT_EQ(p.to, trimmed_list(m.to)) << bytes.substr(0, bytes.find("\r\n\r\n"));
    EXPECT_EQ(p.cc, trimmed_list(m.cc));
    EXPECT_EQ(p.subject, m.subject) << bytes.substr(0, bytes.find("\r\n\r\n"));
    // Texts are compared with CR LF line ends, the form in which they travel; attachments below
    // must match byte for byte.
    EXPECT_EQ(p.text, crlf_line_ends(m.body));
    if (html) {
      EXPECT_EQ(p.html, crlf_line_ends(*m.body_html));
    }
    // Must stop the test on a mismatch, because the loop below indexes the parsed files by the
    // given ones.
    ASSERT_EQ(p.files.size(), m.attachments.size());
    // Inline parts come before regular ones in the tree.
    std::vector<const OutAttachment*> order;
    // The first pass takes attachments with a Content-ID if there is an HTML text, the second the
    // remaining ones, each in the given order. Given a, b with an ID, and c, the order is b, a, c
    // with HTML and a, b, c without it, since nothing is inline then.
    for (int pass = 0; pass < 2; ++pass)
      for (const OutAttachment& a : m.attachments)
        if ((html && a.content_id) == (pass == 0)) order.push_back(&a);
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(p.files[i].name, std::string(order[i]->name)) << i;
      EXPECT_EQ(p.files[i].bytes, *base64_decode(order[i]->content_base64)) << i;
      EXPECT_EQ(p.files[i].content_id, order[i]->content_id.value_or("")) << i;
    }
    // The EXPECT checks let the round finish, so all its differences are reported; later rounds
    // would just bury them.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qdx::mail
