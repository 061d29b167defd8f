/*
 * Builds an outgoing message as a tree of MIME parts with finished headers and an SMTP envelope,
 * and writes that tree out as text. build_mime_message checks the addresses first, then threading
 * and identifiers, then encodes texts and attachments and wraps the body in alternative, related
 * and mixed multiparts as needed. A failure returns a MailError and no partial message. Header
 * values are kept twice, raw for reading and folded for the wire. Time, random letters and the
 * host name come through BuildSources, so a caller can supply its own.
 */
#include "mail/mime/builder.h"

#include <arpa/inet.h>
#include <glib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "mail/mime/content_encoding.h"
#include "mail/mime/header_writer.h"
#include "mail/mime/message_ids.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/glib_owner.h"
#include "base/unicode_text.h"

namespace qdx::mail {

namespace {

// 36 letters out of 62 carry about 214 random bits, enough that two generated identifiers
// practically never meet.
constexpr std::size_t kIdLetters = 36;
constexpr std::size_t kBoundaryLetters = 40;
constexpr std::size_t kMostReferences = 20;
constexpr std::size_t kMostReplyAddresses = 10;
// RFC 5321 section 4.5.3.1: what SMTP servers take.
constexpr std::size_t kLongestLocalPart = 64;
// 253 characters is the longest dotted name whose DNS wire form still fits into 255 octets.
constexpr std::size_t kLongestDomain = 253;
// Parameter pieces short enough for a folded line of their own.
constexpr std::size_t kParameterPiece = 60;
constexpr std::size_t kLongestMediaType = 256;

MailError bad(std::string message) { return bad_request_error(message); }

// The trim returns a view into the repaired temporary, so the copy has to be made within this one
// expression.
std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(utf8_lossy(s))); }

// ---- addresses -------------------------------------------------------

bool valid_dot_atom(std::string_view s) {
  // Rules out a leading, trailing or doubled dot, so that each atom between dots has at least one
  // character: "a.b" passes, "a..b" does not.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || is_atext(c); });
}

