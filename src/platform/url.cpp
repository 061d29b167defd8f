// The WHATWG URL Standard's basic URL parser (without state override),
// host parser and serialiser. Works on UTF-8 bytes: every byte of a
// non-ASCII code point falls in every percent-encode set, so encoding byte
// by byte gives what encoding code points would.
#include "platform/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/percent.h"
#include "base/unicode_text.h"

namespace qdx::platform {
namespace {

// Lies outside 0 to 255, so a NUL byte in the input is not taken for the end. The character tests
// below take int and answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex(). Setting bit 0x20 folds upper case to lower: 'F'
// becomes 'f', and 'f' - 'a' + 10 is 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Also serves is_special() as the list of special schemes that have a port, so an entry added here
// changes how slashes, hosts and queries of that scheme are parsed.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special too but has no default port, hence the separate test.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Percent-encode sets, each the one before it plus a few.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// '#' is not in this set: the first one in a URL starts the fragment, and later ones are plain
// text within it.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// '#' must be escaped here, or it would start the fragment when the serialised URL is parsed
// again.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Escapes the characters that delimit an authority, so that a user name containing '@', ':' or '/'
// cannot end early in the serialised URL. The range from '[' to '^' also takes in the backslash
// and ']'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Each byte in the set becomes three characters: "é" is C3 A9 in UTF-8 and comes out as "%C3%A9".
// None of the sets contains '%', so escapes already present pass through unchanged and are not
// encoded twice.
void percent_encode_to(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Returns at least one part, which is why callers may use back() unchecked. "a.b." gives "a", "b"
// and an empty part; an empty string gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// ---- hosts

// Large values saturate: anything past 2^40 fails every later check.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" is refused since 8 is no octal
  // digit. A bare "0x" leaves no digits and counts as 0, while a bare "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    // Below 2^40 one more step stays under 2^45, so the 64-bit value cannot overflow. Once v has
    // passed the bound it stands still, but the remaining digits are still checked.
    if (v < (std::uint64_t{1} << 40)) v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // The plain digit test catches what ipv4_number() refuses: "foo.09" ends in a number, goes to
  // parse_ipv4() and fails there instead of passing as a domain.
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

// Accepts one to four numbers and writes the address as four decimal bytes. An empty part in the
// middle, as in "1..2", is not a number and fails.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the others leave. With two numbers it must stay below
  // 2^24: in "10.258" the 10 is the top byte and 258 is 0x102, which gives 10.0.1.2.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Takes the text between the brackets and returns the shortened form with brackets. piece is the
// index of the next 16-bit piece to fill; compress is the index just after the "::", or -1 while
// none has been seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon is valid only as "::". One piece is counted for it and stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed with that piece below, so a colon found here is the
    // second of a "::", and a second "::" is an error.
    if (at(p) == ':') {
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither '.' nor ':' and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail needs two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 < 0) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share a piece: "1.2" makes 1 * 0x100 + 2 = 0x0102. The index moves on
        // after the second and the fourth byte.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    // Moves the pieces after "::" to the end, leaving zeros in between. For "1::2", compress is 2
    // and piece is 3, so one swap exchanges address[2] with address[7] and gives 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting best_len at 1
    // leaves a lone zero piece written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece its trailing colon is already written, so one more completes the
      // "::"; at the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Skips leading zeros, but the last digit is written in any case, so a zero piece reads "0".
      if (d || started || shift == 0) out += kHex[d], started = true;
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Buffers from libidn2 are to be released with its own free function.
struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};

std::optional<std::string> idn2_ascii(const std::string& domain) {
  std::uint8_t* out = nullptr;
  // Nontransitional processing keeps characters such as "ß" distinct instead of mapping them to
  // "ss": "faß.de" becomes "xn--fa-hia.de".
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()), &out, IDN2_NONTRANSITIONAL);
  // Takes ownership before the result check, so the buffer is freed on both paths.
  std::unique_ptr<void, Idn2Free> owner(out);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return lowered(reinterpret_cast<const char*>(out));
}

