// The builder of outgoing mail over records the input makes (display names,
// addresses, subject, texts, attachment names and bytes), its bytes read
// back by GMime: no line over 998 bytes and only CRLF line ends; the header
// fields on the wire are exactly those the builder made, so no text of the
// caller's starts a line of its own; GMime reads the same subject, the
// addresses parse_mailbox gives, the texts, the file names and the bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode_text.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "mail/mime/builder.h"
#include "mail/mime/content_encoding.h"
#include "mail/mime/header_writer.h"

namespace mime_builder_target {

using namespace qdx;
using namespace qdx::mail;
using qdx::Json;

namespace {

// The local parts mix plain, dotted and quoted forms; two quoted ones hold a blank and an escaped
// quote. The empty entry gives an address that starts with "@".
const char* const kLocals[] = {"anna", "b.c", "x+tag", "o'neil", "\"a b\"", "\"q\\\"x\"", "u_1", ""};
// The "bücher" domain is what ascii_domain() has to turn back before comparing. The list also has
// bracketed address literals, a bare IPv6 text and an empty domain.
const char* const kDomains[] = {"example.org", "bücher.example", "[192.0.2.1]", "[IPv6:2001:db8::1]", "2001:db8::2",
                                "xn--bcher-kva.example", "a-b.example", ""};

// May return less than `most`, and gives an empty string once the input is used up.
std::string text(FuzzedDataProvider& in, std::size_t most) { return in.ConsumeRandomLengthString(most); }

// Draws 1 and 2 randomise one side of the "@", draw 0 the whole text, and the other seven take
// both sides from the tables. An exhausted input draws 0 and so yields an empty address.
std::string address(FuzzedDataProvider& in) {
  // Mostly usable ones: a single bad address refuses the whole mail.
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return text(in, 40);
    case 1: return text(in, 20) + "@" + in.PickValueInArray(kDomains);
    case 2: return std::string(in.PickValueInArray(kLocals)) + "@" + text(in, 20);
    default: return std::string(in.PickValueInArray(kLocals)) + "@" + in.PickValueInArray(kDomains);
  }
}

std::vector<WireAddress> address_list(FuzzedDataProvider& in) {
  std::vector<WireAddress> out;
  // The count is drawn once, before the loop; an exhausted input gives 0 and an empty list.
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    std::string name = text(in, 60);
    out.push_back({std::move(name), address(in)});
  }
  return out;
}

// Covers tab, CR and LF below 0x20, then DEL and the C1 range up to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What the builder writes of a display name: controls as blanks, trimmed.
std::string cleaned_name(std::string_view name) {
  // Made valid first, so the loop sees whole code points; decode_utf8_lossy() moves i on, which is
  // why the loop has no step of its own.
  std::string valid = utf8_lossy(name), out;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = decode_utf8_lossy(valid, i);
    append_utf8(out, is_control(c) ? U' ' : c);
  }
  // Trimming comes after the replacement, so controls at either end vanish too: "\tAnna\n" becomes
  // "Anna".
  return std::string(trim_unicode_space(out));
}

// Readers differ in the white space they keep between words.
std::string words(std::string_view s) {
  // A run of white space is only remembered, and written as one blank when another word follows. "
  // a \t b " becomes "a b", and a text of blanks alone becomes empty.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Bytes from 0x80 up fail whether char is signed (they are negative, below 0x20) or unsigned
// (above 0x7E). An empty string passes.
bool ascii_text(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Dots may stand only singly between other characters: "a.b" passes this first test, while ".a",
// "a..b" and the empty string do not.
bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (!is_atext(c) && c != '.') return false;
  return true;
}

// A message id's form: dot atoms, one "@" between two.
bool msg_id_text(std::string_view s) {
  // A text without "@" also passes if it is one dot atom, so "abc" counts as an id here.
  std::size_t at = s.find('@');
  if (at == std::string_view::npos) return dot_atom(s);
  return dot_atom(s.substr(0, at)) && dot_atom(s.substr(at + 1));
}

// A decoded NUL, which a C string cannot hold, GMime gives as "?" in a
// header's text; in a parameter it cuts that piece of the value short, so
// a file name with one is not compared.
std::string as_gmime_reads(std::string s) {
  for (char& c : s)
    if (c == '\0') c = '?';
  return s;
}

// GMime shows an internationalised domain in its Unicode form.
std::string ascii_domain(const std::string& address) {
  // The last "@" is the separator, since a quoted local part may hold one itself.
  std::size_t at = address.rfind('@');
  if (at == std::string::npos) return address;
  std::string domain = address.substr(at + 1);
  if (ascii_text(domain)) return address;
  // Turns "bücher.example" into "xn--bcher-kva.example". The result is null when the conversion
  // fails; the domain then stays as it was, and g_free accepts the null.
  gchar* a = g_hostname_to_ascii(domain.c_str());
  std::string out = address.substr(0, at + 1) + (a ? a : domain.c_str());
  g_free(a);
  return out;
}

// A null list reads as no addresses. An absent or empty name leaves Mailbox::name unset, the same
// form expected() produces, so the two vectors can be compared directly.
std::vector<Mailbox> read_back(InternetAddressList* list) {
  std::vector<Mailbox> out;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // A group is no mailbox, so text that made GMime see one fails here.
    CHECK(INTERNET_ADDRESS_IS_MAILBOX(a));
    const char* name = internet_address_get_name(a);
    Mailbox m;
    if (name && *name) m.name = words(name);
    m.address = ascii_domain(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    out.push_back(std::move(m));
  }
  return out;
}

// Call this only for lists of a mail that was built: an address parse_mailbox refuses fails the
// check instead of being skipped.
std::vector<Mailbox> expected(const std::vector<WireAddress>& list) {
  std::vector<Mailbox> out;
  for (const WireAddress& a : list) {
    auto m = parse_mailbox({cleaned_name(a.name), a.address});
    CHECK(m.ok());
    if (m->name) m->name = words(*m->name);
    // A name that words() reduces to nothing must count as no name, as read_back() has it.
    if (m->name && m->name->empty()) m->name.reset();
    out.push_back(std::move(*m));
  }
  return out;
}

// Writing the data wrapper out undoes the transfer encoding, so the result is the part's decoded
// bytes. The byte array belongs to the stream, hence the copy before the unref.
std::string content_of(GMimePart* part) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(mem);
  return out;
}