// RFC 5322 quoted-string without folding: qtext (printable ASCII but "
// and \) and quoted pairs of printable ASCII or a blank.
bool valid_quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash right before the last quote would escape it and leave the string open, so "a\"
      // with its outer quotes fails here.
      if (i + 2 >= s.size()) return false;
      auto next = static_cast<unsigned char>(s[++i]);
      if (next < 0x20 || next > 0x7E) return false;
    } else if (c == '"' || c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

bool valid_local_part(std::string_view s) {
  // The limit counts the text as written, including the quotes and backslashes of a quoted form.
  return s.size() <= kLongestLocalPart && (valid_dot_atom(s) || valid_quoted_local(s));
}

bool valid_label(std::string_view l) {
  // A DNS label has 1 to 63 characters and neither starts nor ends with a hyphen.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_ascii_domain(std::string_view d) {
  if (d.empty() || d.size() > kLongestDomain) return false;
  std::size_t start = 0;
  // Runs one step past the end so that the last label is checked like the others. A trailing dot
  // leaves an empty label there, which valid_label refuses.
  for (std::size_t i = 0; i <= d.size(); ++i)
    if (i == d.size() || d[i] == '.') {
      if (!valid_label(d.substr(start, i - start))) return false;
      start = i + 1;
    }
  return true;
}

bool is_ipv4(const std::string& s) {
  // inet_pton gives 1 only for a full dotted quad, so short forms such as "127.1" are not taken
  // for addresses.
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The domain as it goes on the wire: ASCII (an internationalised name in
// its A-label form), an IPv6 address as an RFC 5321 address literal.
std::optional<std::string> wire_domain(std::string_view domain) {
  std::string d(domain);
  // Brackets announce an address literal, so content that is neither IPv4 nor IPv6 fails here and
  // is not tried as a host name.
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    std::string inner = d.substr(1, d.size() - 2);
    // The tag is taken off for the check and put back in one spelling: "[ipv6:::1]" comes out as
    // "[IPv6:::1]".
    if (istarts_with_ascii(inner, "IPv6:")) inner = inner.substr(5);
    if (is_ipv4(inner)) return "[" + inner + "]";
    if (is_ipv6(inner)) return "[IPv6:" + inner + "]";
    return std::nullopt;
  }
  if (is_ipv4(d)) return d;
  if (is_ipv6(d)) return "[IPv6:" + d + "]";
  bool ascii = std::all_of(d.begin(), d.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // g_hostname_to_ascii expects UTF-8, hence this check before it. It returns a new string,
    // which GFreed releases, or null when the name cannot be converted.
    if (!is_valid_utf8(d)) return std::nullopt;
    GFreed<gchar> converted(g_hostname_to_ascii(d.c_str()));
    if (!converted) return std::nullopt;
    d = converted.get();
  }
  // Runs on the converted form, because the length limits apply to the A-labels that go on the
  // wire.
  if (!valid_ascii_domain(d)) return std::nullopt;
  return d;
}

// `encoded` false gives the readable text kept as a field's raw value. An address without a name
// stands bare, without angle brackets.
std::string mailbox_text(const Mailbox& m, bool encoded) {
  if (!m.name) return m.address;
  return (encoded ? encode_phrase(*m.name) : *m.name) + " <" + m.address + ">";
}

// The encoded mailboxes as fold units: each encoded word of a name on its
// own, any other name whole, the address with its comma.
std::vector<std::string> mailbox_tokens(const std::vector<Mailbox>& list) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Mailbox& m = list[i];
    // The comma is part of the address token, so a fold cannot separate the two.
    std::string comma = i + 1 < list.size() ? "," : "";
    if (!m.name) {
      tokens.push_back(m.address + comma);
      continue;
    }
    std::string phrase = encode_phrase(*m.name);
    // A phrase made of encoded words is cut at its blanks, so that a long name can be folded
    // between two words.
    if (phrase.starts_with("=?")) {
      for (std::size_t at = 0; at < phrase.size();) {
        std::size_t blank = phrase.find(' ', at);
        if (blank == std::string::npos) blank = phrase.size();
        tokens.push_back(phrase.substr(at, blank - at));
        at = blank + 1;
      }
    } else {
      tokens.push_back(std::move(phrase));
    }
    tokens.push_back("<" + m.address + ">" + comma);
  }
  return tokens;
}

std::string mailbox_list(const std::vector<Mailbox>& list, bool encoded) {
  std::string out;
  for (const Mailbox& m : list) {
    if (!out.empty()) out += ", ";
    out += mailbox_text(m, encoded);
  }
  return out;
}

// Takes code points, not bytes: 0x80 to 0x9F are controls as characters but also occur as bytes
// inside ordinary UTF-8 sequences.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string controls_to_spaces(std::string_view s) {
  std::string out;
  std::string valid = utf8_lossy(s);
  for (std::size_t i = 0; i < valid.size();) {
    // The decoder moves `i` past the character it reads, which is what brings the loop to its end.
    char32_t c = decode_utf8_lossy(valid, i);
    append_utf8(out, is_control(c) ? U' ' : c);
  }
  return out;
}

// ---- header list ------------------------------------------------------

class Headers {
 public:
  // A structured value, folded outside quoted strings.
  void set(std::string name, std::string raw, std::string encoded) {
    // Folding reads the name, so it has to come before the name is moved into put.
    std::string folded = fold_value(name, encoded, true);
    put(std::move(name), std::move(raw), std::move(folded));
  }
  void set_text(std::string name, std::string value) {
    // Free text may hold any characters, so it is encoded before it is folded; the raw value stays
    // as given.
    std::string folded = fold_value(name, encode_unstructured(value), false);
    put(std::move(name), std::move(value), std::move(folded));
  }
  void set_mailboxes(std::string name, const std::vector<Mailbox>& list) {
    std::string folded = fold_tokens(name, mailbox_tokens(list));
    put(std::move(name), mailbox_list(list, false), std::move(folded));
  }
  void remove(std::string_view name) {
    std::erase_if(fields_, [&](const HeaderField& f) { return iequals_ascii(f.name, name); });
  }
  // Moves the list out, so it must be the last call on the object.
  std::vector<HeaderField> take() { return std::move(fields_); }