// UTS #46 ToASCII as the standard asks for it, through libidn2. libidn2
// holds to IDNA2008 and DNS lengths where UTS #46 is laxer, so a few exotic
// names the standard maps fail here: a refusal, never a different host.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // A pure ASCII name is just lowercased; of its labels, those starting with "xn--" alone go
  // through libidn2.
  if (ascii) {
    out = lowered(domain);
    // An A-label must decode to a valid label that encodes back to itself.
    for (auto label : split_dots(out)) {
      if (label.substr(0, 4) != "xn--") continue;
      char* decoded = nullptr;
      int rc = idn2_to_unicode_8z8z(std::string(label).c_str(), &decoded, 0);
      std::unique_ptr<void, Idn2Free> owner(decoded);
      if (rc != IDN2_OK || !decoded) return std::nullopt;
      auto again = idn2_ascii(decoded);
      // Decoding alone would accept several encodings of one name; the comparison lets through
      // just the one that encoding produces.
      if (!again || *again != label) return std::nullopt;
    }
  } else {
    auto mapped = idn2_ascii(domain);
    if (!mapped) return std::nullopt;
    out = std::move(*mapped);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Chooses among three kinds of host: an IPv6 address in brackets, an opaque host for a scheme that
// is not special, and a domain or IPv4 address for a special one. An empty host passes for the
// opaque kind and fails for a domain.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the substring below has both brackets to strip.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_code_point(c)) return std::nullopt;
    std::string out;
    // '%' is not forbidden in an opaque host and is not decoded, so its escapes stay as written.
    percent_encode_to(out, input, in_c0_control_set);
    return out;
  }
  // Invalid UTF-8 would decode to U+FFFD, which IDNA refuses.
  std::string domain = percent_decode_bytes(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  // Tested on the mapped name, so escaped digits count as well: "%31.1" becomes "1.1" and then
  // 1.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the URL record and the state machine

struct Record {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Segments without their slashes; used while opaque is false, with opaque_path taking its place
  // otherwise.
  std::vector<std::string> path;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special(scheme); }
};