// `file` tells whether the part has a Content-Disposition at all. The strings are copies, empty
// where GMime gave null.
struct Leaf {
  bool file;
  std::string name, content_id, bytes, type;
};

// Walks depth first, so the leaves come in the order they have in the message; the target relies
// on that to match them by index.
void leaves(GMimeObject* o, std::vector<Leaf>& out) {
  if (GMIME_IS_MULTIPART(o)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      leaves(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), out);
    return;
  }
  // GMime gives an embedded message as a GMimeMessagePart, which is not a GMimePart, so an
  // attachment read back as one fails here.
  CHECK(GMIME_IS_PART(o));
  const char* name = g_mime_part_get_filename(GMIME_PART(o));
  const char* cid = g_mime_object_get_content_id(o);
  GMimeContentType* t = g_mime_object_get_content_type(o);
  out.push_back({g_mime_object_get_content_disposition(o) != nullptr, name ? name : "", cid ? cid : "",
                 content_of(GMIME_PART(o)),
                 std::string(g_mime_content_type_get_media_type(t)) + "/" + g_mime_content_type_get_media_subtype(t)});
}

}  // namespace

QDX_FUZZ_TARGET(mime_builder) {
  // GMime must be initialised before its first use, and the static does this once for the many
  // runs in one process.
  static const bool gmime = (g_mime_init(), true);
  (void)gmime;
  FuzzedDataProvider in(data, size);
  OutgoingMail m;
  if (in.ConsumeBool()) m.from = WireAddress{text(in, 60), address(in)};
  m.to = address_list(in);
  m.cc = address_list(in);
  m.bcc = address_list(in);
  m.reply_addresses = address_list(in);
  m.subject = text(in, 400);
  m.body = text(in, 400);
  if (in.ConsumeBool()) m.body_html = text(in, 200);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    OutAttachment a;
    a.name = text(in, 200);
    if (in.ConsumeBool()) a.content_type = text(in, 40);
    if (in.ConsumeBool()) a.content_id = text(in, 20);
    // Half of the attachments get well-formed base64, the others raw text that the builder may
    // have to refuse.
    a.content_base64 = in.ConsumeBool() ? base64_encode(text(in, 200)) : text(in, 40);
    m.attachments.push_back(std::move(a));
  }
  bool draft = in.ConsumeBool();
  Account account;
  account.user = "login";
  account.email = in.ConsumeBool() ? address(in) : "sender@example.org";
  if (in.ConsumeBool()) account.name = text(in, 30);

  // Each call starts one character further on, so successive draws differ: for n = 4 "AbCd", then
  // "bCdE". With the fixed clock and host name, the same input gives the same message again.
  std::size_t drawn = 0;
  BuildSources sources{[&](std::size_t n) {
                         std::string s;
                         for (std::size_t i = 0; i < n; ++i) s += "AbCdEfGhIj0123456789"[(drawn + i) % 20];
                         ++drawn;
                         return s;
                       },
                       [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); },
                       [] { return std::optional<std::string>("host.example"); }};
  auto built = build_mime_message(m, account, draft, sources);
  if (!built) {
    // A refusal is a valid outcome only with one of these texts, so a new or reworded builder
    // error has to be added here.
    const std::string& e = built.error().message;
    CHECK(e.starts_with("Ungültige Adresse: ") || e == "Ungültige Message-ID" || e.starts_with("Anhang „") ||
          e == "Mail unvollständig");
    return 0;
  }
  std::string bytes = serialize_message(*built);

  // Lines: CRLF only, none over 998 bytes. (A single text part ends as
  // its text does.)
  for (std::size_t at = 0; at < bytes.size();) {
    // Without a further CRLF the line runs to the end of the bytes, and the step of two then
    // passes the end and stops the loop.
    std::size_t eol = std::min(bytes.find("\r\n", at), bytes.size());
    std::string_view line(bytes.data() + at, eol - at);
    CHECK(line.size() <= 998);
    CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    at = eol + 2;
  }
  // The header block: the builder's fields, each starting one line.
  std::vector<std::string> want_names;
  // The order counts too: the message's own fields first, then those of the top body part.
  for (const HeaderField& f : built->headers) want_names.push_back(f.name);
  for (const HeaderField& f : built->body.fields) want_names.push_back(f.name);
  std::vector<std::string> names;
  for (std::size_t at = 0;;) {
    std::size_t eol = bytes.find("\r\n", at);
    if (eol == at) break;
    // A line starting with a blank or tab continues the folded field above and has no name of its
    // own.
    if (bytes[at] != ' ' && bytes[at] != '\t') {
      std::size_t colon = bytes.find(':', at);
      CHECK(colon < eol);
      names.push_back(bytes.substr(at, colon - at));
    }
    at = eol + 2;
  }
  CHECK(names == want_names);

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  CHECK(msg);
  const char* subject = g_mime_message_get_subject(msg);
  std::string want_subject = words(as_gmime_reads(utf8_lossy(m.subject)));
  // Prints both forms before the check below stops the run. The text read back may be ill-formed
  // UTF-8, which dump() would throw on without the replace handler.
  if (words(subject ? subject : "") != want_subject)
    std::fprintf(stderr, "subject %s, read back %s\n%s\n", Json(want_subject).dump().c_str(),
                 Json(words(subject ? subject : "")).dump(-1, ' ', false, Json::error_handler_t::replace).c_str(),
                 bytes.substr(0, bytes.find("\r\n\r\n")).c_str());
  CHECK(words(subject ? subject : "") == want_subject);
  CHECK(read_back(g_mime_message_get_to(msg)) == expected(m.to));
  CHECK(read_back(g_mime_message_get_cc(msg)) == expected(m.cc));
  // Only a draft keeps its Bcc field; otherwise the list must read back empty.
  CHECK(read_back(g_mime_message_get_bcc(msg)) == (draft ? expected(m.bcc) : std::vector<Mailbox>{}));
  auto from = read_back(g_mime_message_get_from(msg));
  CHECK(from.size() == 1 && from[0].address == built->envelope.sender);

  std::vector<Leaf> parts;
  leaves(g_mime_message_get_mime_part(msg), parts);
  // An empty HTML text counts as none, so no second text part is expected.
  bool html = m.body_html && !m.body_html->empty();
  // The expected file order. With HTML, pass 0 takes the attachments that have a content id and
  // pass 1 the rest: A, B with an id, C gives B, A, C. Without HTML pass 0 matches nothing and all
  // keep their order.
  std::vector<const OutAttachment*> files;
  for (int pass = 0; pass < 2; ++pass)
    for (const OutAttachment& a : m.attachments)
      if ((html && content_id_value(a)) == (pass == 0)) files.push_back(&a);
  // Has to hold before parts is indexed below.
  CHECK(parts.size() == (html ? 2 : 1) + files.size());
  CHECK(!parts[0].file && parts[0].type == "text/plain" && parts[0].bytes == crlf_line_ends(m.body));
  if (html) CHECK(!parts[1].file && parts[1].type == "text/html" && parts[1].bytes == crlf_line_ends(*m.body_html));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Leaf& p = parts[(html ? 2 : 1) + i];
    CHECK(p.file);
    std::string name = utf8_lossy(files[i]->name);
    if (name.find('\0') == std::string::npos && p.name != name)
      std::fprintf(stderr, "file name %s, read back %s\n", Json(name).dump().c_str(),
                   Json(p.name).dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    CHECK(name.find('\0') != std::string::npos || p.name == name);
    // Only an id of a message id's characters reads back as one.
    std::string cid = content_id_value(*files[i]).value_or("");
    if (msg_id_text(cid) && p.content_id != cid)
      std::fprintf(stderr, "content id %s, read back %s\n", Json(cid).dump().c_str(),
                   Json(p.content_id).dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    CHECK(!msg_id_text(cid) || p.content_id == cid);
    // Since the build succeeded, the base64 must decode under the strict padding rule; text that
    // does not should have ended in the refusal above.
    auto decoded = base64_decode(trim_unicode_space(files[i]->content_base64), Base64Padding::Required);
    CHECK(decoded && p.bytes == *decoded);
  }
  // The subject pointer and the address lists belong to the message, so it is released only after
  // the last comparison.
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
  return 0;
}

}  // namespace mime_builder_target