 private:
  // Setting a field that is there already replaces it in its place.
  void put(std::string name, std::string raw, std::string folded) {
    for (HeaderField& f : fields_)
      if (iequals_ascii(f.name, name)) {
        f.raw = std::move(raw);
        f.encoded = std::move(folded);
        return;
      }
    fields_.push_back({std::move(name), std::move(raw), std::move(folded)});
  }
  std::vector<HeaderField> fields_;
};

// Does no encoding of its own, so the value must be fit for the wire already. The raw text is the
// same value before folding.
HeaderField field(std::string name, std::string value) {
  std::string folded = fold_value(name, value, true);
  return {std::move(name), std::move(value), std::move(folded)};
}

// ---- MIME types and parameters ----------------------------------------

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Returns `i` unchanged when no token character stands there, which parse_media_type reads as a
// missing token.
std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// "type/subtype" with optional "; name=value" parameters (token or quoted
// string), written back in a canonical form; nothing when it does not
// parse. A multipart type is refused: its content would need a boundary
// that an attachment does not have.
std::optional<std::string> parse_media_type(std::string_view text) {
  // Real types are short; a longer one could not be folded to a line.
  if (text.size() > kLongestMediaType) return std::nullopt;
  std::string valid = utf8_lossy(text);
  std::string_view s = trim_unicode_space(valid);
  std::size_t i = token_end(s, 0);
  if (i == 0 || i >= s.size() || s[i] != '/') return std::nullopt;
  std::string type = to_ascii_lower(s.substr(0, i));
  std::size_t sub_start = i + 1;
  i = token_end(s, sub_start);
  if (i == sub_start) return std::nullopt;
  std::string out = type + "/" + to_ascii_lower(s.substr(sub_start, i - sub_start));
  if (type == "multipart") return std::nullopt;
  // Each round takes one parameter. Names are lowered and blanks made uniform, while values keep
  // their case: Text/Plain ;Charset=UTF-8 becomes text/plain; charset=UTF-8.
  while (true) {
    i = skip_blanks(s, i);
    if (i == s.size()) break;
    if (s[i] != ';') return std::nullopt;
    i = skip_blanks(s, i + 1);
    if (i == s.size()) break;  // a trailing ";"
    std::size_t name_end = token_end(s, i);
    if (name_end == i || name_end >= s.size() || s[name_end] != '=') return std::nullopt;
    std::string name = to_ascii_lower(s.substr(i, name_end - i));
    i = name_end + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        auto c = static_cast<unsigned char>(s[j]);
        // Steps over the escaped character so that an escaped quote does not end the value. The
        // test below then covers both the backslash and its partner.
        if (s[j] == '\\') ++j;
        if (j >= s.size() || static_cast<unsigned char>(s[j]) < 0x20 || static_cast<unsigned char>(s[j]) > 0x7E ||
            c < 0x20 || c > 0x7E)
          return std::nullopt;
      }
      if (j >= s.size()) return std::nullopt;
      // Quotes and backslashes stay in the value, because it is written back as it was read.
      value = s.substr(i, j + 1 - i);
      i = j + 1;
    } else {
      std::size_t end = token_end(s, i);
      if (end == i) return std::nullopt;
      value = s.substr(i, end - i);
      i = end;
    }
    out += "; " + name + "=" + value;
  }
  return out;
}