Record record_of(const Url& u) {
  Record r{u.scheme, u.username, u.password.value_or(""), u.host, u.port, {}, u.opaque_path, {}, u.query,
           u.fragment};
  if (u.opaque_path) {
    r.opaque_path = u.path;
  } else if (!u.path.empty()) {
    // Drops the leading slash that url_of() writes before the first segment, so the two functions
    // undo each other. "/a/b/" gives "a", "b" and an empty segment, "/" gives one empty segment,
    // and an empty path gives none.
    std::string_view rest = std::string_view(u.path).substr(1);
    while (true) {
      auto slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return r;
}

Url url_of(Record r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  if (!r.password.empty()) u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque;
  if (r.opaque) {
    u.path = std::move(r.opaque_path);
  } else {
    for (const auto& s : r.path) u.path += "/" + s;
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
// shorten_path() and file_slash() test for this form, which path() establishes by turning '|' into
// ':'.
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }
// The letter must stand as a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Escaped dots count as dots, so "%2E" cannot carry a dot segment past the path state.
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Record& r) {
  if (r.scheme == "file" && r.path.size() == 1 && normalized_drive_letter(r.path[0])) return;
  if (!r.path.empty()) r.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// Leading and trailing C0 controls and spaces go, tabs and newlines go
// anywhere, ill-formed UTF-8 becomes U+FFFD as a page's text would hold it.
std::string cleaned_input(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // From here on the parser can copy bytes one at a time and still produce valid UTF-8.
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

// One member per state of the URL standard's basic URL parser, each
// reading the code point at `p` (kEof past the end); a state that steps
// back moves `p` before it returns, and false is a failure.
class BasicParser {
 public:
  BasicParser(std::string_view raw, const Url* base_url) : in_(cleaned_input(raw)) {
    if (base_url) {
      base_record_ = record_of(*base_url);
      // Points into this very object, so a copied or moved parser would refer to the old one's
      // base. The caller runs it as a temporary in place.
      base_ = &*base_record_;
    }
  }

  // Feeds the input to the current state one byte at a time, the end included. States write into
  // url_ as they go and pass unfinished text along in buffer_.
  std::optional<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (;; ++p_) {
      c_ = at(p_);
      if (!step()) return std::nullopt;
      // Tested after the step, so a state gets to see kEof. If it steps back there, p_ is n - 1,
      // the loop goes on, and the next state reads kEof in turn.
      if (p_ >= n) break;
    }
    return url_of(std::move(url_));
  }

 private:
  bool step() {
    switch (state_) {
      case State::SchemeStart: return scheme_start();
      case State::Scheme: return scheme();
      case State::NoScheme: return no_scheme();
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority();
      case State::PathOrAuthority: return path_or_authority();
      case State::Relative: return relative();
      case State::RelativeSlash: return relative_slash();
      case State::SpecialAuthoritySlashes: return special_authority_slashes();
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes();
      case State::Authority: return authority();
      case State::Host: return host();
      case State::Port: return port();
      case State::File: return file();
      case State::FileSlash: return file_slash();
      case State::FileHost: return file_host();
      case State::PathStart: return path_start();
      case State::Path: return path();
      case State::OpaquePath: return opaque_path();
      case State::Query: return query();
      case State::Fragment: return fragment();
    }
    return false;
  }

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining() const {
    // The guard matters at the end of the input, where taking a substring past the end would
    // throw.
    if (p_ + 1 >= static_cast<std::ptrdiff_t>(in_.size())) return {};
    return std::string_view(in_).substr(static_cast<std::size_t>(p_ + 1));
  }
  // Usable at the end too, where it is empty; p_ must not be negative.
  std::string_view from_here() const { return std::string_view(in_).substr(static_cast<std::size_t>(p_)); }
  std::string_view this_byte() const { return from_here().substr(0, 1); }
  // Depends on url_.scheme, so a state has to set the scheme before it asks.
  bool special_slash() const { return url_.special() && c_ == '\\'; }
  bool ends_authority() const { return c_ == kEof || c_ == '/' || c_ == '?' || c_ == '#' || special_slash(); }

  // Enters `next` and reads the current code point again there.
  bool again(State next) {
    state_ = next;
    --p_;
    return true;
  }
  bool to(State next) {
    state_ = next;
    return true;
  }
  // Requires a base; the states that call it are entered only with one.
  void take_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  bool start_query() {
    url_.query = "";
    return to(State::Query);
  }
  bool start_fragment() {
    url_.fragment = "";
    return to(State::Fragment);
  }

  bool scheme_start() {
    if (!is_alpha(c_)) return again(State::NoScheme);
    buffer_ += lower(static_cast<char>(c_));
    return to(State::Scheme);
  }

  bool scheme() {
    if (is_alpha(c_) || is_digit(c_) || c_ == '+' || c_ == '-' || c_ == '.') {
      buffer_ += lower(static_cast<char>(c_));
      return true;
    }
    if (c_ != ':') {
      buffer_.clear();
      // What looked like a scheme was none, as in "foo/bar". The loop's increment takes p_ from -1
      // to 0, so everything is read again as a relative reference.
      p_ = -1;
      return to(State::NoScheme);
    }
    url_.scheme = std::exchange(buffer_, {});
    if (url_.scheme == "file") return to(State::File);
    // A base of the same scheme makes "https:foo" relative to it; without one, the next line reads
    // "foo" as the host.
    if (url_.special() && base_ && base_->scheme == url_.scheme) return to(State::SpecialRelativeOrAuthority);
    if (url_.special()) return to(State::SpecialAuthoritySlashes);
    if (remaining().substr(0, 1) == "/") {
      ++p_;
      return to(State::PathOrAuthority);
    }
    // Nothing but the scheme is followed by a slash-free rest here, as in "mailto:x", so the path
    // is one opaque string.
    url_.opaque = true;
    return to(State::OpaquePath);
  }

  bool no_scheme() {
    // A base with an opaque path has no segments to resolve against, so it accepts only a
    // fragment: "#a" against "mailto:x" gives "mailto:x#a".
    if (!base_ || (base_->opaque && c_ != '#')) return false;
    if (!base_->opaque) return again(base_->scheme == "file" ? State::File : State::Relative);
    url_.scheme = base_->scheme;
    url_.opaque = true;
    url_.opaque_path = base_->opaque_path;
    url_.query = base_->query;
    return start_fragment();
  }

  bool special_relative_or_authority() {
    if (c_ == '/' && remaining().substr(0, 1) == "/") {
      ++p_;
      return to(State::SpecialAuthorityIgnoreSlashes);
    }
    return again(State::Relative);
  }

  bool path_or_authority() { return c_ == '/' ? to(State::Authority) : again(State::Path); }

  bool relative() {
    url_.scheme = base_->scheme;
    if (c_ == '/' || special_slash()) return to(State::RelativeSlash);
    take_base_authority();
    // Path and query are taken over first and then cut back as needed: "?q" replaces the query,
    // "#f" keeps both, and an empty reference keeps both as well.
    url_.path = base_->path;
    url_.query = base_->query;
    if (c_ == '?') return start_query();
    if (c_ == '#') return start_fragment();
    if (c_ == kEof) return true;
    url_.query.reset();
    // The last segment gives way to the new one: "c" against "/a/b" gives "/a/c".
    shorten_path(url_);
    return again(State::Path);
  }

  bool relative_slash() {
    if (url_.special() && (c_ == '/' || c_ == '\\')) return to(State::SpecialAuthorityIgnoreSlashes);
    if (c_ == '/') return to(State::Authority);
    // The slash is already consumed and url_.path is still empty, so the reference starts from the
    // root of the base's host.
    take_base_authority();
    return again(State::Path);
  }

  bool special_authority_slashes() {
    if (c_ == '/' && remaining().substr(0, 1) == "/") {
      ++p_;
      return to(State::SpecialAuthorityIgnoreSlashes);
    }
    return again(State::SpecialAuthorityIgnoreSlashes);
  }

  bool special_authority_ignore_slashes() {
    return c_ != '/' && c_ != '\\' ? again(State::Authority) : true;
  }

  // Collects text until an '@' proves it to be user information or a delimiter proves it to be
  // host and port.
  bool authority() {
    if (c_ == '@') {
      // "a@b@host": the earlier "@" belongs to the user information.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      // For "a@b@host" the user name is "a" after the first '@'; the second sends "%40b" through
      // here and makes it "a%40b". The first ':' separates the password and later ones are
      // encoded: "u:p:q@h" gives the password "p%3Aq".
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_to(password_token_seen_ ? url_.password : url_.username, std::string_view(&b, 1),
                          in_userinfo_set);
      }
      buffer_.clear();
      return true;
    }
    if (ends_authority()) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      return to(State::Host);
    }
    buffer_ += static_cast<char>(c_);
    return true;
  }

  bool take_host() {
    auto parsed = parse_host(buffer_, url_.special());
    if (!parsed) return false;
    url_.host = std::move(parsed);
    buffer_.clear();
    return true;
  }

  bool host() {
    // Colons inside brackets belong to an IPv6 address; one outside starts the port.
    if (c_ == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      return take_host() && to(State::Port);
    }
    if (ends_authority()) {
      // The delimiter is left for the path-start state to read again.
      --p_;
      if (url_.special() && buffer_.empty()) return false;
      return take_host() && to(State::PathStart);
    }
    if (c_ == '[') inside_brackets_ = true;
    if (c_ == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c_);
    return true;
  }

  bool port() {
    if (is_digit(c_)) {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    if (!ends_authority()) return false;
    if (!buffer_.empty()) {
      // Saturates past the range, which fails as it should.
      unsigned long v = std::strtoul(buffer_.c_str(), nullptr, 10);
      if (v > 65535) return false;
      if (default_port(url_.scheme) == v) url_.port.reset();
      else url_.port = static_cast<std::uint16_t>(v);
      buffer_.clear();
    }
    return again(State::PathStart);
  }

  bool file() {
    url_.scheme = "file";
    // An empty host rather than none, so that the URL is written with "//".
    url_.host = "";
    if (c_ == '/' || c_ == '\\') return to(State::FileSlash);
    if (!base_ || base_->scheme != "file") return again(State::Path);
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c_ == '?') return start_query();
    if (c_ == '#') return start_fragment();
    if (c_ == kEof) return true;
    url_.query.reset();
    // A reference such as "C|/x" brings its own drive, so the base path is dropped whole;
    // otherwise only its last segment goes.
    if (!starts_with_drive_letter(from_here())) shorten_path(url_);
    else url_.path.clear();
    return again(State::Path);
  }

  bool file_slash() {
    if (c_ == '/' || c_ == '\\') return to(State::FileHost);
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_drive_letter(from_here()) && !base_->path.empty() && normalized_drive_letter(base_->path[0]))
        url_.path.push_back(base_->path[0]);
    }
    return again(State::Path);
  }

  bool file_host() {
    if (!(c_ == kEof || c_ == '/' || c_ == '\\' || c_ == '?' || c_ == '#')) {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    // The buffer is then the path's first segment.
    if (drive_letter(buffer_)) return again(State::Path);
    if (buffer_.empty()) {
      url_.host = "";
      return again(State::PathStart);
    }
    auto parsed = parse_host(buffer_, true);
    if (!parsed) return false;
    url_.host = *parsed == "localhost" ? "" : std::move(*parsed);
    buffer_.clear();
    return again(State::PathStart);
  }

  bool path_start() {
    if (url_.special()) {
      state_ = State::Path;
      if (c_ != '/' && c_ != '\\') --p_;
      return true;
    }
    if (c_ == '?') return start_query();
    if (c_ == '#') return start_fragment();
    if (c_ == kEof) return true;
    state_ = State::Path;
    if (c_ != '/') --p_;
    return true;
  }

  bool path() {
    if (!(c_ == kEof || c_ == '/' || special_slash() || c_ == '?' || c_ == '#')) {
      // Encoded while collecting, so the dot tests below see the segment as it will be stored.
      percent_encode_to(buffer_, this_byte(), in_path_set);
      return true;
    }
    const bool slash = c_ == '/' || special_slash();
    if (double_dot(buffer_)) {
      shorten_path(url_);
      // A dot segment at the end leaves a trailing slash: "/a/b/.." gives "/a/", while "/a/b/../c"
      // gives "/a/c" without an empty segment.
      if (!slash) url_.path.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // Only the first segment of a file path can be a drive letter: "C|" is stored as "C:".
      if (url_.scheme == "file" && url_.path.empty() && drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c_ == '?') return start_query();
    if (c_ == '#') return start_fragment();
    return true;
  }

  bool opaque_path() {
    if (c_ == '?') return start_query();
    if (c_ == '#') return start_fragment();
    if (c_ == ' ') {
      // A space before "?" or "#" would be lost to trimming when the
      // serialised form is parsed again.
      auto next = remaining().substr(0, 1);
      url_.opaque_path += next == "?" || next == "#" ? "%20" : " ";
    } else if (c_ != kEof) {
      percent_encode_to(url_.opaque_path, this_byte(), in_c0_control_set);
    }
    return true;
  }

  bool query() {
    if (c_ != kEof && c_ != '#') {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    // Encoded in one go at the end. In special URLs the apostrophe is escaped as well.
    percent_encode_to(*url_.query, buffer_, url_.special() ? in_special_query_set : in_query_set);
    buffer_.clear();
    return c_ == '#' ? start_fragment() : true;
  }

  bool fragment() {
    if (c_ != kEof) percent_encode_to(*url_.fragment, this_byte(), in_fragment_set);
    return true;
  }

  const std::string in_;
  std::optional<Record> base_record_;
  const Record* base_ = nullptr;
  Record url_;
  State state_ = State::SchemeStart;
  // Text of the unit being read. A state hands it on empty, except that a drive letter found in
  // place of a file host stays for the path state.
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
  // Signed: a state may step back before the first byte.
  std::ptrdiff_t p_ = 0;
  int c_ = kEof;
};

std::optional<Url> basic_parse(std::string_view raw, const Url* base_url) {
  return BasicParser(raw, base_url).run();
}

}  // namespace

// These would end or split the host when the URL is read again, so a host containing one is
// refused rather than escaped.
bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  // A '%' at this point is left over from decoding "%25", since domains are checked after they
  // have been decoded.
  return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

std::optional<Url> parse_url(std::string_view text) { return basic_parse(text, nullptr); }

std::optional<Url> parse_url(std::string_view text, const Url& base) { return basic_parse(text, &base); }

// Writes the parts back without encoding anything, as parsing has already done that. With no host,
// the path "//x" is written as "foo:/.//x", and parsing that drops the "." segment again.
std::string url_href(const Url& u, bool with_fragment) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    // A password without a user name still needs the '@', as in ":pw@h".
    if (!u.username.empty() || u.password) {
      out += u.username;
      if (u.password) out += ":" + *u.password;
      out += "@";
    }
    out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  } else if (!u.opaque_path && u.path.size() > 1 && u.path[0] == '/' && u.path[1] == '/') {
    // Without it the empty first segment would read as an authority.
    out += "/.";
  }
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (with_fragment && u.fragment) out += "#" + *u.fragment;
  return out;
}

std::string fragment_percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  percent_encode_to(out, text, in_fragment_set);
  return out;
}

}  // namespace qdx::platform