// The attr-char set of RFC 5987, narrower than a token: "*", "'" and "%" are out because the
// extended form uses them as its own marks.
bool attr_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// RFC 2231: a quoted string for printable ASCII, else the extended form
// "utf-8''" with percent-encoding; over more than one piece when long.
std::string filename_parameter(std::string_view name) {
  std::string text = utf8_lossy(name);
  std::vector<std::string> pieces;
  // Many readers decode RFC 2047 words even inside parameters, so a name
  // that holds one literally goes percent-encoded.
  bool extended = !printable_ascii(text) || text.find("=?") != std::string::npos;
  if (!extended) {
    if (quoted_string(text).size() <= kParameterPiece) return "filename=" + quoted_string(text);
    // Takes 60 - 12 = 48 characters a piece, so 100 characters give 48, 48 and 4. The cut is made
    // before quoting, so a backslash never parts from the character it escapes.
    for (std::size_t i = 0; i < text.size(); i += kParameterPiece - 12)
      pieces.push_back(quoted_string(std::string_view(text).substr(i, kParameterPiece - 12)));
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    std::string value = "utf-8''";
    std::string piece;
    for (unsigned char c : text) {
      // A unit is one character or one whole "%XX", so no percent triple is split between two
      // pieces. "Ü" is two bytes in UTF-8 and gives two units, "%C3" and "%9C".
      std::string unit = attr_char(c) ? std::string(1, char(c)) : std::string{'%', kHex[c >> 4], kHex[c & 15]};
      if (value.size() + unit.size() > kParameterPiece) {
        pieces.push_back(std::move(value));
        value.clear();
      }
      value += unit;
    }
    pieces.push_back(std::move(value));
    // A single piece needs no number: "Ü.pdf" gives filename*=utf-8''%C3%9C.pdf.
    if (pieces.size() == 1) return "filename*=" + pieces[0];
  }
  std::string out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) out += "; ";
    // The number orders the pieces and the second star marks a percent-encoded one: filename*0*=,
    // filename*1*= and so on. The charset stands in piece 0 only, as RFC 2231 has it.
    out += fmt::format("filename*{}{}={}", k, extended ? "*" : "", pieces[k]);
  }
  return out;
}

// ---- parts ------------------------------------------------------------

MimePart text_part(std::string content_type, std::string_view text) {
  // One choice serves both the header field and the content; if they differed, readers would
  // decode the text wrongly.
  TransferEncoding e = choose_text_encoding(text);
  MimePart part;
  part.fields.push_back(field("Content-Type", std::move(content_type)));
  part.fields.push_back(field("Content-Transfer-Encoding", std::string(transfer_encoding_word(e))));
  part.content = encode_content(crlf_line_ends(text), e);
  return part;
}

struct Disposition {
  bool inline_part = false;
  std::optional<std::string> content_id;
  std::string file_name;
};

MimePart attachment_part(const Disposition& d, std::string_view bytes, std::string content_type) {
  TransferEncoding e = choose_attachment_encoding(bytes);
  MimePart part;
  if (d.content_id) {
    std::string id = "<" + *d.content_id + ">";
    part.fields.push_back(field("Content-ID", encode_unstructured(id)));
    // field() has stored the encoded form as raw, so the plain identifier is put back here.
    part.fields.back().raw = id;
  }
  part.fields.push_back(
      field("Content-Disposition", std::string(d.inline_part ? "inline; " : "attachment; ") + filename_parameter(d.file_name)));
  part.fields.push_back(field("Content-Type", std::move(content_type)));
  part.fields.push_back(field("Content-Transfer-Encoding", std::string(transfer_encoding_word(e))));
  // Unlike in text_part, line ends are left alone: they are bytes of the file, and changing them
  // would damage it.
  part.content = encode_content(bytes, e);
  return part;
}

std::string_view kind_word(MultipartKind k) {
  switch (k) {
    case MultipartKind::mixed: return "mixed";
    case MultipartKind::alternative: return "alternative";
    case MultipartKind::related: return "related";
  }
  // Only a value outside the enumeration gets here; RFC 2046 treats unknown multipart subtypes as
  // mixed too.
  return "mixed";
}

// Searches the encoded content, since that is what will stand between the delimiters.
bool contains_in_leaves(const MimePart& p, std::string_view needle) {
  if (!p.multipart) return p.content.find(needle) != std::string::npos;
  return std::any_of(p.children.begin(), p.children.end(),
                     [&](const MimePart& c) { return contains_in_leaves(c, needle); });
}

MimePart multipart(MultipartKind kind, std::vector<MimePart> children, const BuildSources& sources) {
  MimePart node;
  node.multipart = kind;
  // Has to come before a boundary is drawn, because the test for a clash walks the children of
  // this node.
  node.children = std::move(children);
  // A boundary must not occur in the parts it separates (RFC 2046
  // section 5.1.1); a random one practically never does, but a text
  // typed to match it must not split the message.
  for (int tries = 0; tries < 16; ++tries) {
    node.boundary = sources.alnum(kBoundaryLetters);
    if (!contains_in_leaves(node, node.boundary)) break;
  }
  node.fields.push_back(
      field("Content-Type", fmt::format("multipart/{}; boundary=\"{}\"", kind_word(kind), node.boundary)));
  return node;
}

void write_part(const MimePart& part, std::string& out) {
  for (const HeaderField& f : part.fields) {
    out += f.name;
    out += f.encoded.empty() ? ":" : ": ";
    out += f.encoded;
    out += "\r\n";
  }
  // Ends the part's fields. For the body of a message it also ends the message headers, which
  // serialize_message leaves open.
  out += "\r\n";
  if (!part.multipart) {
    out += part.content;
    return;
  }
  for (const MimePart& child : part.children) {
    out += "--";
    out += part.boundary;
    out += "\r\n";
    write_part(child, out);
    // This line break belongs to the delimiter that follows, not to the child, so the child's
    // content keeps its exact end.
    out += "\r\n";
  }
  out += "--";
  out += part.boundary;
  out += "--\r\n";
}

std::size_t part_size(const MimePart& p) {
  // The allowance covers the blank line and the closing delimiter, which takes 46 bytes with a
  // boundary of 40 letters. Below, 4 stands for ": " and the line break of a field, and 8 covers
  // the 6 bytes around a boundary and after its child.
  std::size_t n = 256;
  for (const HeaderField& f : p.fields) n += f.name.size() + f.encoded.size() + 4;
  n += p.content.size();
  for (const MimePart& c : p.children) n += part_size(c) + p.boundary.size() + 8;
  return n;
}

// ---- system sources ---------------------------------------------------

std::string random_alnum(std::size_t n) {
  static std::once_flag once;
  std::call_once(once, [] {
    // libsodium has to be set up before its first use. It answers 1 when that was done already, so
    // only a negative result is fatal.
    if (sodium_init() < 0) std::abort();
  });
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, '\0');
  // randombytes_uniform draws without modulo bias; 62 counts the letters without the array's
  // closing null.
  for (char& c : out) c = kLetters[randombytes_uniform(62)];
  return out;
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // POSIX leaves open whether a name that was cut short is terminated, so the last byte is set in
  // any case.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

// ---- the steps --------------------------------------------------------

Result<Mailbox, MailError> from_mailbox(const OutgoingMail& mail, const Account& account) {
  std::string fallback_name = account.name ? *account.name : account.user;
  WireAddress pair;
  // A sender without "@" is ignored as a whole, its name included; the account then supplies both.
  if (mail.from && mail.from->address.find('@') != std::string::npos) {
    pair.address = mail.from->address;
    const std::string& name = mail.from->name;
    // A blank name or one with a line break costs the sender only the name: the address stays and
    // the account's name is put beside it.
    bool unusable = trimmed(name).empty() || name.find_first_of("\r\n") != std::string::npos;
    pair.name = unusable ? fallback_name : name;
  } else {
    bool email_ok = account.email && account.email->find('@') != std::string::npos;
    // The user name may not be an address either; parse_mailbox then refuses it and the build
    // fails.
    pair.address = email_ok ? *account.email : account.user;
    pair.name = fallback_name;
  }
  return parse_mailbox(pair);
}

// A display name whose controls are blanks: a line break in it would
// survive as one in the decoded name of an encoded word.
std::string clean_display_name(std::string_view name) {
  // Controls become blanks before the trim, so those at the ends disappear too: a tab before and a
  // line break after "Info" leave "Info".
  return std::string(trim_unicode_space(controls_to_spaces(name)));
}

Result<std::vector<Mailbox>, MailError> mailboxes(const std::vector<WireAddress>& list) {
  std::vector<Mailbox> out;
  out.reserve(list.size());
  for (const WireAddress& a : list) {
    auto m = parse_mailbox({clean_display_name(a.name), a.address});
    // One invalid address fails the whole list, so no recipient is dropped unnoticed.
    if (!m) return err(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> thread_references(const OutgoingMail& mail, std::optional<std::string>& in_reply_to) {
  std::vector<std::string> list;
  auto add = [&](const std::string& id) {
    // Keeps the first occurrence, so the order of the thread survives duplicates.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  if (mail.references)
    for (const std::string& id : extract_message_ids(*mail.references))
      if (check_message_id(id)) add(id);
  // Comes after the references so that the message answered ends the list, unless it was in there
  // already. An invalid identifier leaves `in_reply_to` empty, and the field is then not written.
  if (mail.in_reply_to && check_message_id(*mail.in_reply_to)) {
    in_reply_to = *mail.in_reply_to;
    add(*mail.in_reply_to);
  }
  // Keeps the first identifier, where the thread begins, and the last 19: of 25 entries, numbers 1
  // and 7 to 25 stay.
  if (list.size() > kMostReferences) {
    std::vector<std::string> cut;
    cut.push_back(list.front());
    cut.insert(cut.end(), list.end() - (kMostReferences - 1), list.end());
    list = std::move(cut);
  }
  return list;
}

std::string generated_message_id(const BuildSources& sources) {
  std::string id = "<" + sources.alnum(kIdLetters) + "@";
  // The source itself may be an empty function, which counts as having no host name.
  std::optional<std::string> host = sources.host_name ? sources.host_name() : std::nullopt;
  // A host name that would not make a valid identifier (not UTF-8, empty,
  // or with characters a Message-ID cannot hold) is not used.
  if (!host || !is_valid_utf8(*host) || !check_message_id(id + *host + ">")) host = "localhost";
  return id + *host + ">";
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

struct DecodedAttachment {
  // Points into the caller's OutgoingMail, which has to outlive this object.
  const OutAttachment* source;
  std::optional<std::string> content_id;
  std::string bytes;
  std::string content_type;
};

Result<DecodedAttachment, MailError> decode_attachment(const OutAttachment& a, std::optional<std::string> cid) {
  // Ill-formed UTF-8 is no base64 at either end or inside.
  std::optional<std::string> bytes;
  // When the UTF-8 check fails, `bytes` stays empty and takes the same error path as text that
  // does not decode.
  if (is_valid_utf8(a.content_base64))
    bytes = base64_decode(trim_unicode_space(a.content_base64), Base64Padding::Required);
  if (!bytes) return err(bad("Anhang „" + a.name + "“ ist beschädigt"));
  // An unusable type is no error: the attachment then goes out as application/octet-stream. Only
  // damaged content makes it fail.
  std::optional<std::string> type = a.content_type ? parse_media_type(*a.content_type) : std::nullopt;
  return DecodedAttachment{&a, std::move(cid), std::move(*bytes), type.value_or("application/octet-stream")};
}

}  // namespace

const HeaderField* BuiltMessage::header(std::string_view name) const {
  // The pointer leads into this message's own list, so it must not be used after that list changes
  // or the message is gone.
  for (const HeaderField& f : headers)
    if (iequals_ascii(f.name, name)) return &f;
  return nullptr;
}

const BuildSources& system_build_sources() {
  static const BuildSources sources{random_alnum, [] { return std::chrono::system_clock::now(); },
                                    system_host_name};
  return sources;
}

Result<Mailbox, MailError> parse_mailbox(const WireAddress& address) {
  auto fail = [&] { return err(bad("Ungültige Adresse: " + address.address)); };
  std::string addr = trimmed(address.address);
  // The last "@" divides, because a quoted local part may hold one itself: "a@b"@example.com has
  // the domain example.com.
  std::size_t at = addr.rfind('@');
  if (at == std::string::npos) return fail();
  std::string_view local = std::string_view(addr).substr(0, at);
  if (!valid_local_part(local)) return fail();
  auto domain = wire_domain(std::string_view(addr).substr(at + 1));
  if (!domain) return fail();
  Mailbox m;
  // The local part stays as typed, as its case may matter to the receiving server; only the domain
  // is rewritten.
  m.address = std::string(local) + "@" + *domain;
  std::string name = trimmed(address.name);
  // A name that merely repeats the address as typed is dropped, so the address stands alone.
  if (!name.empty() && name != addr) m.name = std::move(name);
  return m;
}

std::optional<std::string> content_id_value(const OutAttachment& attachment) {
  if (!attachment.content_id) return std::nullopt;
  std::string valid = utf8_lossy(*attachment.content_id);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t start = i;
    char32_t c = decode_utf8_lossy(valid, i);
    // A control left in would make the field encoded words, which no
    // "cid:" reference matches.
    if (is_unicode_space(c) || is_control(c) || c == '<' || c == '>') continue;
    // Copies the character's original bytes, from `start` to where the decoder left `i`.
    out.append(valid, start, i - start);
  }
  // An identifier with nothing left, such as "<>", counts as none.
  if (out.empty()) return std::nullopt;
  return out;
}

Result<BuiltMessage, MailError> build_mime_message(const OutgoingMail& mail, const Account& account, bool draft) {
  return build_mime_message(mail, account, draft, system_build_sources());
}

Result<BuiltMessage, MailError> build_mime_message(const OutgoingMail& mail, const Account& account, bool draft,
                                                   const BuildSources& sources) {
  Headers headers;
  auto from = from_mailbox(mail, account);
  if (!from) return err(std::move(from.error()));
  headers.set_mailboxes("From", {*from});
  headers.set_text("Subject", mail.subject);
  std::string date = format_mail_date(sources.now());
  headers.set("Date", date, date);

  // All three lists are checked before any text or attachment is encoded, so a bad address fails
  // early.
  auto to = mailboxes(mail.to);
  if (!to) return err(std::move(to.error()));
  auto cc = mailboxes(mail.cc);
  if (!cc) return err(std::move(cc.error()));
  auto bcc = mailboxes(mail.bcc);
  if (!bcc) return err(std::move(bcc.error()));
  if (!to->empty()) headers.set_mailboxes("To", *to);
  if (!cc->empty()) headers.set_mailboxes("Cc", *cc);
  if (!bcc->empty()) headers.set_mailboxes("Bcc", *bcc);

  std::optional<std::string> in_reply_to;
  std::vector<std::string> references = thread_references(mail, in_reply_to);
  if (in_reply_to) headers.set("In-Reply-To", *in_reply_to, *in_reply_to);
  if (!references.empty()) headers.set("References", join(references, " "), join(references, " "));

  std::string message_id;
  if (mail.message_id) {
    // A given identifier that does not pass is an error; it is not quietly replaced by a generated
    // one.
    if (!check_message_id(*mail.message_id)) return err(bad("Ungültige Message-ID"));
    message_id = *mail.message_id;
  } else {
    message_id = generated_message_id(sources);
  }
  headers.set("Message-ID", message_id, message_id);

  if (mail.read_receipt) headers.set_mailboxes("Disposition-Notification-To", {*from});
  if (mail.confidential) headers.set("Sensitivity", "Company-Confidential", "Company-Confidential");
  // An unset importance equals neither word, so the value is present wherever it is read below.
  // Other values write no field.
  if (mail.importance == "high" || mail.importance == "low") {
    bool high = *mail.importance == "high";
    headers.set("Importance", *mail.importance, *mail.importance);
    std::string priority = high ? "1 (Highest)" : "5 (Lowest)";
    headers.set("X-Priority", priority, priority);
  }

  std::vector<Mailbox> reply_to;
  for (const WireAddress& a : mail.reply_addresses) {
    // Counts accepted addresses only. Invalid ones are skipped without an error, unlike those in
    // To, Cc and Bcc, and do not use up the ten places.
    if (reply_to.size() == kMostReplyAddresses) break;
    auto m = parse_mailbox({clean_display_name(a.name), a.address});
    if (m) reply_to.push_back(std::move(*m));
  }
  if (!reply_to.empty()) headers.set_mailboxes("Reply-To", reply_to);

  // Body: the plain part always, beside an HTML part when there is one.
  bool html = mail.body_html && !mail.body_html->empty();
  MimePart body = text_part("text/plain; charset=utf-8", mail.body);
  if (html) {
    std::vector<MimePart> alt;
    // The plain text goes first: RFC 2046 orders alternatives from simplest to richest, and
    // readers show the last one they can.
    alt.push_back(std::move(body));
    alt.push_back(text_part("text/html; charset=utf-8", *mail.body_html));
    body = multipart(MultipartKind::alternative, std::move(alt), sources);
  }

  // Inline images belong to the HTML; without it every attachment is a
  // regular one, whatever its content id.
  std::vector<const OutAttachment*> inline_list, regular_list;
  for (const OutAttachment& a : mail.attachments)
    (html && content_id_value(a) ? inline_list : regular_list).push_back(&a);
  // Every attachment is decoded before the first one is encoded again, so damaged content ends the
  // build before that work.
  std::vector<DecodedAttachment> inline_parts, regular_parts;
  for (const OutAttachment* a : inline_list) {
    auto d = decode_attachment(*a, content_id_value(*a));
    if (!d) return err(std::move(d.error()));
    inline_parts.push_back(std::move(*d));
  }
  for (const OutAttachment* a : regular_list) {
    auto d = decode_attachment(*a, content_id_value(*a));
    if (!d) return err(std::move(d.error()));
    regular_parts.push_back(std::move(*d));
  }
  auto to_part = [](DecodedAttachment& d) {
    Disposition disp{d.content_id.has_value(), d.content_id, d.source->name};
    MimePart p = attachment_part(disp, d.bytes, std::move(d.content_type));
    // Swapping with an empty string gives the memory back at once, which clear() need not do. The
    // encoded copy is already in `p`, so a big attachment is not held in both forms for longer
    // than needed.
    std::string().swap(d.bytes);
    return p;
  };
  // The tree grows from the inside out, each step moving the body so far into first place. HTML
  // with one inline image and one regular PDF ends as mixed(related(alternative(plain, html),
  // image), pdf).
  if (!inline_parts.empty()) {
    std::vector<MimePart> related;
    related.push_back(std::move(body));
    for (DecodedAttachment& d : inline_parts) related.push_back(to_part(d));
    body = multipart(MultipartKind::related, std::move(related), sources);
  }
  if (!regular_parts.empty()) {
    std::vector<MimePart> mixed;
    mixed.push_back(std::move(body));
    for (DecodedAttachment& d : regular_parts) mixed.push_back(to_part(d));
    body = multipart(MultipartKind::mixed, std::move(mixed), sources);
  }

  headers.set("MIME-Version", "1.0", "1.0");
  BuiltMessage out;
  out.body = std::move(body);
  out.envelope.sender = from->address;
  // With no recipient at all the sender takes that place, so the envelope is not left empty.
  if (to->empty() && cc->empty() && bcc->empty()) {
    out.envelope.recipients.push_back(from->address);
  } else {
    for (const auto* list : {&*to, &*cc, &*bcc})
      for (const Mailbox& m : *list) out.envelope.recipients.push_back(m.address);
  }
  // Only a draft keeps the field; in a message to be sent it would show the others who got a blind
  // copy. The envelope was filled from the parsed list, so those recipients are still served.
  if (!draft) headers.remove("Bcc");
  out.headers = headers.take();
  if (out.envelope.sender.empty() || out.envelope.recipients.empty()) return err(bad("Mail unvollständig"));
  return out;
}

std::string serialize_message(const BuiltMessage& message) {
  std::string out;
  // Reserving once from the estimate spares repeated copying while a large message grows.
  std::size_t size = part_size(message.body);
  for (const HeaderField& f : message.headers) size += f.name.size() + f.encoded.size() + 4;
  out.reserve(size);
  for (const HeaderField& f : message.headers) {
    out += f.name;
    out += f.encoded.empty() ? ":" : ": ";
    out += f.encoded;
    out += "\r\n";
  }
  // No blank line is written before this: the body's own fields, Content-Type first, continue the
  // header block, and write_part closes it.
  write_part(message.body, out);
  return out;
}

}  // namespace qdx::mail
