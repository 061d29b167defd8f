// The response grammar of RFC 3501 and RFC 9051 with the extensions the
// mail engine meets (CONDSTORE/QRESYNC, UIDPLUS, ESEARCH, QUOTA, ID,
// ENABLE, LIST-EXTENDED/LIST-STATUS). One function per production; every
// expect-style step records the first error and turns the rest into no-ops,
// so the functions read like the grammar and the result is checked once.
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "mail/imap/decoder.h"

namespace qdx::mail::imap {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ctl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// ATOM-CHAR. Bytes above 127 are let through: servers put UTF-8 into
// keywords and mailbox names.
bool is_atom_char(char c) {
  if (is_ctl(c)) return false;
  switch (c) {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

// The unquoted form of astring, wider than the grammar: some servers send
// mailbox names with "*", "%" or "\" unquoted.
bool is_astring_char(char c) {
  if (is_ctl(c)) return false;
  switch (c) {
    case '(': case ')': case '{': case ' ': case '"':
      return false;
    default:
      return true;
  }
}

bool is_tag_char(char c) { return is_atom_char(c) && c != '+'; }

class Parser {
 public:
  Parser(std::string_view in, const Limits& limits) : in_(in), limits_(limits) {
    // The final line end is not part of any production but crlf.
    text_end_ = in_.size();
    if (text_end_ > 0 && in_[text_end_ - 1] == '\n') {
      --text_end_;
      if (text_end_ > 0 && in_[text_end_ - 1] == '\r') --text_end_;
    }
  }

  Result<Response, Error> response();
  // For resp-text-code arguments: the whole input is one production.
  bool parse_code_args(ResponseCode& code);

 private:
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.max_depth) p.fail("nesting deeper than " + std::to_string(p.limits_.max_depth));
    }
    ~Depth() { --p.depth_; }
  };

  bool ok() const { return !err_; }
  void fail(const std::string& what) {
    if (!err_) err_ = what + " at byte " + std::to_string(pos_);
  }
  char peek(std::size_t k = 0) const { return pos_ + k < text_end_ ? in_[pos_ + k] : '\0'; }
  bool at_text_end() const { return pos_ >= text_end_; }

  // ---- terminals ----
  bool try_char(char c) {
    if (ok() && pos_ < text_end_ && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_char(char c, const char* what) {
    if (ok() && !try_char(c)) fail(std::string("expected ") + what);
  }
  void skip_spaces() {
    while (ok() && peek() == ' ') ++pos_;
  }
  // SP. More than one space is taken as one: a few servers double them.
  bool try_sp() {
    if (!ok() || peek() != ' ') return false;
    skip_spaces();
    return true;
  }
  void expect_sp() {
    if (ok() && !try_sp()) fail("expected space");
  }
  // A list element follows (not the list's end and not the line's end).
  bool more_in_list() const { return ok() && !at_text_end() && peek() != ')'; }
  bool try_keyword(std::string_view kw) {
    if (!ok() || pos_ + kw.size() > text_end_) return false;
    if (!iequals_ascii(in_.substr(pos_, kw.size()), kw)) return false;
    if (pos_ + kw.size() < text_end_ && is_atom_char(in_[pos_ + kw.size()])) return false;
    pos_ += kw.size();
    return true;
  }
  bool try_nil() { return try_keyword("NIL"); }
  void expect_crlf() {
    if (!ok()) return;
    // Trailing spaces before the line end are tolerated.
    skip_spaces();
    if (pos_ != text_end_ || text_end_ == in_.size()) {
      fail(pos_ != text_end_ ? "unexpected data before line end" : "missing line end");
      return;
    }
    pos_ = in_.size();
  }
  std::string_view rest_of_line() {
    if (!ok()) return {};
    std::string_view s = in_.substr(pos_, text_end_ - pos_);
    pos_ = text_end_;
    return s;
  }

  // ---- basic productions ----
  std::string atom();
  std::uint32_t number();
  std::uint64_t number64();
  std::string quoted();
  std::string literal();
  std::string string_();
  std::optional<std::string> nstring();
  std::string astring();
  std::string tag();
  std::string flag();
  std::vector<std::string> flag_list();
  SeqRange seq_range();
  SequenceSet sequence_set();
  std::string_view value_raw();  // tagged-ext-val / body-extension, kept raw
  std::string mailbox() { return astring(); }

  // ---- responses ----
  ResponseData response_data();
  void resp_text(StatusResponse& s);
  ResponseCode resp_text_code();
  CapabilityData capability_data();
  SearchData mailbox_data_search();
  ESearchData esearch_response();
  ListData mailbox_list(bool lsub);
  StatusData status_response();
  VanishedData vanished_response();
  QuotaData quota_response();
  QuotaRootData quotaroot_response();
  IdData id_response();
  FetchData msg_att(std::uint32_t seq);
  void msg_att_item(FetchData& f);
  void section(BodySection& s);
  Envelope envelope();
  std::vector<Address> env_address_list();
  Address address();
  BodyStructure body();
  void body_type_1part(BodyStructure& b);
  void body_type_mpart(BodyStructure& b);
  void body_ext_1part(BodyStructure& b);
  void body_ext_tail(BodyStructure& b);
  std::optional<BodyParams> body_fld_param();
  std::optional<Disposition> body_fld_dsp();
  std::vector<std::string> body_fld_lang();
  std::uint32_t body_fld_number();
  UnknownData unknown(std::string keyword);

  std::string_view in_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t text_end_ = 0;
  std::size_t depth_ = 0;
  std::optional<std::string> err_;
};

// ---------------------------------------------------------------- basics

std::string Parser::atom() {
  if (!ok()) return {};
  std::size_t start = pos_;
  while (pos_ < text_end_ && is_atom_char(in_[pos_])) ++pos_;
  if (pos_ == start) fail("expected atom");
  return std::string(in_.substr(start, pos_ - start));
}

std::uint32_t Parser::number() {
  std::uint64_t v = number64();
  if (ok() && v > 0xFFFFFFFFu) fail("number out of range");
  return ok() ? static_cast<std::uint32_t>(v) : 0;
}

std::uint64_t Parser::number64() {
  if (!ok()) return 0;
  if (!is_digit(peek())) {
    fail("expected number");
    return 0;
  }
  std::uint64_t v = 0;
  while (is_digit(peek())) {
    auto d = static_cast<std::uint64_t>(peek() - '0');
    if (v > (UINT64_MAX - d) / 10) {
      fail("number out of range");
      return 0;
    }
    v = v * 10 + d;
    ++pos_;
  }
  return v;
}

std::string Parser::quoted() {
  expect_char('"', "quoted string");
  std::string out;
  while (ok()) {
    if (at_text_end() || peek() == '\r' || peek() == '\n') {
      fail("unterminated quoted string");
      break;
    }
    char c = in_[pos_++];
    if (c == '"') break;
    if (c == '\\') {
      if (at_text_end()) continue;  // reported as unterminated above
      // The grammar allows only \\ and \"; other escapes are taken as the
      // escaped byte, which is what the sender meant.
      c = in_[pos_++];
    }
    out.push_back(c);
  }
  return ok() ? out : std::string();
}

std::string Parser::literal() {
  if (!ok()) return {};
  try_char('~');  // literal8 (BINARY)
  expect_char('{', "literal");
  std::uint64_t n = number64();
  expect_char('}', "\"}\"");
  try_char('\r');
  // The line end after "{n}" lies before text_end_ unless the literal is the
  // last thing; pos_ may point at it either way.
  if (ok()) {
    if (pos_ < in_.size() && in_[pos_] == '\n')
      ++pos_;
    else
      fail("expected line end after literal length");
  }
  if (!ok()) return {};
  if (n > limits_.max_literal || n > in_.size() - pos_) {
    fail("literal longer than the response");
    return {};
  }
  std::string out(in_.substr(pos_, static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  // A literal at the very end of the response would have eaten the final
  // line end from text_end_'s view; keep text_end_ ahead of pos_.
  if (pos_ > text_end_) fail("literal runs into the line end");
  return out;
}

std::string Parser::string_() {
  if (!ok()) return {};
  if (peek() == '"') return quoted();
  if (peek() == '{' || (peek() == '~' && peek(1) == '{')) return literal();
  fail("expected string");
  return {};
}

std::optional<std::string> Parser::nstring() {
  if (try_nil()) return std::nullopt;
  std::string s = string_();
  if (!ok()) return std::nullopt;
  return s;
}

std::string Parser::astring() {
  if (!ok()) return {};
  if (peek() == '"' || peek() == '{' || (peek() == '~' && peek(1) == '{')) return string_();
  std::size_t start = pos_;
  while (pos_ < text_end_ && is_astring_char(in_[pos_])) ++pos_;
  if (pos_ == start) fail("expected astring");
  return std::string(in_.substr(start, pos_ - start));
}

std::string Parser::tag() {
  std::size_t start = pos_;
  while (pos_ < text_end_ && is_tag_char(in_[pos_])) ++pos_;
  if (pos_ == start) fail("expected tag");
  return std::string(in_.substr(start, pos_ - start));
}

// flag / flag-fetch / flag-perm / mbx-list-flag.
std::string Parser::flag() {
  if (!ok()) return {};
  std::size_t start = pos_;
  if (try_char('\\')) {
    if (!try_char('*')) atom();
  } else {
    // Keywords: astring characters without "]" would be the grammar; some
    // servers use "[" and "]" in keywords ("[Gmail]" labels), so take both.
    while (pos_ < text_end_ && is_astring_char(in_[pos_]) && in_[pos_] != '\\') ++pos_;
    if (pos_ == start) fail("expected flag");
  }
  return ok() ? std::string(in_.substr(start, pos_ - start)) : std::string();
}

std::vector<std::string> Parser::flag_list() {
  std::vector<std::string> flags;
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    flags.push_back(flag());
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return flags;
}

SeqRange Parser::seq_range() {
  auto seq_number = [this]() -> std::uint32_t { return try_char('*') ? kSeqStar : number(); };
  std::uint32_t a = seq_number();
  std::uint32_t b = a;
  if (try_char(':')) b = seq_number();
  return {std::min(a, b), std::max(a, b)};
}

SequenceSet Parser::sequence_set() {
  SequenceSet set;
  set.push_back(seq_range());
  while (ok() && try_char(',')) set.push_back(seq_range());
  return ok() ? set : SequenceSet{};
}

std::string_view Parser::value_raw() {
  std::size_t start = pos_;
  if (!ok()) return {};
  if (peek() == '(') {
    Depth d(*this);
    ++pos_;
    skip_spaces();
    while (more_in_list()) {
      value_raw();
      skip_spaces();
    }
    expect_char(')', "\")\"");
  } else if (peek() == '"' || peek() == '{' || (peek() == '~' && peek(1) == '{')) {
    string_();
  } else {
    while (pos_ < text_end_ && peek() != ' ' && peek() != '(' && peek() != ')' && !is_ctl(peek())) {
      if (peek() == '"') break;
      ++pos_;
    }
    if (pos_ == start) fail("expected value");
  }
  return ok() ? in_.substr(start, pos_ - start) : std::string_view();
}

UnknownData Parser::unknown(std::string keyword) {
  UnknownData u;
  u.keyword = std::move(keyword);
  u.raw = std::string(in_.substr(0, text_end_));
  pos_ = text_end_;
  return u;
}

// ---------------------------------------------------------------- response

Result<Response, Error> Parser::response() {
  Response r;
  if (try_char('+')) {
    // continue-req: "+" SP (resp-text / base64); a bare "+" is common.
    try_char(' ');
    r.data = Continuation{std::string(rest_of_line())};
  } else if (try_char('*')) {
    expect_sp();
    r.data = response_data();
  } else {
    StatusResponse s;
    s.tag = tag();
    expect_sp();
    std::string word = to_ascii_upper(atom());
    if (word == "OK") s.status = Status::Ok;
    else if (word == "NO") s.status = Status::No;
    else if (word == "BAD") s.status = Status::Bad;
    // Not valid tagged, but kept so that the runner can report it.
    else if (word == "PREAUTH") s.status = Status::Preauth;
    else if (word == "BYE") s.status = Status::Bye;
    else if (ok()) fail("unknown status \"" + word + "\"");
    resp_text(s);
    r.data = std::move(s);
  }
  expect_crlf();
  if (err_) return err(parse_error(*err_));
  return r;
}

ResponseData Parser::response_data() {
  if (!ok()) return UnknownData{};
  if (is_digit(peek())) {
    std::uint32_t n = number();
    expect_sp();
    std::size_t kw_start = pos_;
    while (pos_ < text_end_ && is_atom_char(in_[pos_])) ++pos_;
    std::string kw = to_ascii_upper(in_.substr(kw_start, pos_ - kw_start));
    if (!ok()) return UnknownData{};
    if (kw == "EXISTS") return ExistsData{n};
    if (kw == "RECENT") return RecentData{n};
    if (kw == "EXPUNGE") return ExpungeData{n};
    if (kw == "FETCH") {
      expect_sp();
      return msg_att(n);
    }
    return unknown(kw);
  }
  std::size_t kw_start = pos_;
  while (pos_ < text_end_ && is_atom_char(in_[pos_])) ++pos_;
  std::string kw = to_ascii_upper(in_.substr(kw_start, pos_ - kw_start));
  if (kw == "OK" || kw == "NO" || kw == "BAD" || kw == "PREAUTH" || kw == "BYE") {
    StatusResponse s;
    s.status = kw == "OK"    ? Status::Ok
               : kw == "NO"  ? Status::No
               : kw == "BAD" ? Status::Bad
               : kw == "BYE" ? Status::Bye
                             : Status::Preauth;
    resp_text(s);
    return s;
  }
  if (kw == "CAPABILITY") return capability_data();
  if (kw == "FLAGS") {
    expect_sp();
    return FlagsData{flag_list()};
  }
  if (kw == "LIST" || kw == "LSUB") return mailbox_list(kw == "LSUB");
  if (kw == "SEARCH") return mailbox_data_search();
  if (kw == "ESEARCH") return esearch_response();
  if (kw == "STATUS") return status_response();
  if (kw == "VANISHED") return vanished_response();
  if (kw == "QUOTA") return quota_response();
  if (kw == "QUOTAROOT") return quotaroot_response();
  if (kw == "ENABLED") {
    CapabilityData c = capability_data();
    return EnabledData{std::move(c.caps)};
  }
  if (kw == "ID") return id_response();
  return unknown(kw);
}

// resp-text = ["[" resp-text-code "]" SP] text. Servers send "* OK" with no
// text at all, or a code without text; both are taken.
void Parser::resp_text(StatusResponse& s) {
  if (!try_sp()) return;
  if (peek() == '[') {
    std::size_t save = pos_;
    ResponseCode code = resp_text_code();
    if (ok()) {
      s.code = std::move(code);
      skip_spaces();
    } else {
      // A "[" that opens no code (a greeting "[host] ready") is plain text.
      err_.reset();
      pos_ = save;
    }
  }
  s.text = std::string(rest_of_line());
}

ResponseCode Parser::resp_text_code() {
  ResponseCode code;
  expect_char('[', "\"[\"");
  std::size_t start = pos_;
  while (pos_ < text_end_ && is_atom_char(in_[pos_])) ++pos_;
  code.name = to_ascii_upper(in_.substr(start, pos_ - start));
  if (ok() && code.name.empty()) fail("expected response code");
  if (try_sp()) {
    std::size_t args = pos_;
    bool in_quote = false;
    while (pos_ < text_end_ && (in_quote || in_[pos_] != ']')) {
      if (in_[pos_] == '\\' && in_quote && pos_ + 1 < text_end_) ++pos_;
      else if (in_[pos_] == '"') in_quote = !in_quote;
      ++pos_;
    }
    code.args = std::string(in_.substr(args, pos_ - args));
    while (!code.args.empty() && code.args.back() == ' ') code.args.pop_back();
  }
  expect_char(']', "\"]\"");
  if (!ok()) return code;

  static const std::pair<std::string_view, CodeKind> kinds[] = {
      {"ALERT", CodeKind::Alert},
      {"BADCHARSET", CodeKind::BadCharset},
      {"CAPABILITY", CodeKind::Capability},
      {"PARSE", CodeKind::Parse},
      {"PERMANENTFLAGS", CodeKind::PermanentFlags},
      {"READ-ONLY", CodeKind::ReadOnly},
      {"READ-WRITE", CodeKind::ReadWrite},
      {"TRYCREATE", CodeKind::TryCreate},
      {"UIDNEXT", CodeKind::UidNext},
      {"UIDVALIDITY", CodeKind::UidValidity},
      {"UNSEEN", CodeKind::Unseen},
      {"HIGHESTMODSEQ", CodeKind::HighestModSeq},
      {"NOMODSEQ", CodeKind::NoModSeq},
      {"APPENDUID", CodeKind::AppendUid},
      {"COPYUID", CodeKind::CopyUid},
      {"UIDNOTSTICKY", CodeKind::UidNotSticky},
      {"MODIFIED", CodeKind::Modified},
      {"CLOSED", CodeKind::Closed},
  };
  for (const auto& [name, kind] : kinds)
    if (code.name == name) code.kind = kind;
  if (code.kind == CodeKind::Other) return code;
  // Arguments that do not read as their code's grammar leave the code as
  // Other with its raw text: a sloppy code must not cost the whole answer.
  Parser sub(code.args, limits_);
  sub.text_end_ = code.args.size();
  if (!sub.parse_code_args(code)) {
    ResponseCode raw;
    raw.name = std::move(code.name);
    raw.args = std::move(code.args);
    return raw;
  }
  return code;
}

bool Parser::parse_code_args(ResponseCode& code) {
  switch (code.kind) {
    case CodeKind::BadCharset:
      if (peek() == '(') {
        ++pos_;
        skip_spaces();
        while (more_in_list()) {
          code.atoms.push_back(astring());
          skip_spaces();
        }
        expect_char(')', "\")\"");
      }
      break;
    case CodeKind::Capability:
      while (ok() && !at_text_end()) {
        code.atoms.push_back(atom());
        skip_spaces();
      }
      break;
    case CodeKind::PermanentFlags:
      code.atoms = flag_list();
      break;
    case CodeKind::UidNext:
    case CodeKind::UidValidity:
    case CodeKind::Unseen:
      code.number = number();
      break;
    case CodeKind::HighestModSeq:
      code.number = number64();
      break;
    case CodeKind::AppendUid:
      code.uidvalidity = number();
      expect_sp();
      code.dest = sequence_set();
      break;
    case CodeKind::CopyUid:
      code.uidvalidity = number();
      expect_sp();
      code.source = sequence_set();
      expect_sp();
      code.dest = sequence_set();
      break;
    case CodeKind::Modified:
      code.source = sequence_set();
      break;
    default:
      // Codes without arguments: whatever followed stays in args.
      return true;
  }
  skip_spaces();
  return ok() && at_text_end();
}

CapabilityData Parser::capability_data() {
  CapabilityData c;
  while (try_sp()) {
    if (at_text_end()) break;
    c.caps.push_back(atom());
  }
  return c;
}

// "SEARCH" *(SP nz-number) [SP "(" "MODSEQ" SP mod-sequence-value ")"]
SearchData Parser::mailbox_data_search() {
  SearchData s;
  while (try_sp()) {
    if (at_text_end()) break;
    if (try_char('(')) {
      skip_spaces();
      if (!try_keyword("MODSEQ")) fail("expected MODSEQ");
      expect_sp();
      s.modseq = number64();
      skip_spaces();
      expect_char(')', "\")\"");
    } else {
      s.nums.push_back(number());
    }
  }
  return s;
}

// "ESEARCH" [search-correlator] [SP "UID"] *(SP search-return-data)
ESearchData Parser::esearch_response() {
  ESearchData e;
  while (try_sp()) {
    if (at_text_end()) break;
    if (try_char('(')) {
      skip_spaces();
      if (!try_keyword("TAG")) fail("expected TAG");
      expect_sp();
      e.tag = string_();
      skip_spaces();
      expect_char(')', "\")\"");
      continue;
    }
    std::string name = to_ascii_upper(atom());
    if (!ok()) break;
    if (name == "UID") {
      e.uid = true;
      continue;
    }
    expect_sp();
    if (name == "MIN") e.min = number();
    else if (name == "MAX") e.max = number();
    else if (name == "COUNT") e.count = number();
    else if (name == "ALL") e.all = sequence_set();
    else if (name == "MODSEQ") e.modseq = number64();
    else e.other.emplace_back(name, std::string(value_raw()));
  }
  return e;
}

// mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil)
//                SP mailbox [SP mbox-list-extended]
ListData Parser::mailbox_list(bool lsub) {
  ListData l;
  l.lsub = lsub;
  expect_sp();
  l.attributes = flag_list();
  expect_sp();
  if (!try_nil()) l.delimiter = quoted();
  expect_sp();
  l.mailbox = mailbox();
  if (try_sp() && peek() == '(') {
    std::string_view ext = value_raw();
    if (ext.size() >= 2) l.extended = std::string(ext.substr(1, ext.size() - 2));
  }
  return l;
}

// "STATUS" SP mailbox SP "(" [status-att-val *(SP status-att-val)] ")"
StatusData Parser::status_response() {
  StatusData s;
  expect_sp();
  s.mailbox = mailbox();
  expect_sp();
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    StatusItem item;
    item.name = to_ascii_upper(atom());
    expect_sp();
    if (is_digit(peek()))
      item.value = number64();
    else
      item.raw = std::string(value_raw());
    s.items.push_back(std::move(item));
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return s;
}

// "VANISHED" [SP "(EARLIER)"] SP known-uids
VanishedData Parser::vanished_response() {
  VanishedData v;
  expect_sp();
  if (try_char('(')) {
    skip_spaces();
    if (!try_keyword("EARLIER")) fail("expected EARLIER");
    skip_spaces();
    expect_char(')', "\")\"");
    expect_sp();
    v.earlier = true;
  }
  v.uids = sequence_set();
  return v;
}

// "QUOTA" SP quota-root-name SP "(" [quota-resource *(SP quota-resource)] ")"
QuotaData Parser::quota_response() {
  QuotaData q;
  expect_sp();
  q.root = astring();
  expect_sp();
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    QuotaResource r;
    r.name = to_ascii_upper(atom());
    expect_sp();
    r.usage = number64();
    expect_sp();
    r.limit = number64();
    q.resources.push_back(std::move(r));
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return q;
}

// "QUOTAROOT" SP mailbox *(SP quota-root-name)
QuotaRootData Parser::quotaroot_response() {
  QuotaRootData q;
  expect_sp();
  q.mailbox = mailbox();
  while (try_sp()) {
    if (at_text_end()) break;
    q.roots.push_back(astring());
  }
  return q;
}

// "ID" SP ("(" string SP nstring *(SP string SP nstring) ")" / nil)
IdData Parser::id_response() {
  IdData id;
  expect_sp();
  if (try_nil()) return id;
  id.params.emplace();
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    std::string key = string_();
    expect_sp();
    std::optional<std::string> value = nstring();
    id.params->emplace_back(std::move(key), std::move(value));
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return id;
}

// ---------------------------------------------------------------- FETCH

// msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP ...) ")"
FetchData Parser::msg_att(std::uint32_t seq) {
  FetchData f;
  f.seq = seq;
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    std::size_t before = pos_;
    msg_att_item(f);
    if (ok() && pos_ == before) fail("empty FETCH item");
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return f;
}

void Parser::msg_att_item(FetchData& f) {
  std::size_t start = pos_;
  while (pos_ < text_end_ && is_atom_char(in_[pos_]) && in_[pos_] != '[') ++pos_;
  std::string name = to_ascii_upper(in_.substr(start, pos_ - start));
  if (name.empty()) {
    fail("expected FETCH item");
    return;
  }
  if (peek() == '[') {
    // BODY[section]<origin> SP nstring, BINARY[...] SP (nstring / literal8).
    if (name == "BODY" || name == "BINARY" || name == "BODY.PEEK" || name == "BINARY.PEEK") {
      BodySection s;
      s.name = name.substr(0, name.find('.'));
      section(s);
      if (try_char('<')) {
        s.origin = number();
        expect_char('>', "\">\"");
      }
      expect_sp();
      s.data = nstring();
      f.sections.push_back(std::move(s));
      return;
    }
    // BINARY.SIZE[...] and items this model does not know: kept raw.
    std::size_t close = in_.find(']', pos_);
    if (close == std::string_view::npos || close >= text_end_) {
      fail("unterminated section");
      return;
    }
    pos_ = close + 1;
    name = to_ascii_upper(in_.substr(start, pos_ - start));
    expect_sp();
    f.other.emplace_back(std::move(name), std::string(value_raw()));
    return;
  }
  expect_sp();
  if (!ok()) return;
  if (name == "UID") {
    f.uid = number();
  } else if (name == "FLAGS") {
    f.flags = flag_list();
  } else if (name == "INTERNALDATE") {
    f.internal_date = nstring();
  } else if (name == "RFC822.SIZE") {
    f.rfc822_size = number64();
  } else if (name == "ENVELOPE") {
    f.envelope = envelope();
  } else if (name == "BODYSTRUCTURE" || name == "BODY") {
    f.body_structure = body();
  } else if (name == "MODSEQ") {
    expect_char('(', "\"(\"");
    skip_spaces();
    f.modseq = number64();
    skip_spaces();
    expect_char(')', "\")\"");
  } else if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
    BodySection s;
    s.name = name;
    s.data = nstring();
    f.sections.push_back(std::move(s));
  } else {
    f.other.emplace_back(std::move(name), std::string(value_raw()));
  }
}

// section: "[", an optional part number and text specifier, "]"
void Parser::section(BodySection& s) {
  expect_char('[', "\"[\"");
  std::size_t start = pos_;
  // section-part = nz-number *("." nz-number)
  while (ok() && is_digit(peek())) {
    s.part.push_back(number());
    if (!try_char('.')) break;
  }
  std::size_t spec_start = pos_;
  while (pos_ < text_end_ && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z') || peek() == '.'))
    ++pos_;
  s.specifier = to_ascii_upper(in_.substr(spec_start, pos_ - spec_start));
  if (s.specifier == "HEADER.FIELDS" || s.specifier == "HEADER.FIELDS.NOT") {
    expect_sp();
    expect_char('(', "\"(\"");
    skip_spaces();
    while (more_in_list()) {
      s.fields.push_back(astring());
      skip_spaces();
    }
    expect_char(')', "\")\"");
  } else if (ok() && !s.specifier.empty() && s.specifier != "HEADER" && s.specifier != "TEXT" && s.specifier != "MIME") {
    fail("unknown section \"" + s.specifier + "\"");
  }
  if (ok()) s.section = std::string(in_.substr(start, pos_ - start));
  expect_char(']', "\"]\"");
}

// envelope = "(" env-date SP env-subject SP env-from SP env-sender SP
//   env-reply-to SP env-to SP env-cc SP env-bcc SP env-in-reply-to SP
//   env-message-id ")"
Envelope Parser::envelope() {
  Depth d(*this);
  Envelope e;
  expect_char('(', "\"(\"");
  e.date = nstring();
  expect_sp();
  e.subject = nstring();
  expect_sp();
  e.from = env_address_list();
  expect_sp();
  e.sender = env_address_list();
  expect_sp();
  e.reply_to = env_address_list();
  expect_sp();
  e.to = env_address_list();
  expect_sp();
  e.cc = env_address_list();
  expect_sp();
  e.bcc = env_address_list();
  expect_sp();
  e.in_reply_to = nstring();
  expect_sp();
  e.message_id = nstring();
  skip_spaces();
  expect_char(')', "\")\"");
  return e;
}

// "(" 1*address ")" / nil. Some servers put spaces between the addresses,
// some send "()"; both are taken.
std::vector<Address> Parser::env_address_list() {
  std::vector<Address> list;
  if (try_nil()) return list;
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    list.push_back(address());
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return list;
}

// address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
Address Parser::address() {
  Address a;
  expect_char('(', "\"(\"");
  a.name = nstring();
  expect_sp();
  a.adl = nstring();
  expect_sp();
  a.mailbox = nstring();
  expect_sp();
  a.host = nstring();
  skip_spaces();
  expect_char(')', "\")\"");
  return a;
}

// body = "(" (body-type-1part / body-type-mpart) ")"
BodyStructure Parser::body() {
  Depth d(*this);
  BodyStructure b;
  expect_char('(', "\"(\"");
  skip_spaces();
  if (peek() == '(')
    body_type_mpart(b);
  else
    body_type_1part(b);
  skip_spaces();
  expect_char(')', "\")\"");
  return b;
}

// body-fld-octets and body-fld-lines; NIL is read as 0 (seen from servers
// that cannot count a broken part).
std::uint32_t Parser::body_fld_number() {
  if (try_nil()) return 0;
  return number();
}

// body-type-1part = (body-type-basic / body-type-msg / body-type-text)
//                   [SP body-ext-1part]
void Parser::body_type_1part(BodyStructure& b) {
  b.type = string_();
  expect_sp();
  b.subtype = string_();
  expect_sp();
  // body-fields = body-fld-param SP body-fld-id SP body-fld-desc SP
  //               body-fld-enc SP body-fld-octets
  b.params = body_fld_param();
  expect_sp();
  b.id = nstring();
  expect_sp();
  b.description = nstring();
  expect_sp();
  b.encoding = nstring().value_or("7BIT");
  expect_sp();
  b.size = body_fld_number();
  if (!ok()) return;

  if (iequals_ascii(b.type, "TEXT")) {
    b.kind = BodyStructure::Kind::Text;
    // Lines are required; a missing count is read as 0.
    if (!try_sp() || !more_in_list()) return;
    b.lines = body_fld_number();
  } else if (iequals_ascii(b.type, "MESSAGE") && (iequals_ascii(b.subtype, "RFC822") || iequals_ascii(b.subtype, "GLOBAL"))) {
    if (!try_sp() || !more_in_list()) return;
    // Servers that could not parse the embedded message send it as a
    // basic part; only an envelope makes it a message node.
    if (peek() == '(') {
      b.kind = BodyStructure::Kind::Message;
      b.envelope = envelope();
      expect_sp();
      b.parts.push_back(body());
      expect_sp();
      b.lines = body_fld_number();
    } else {
      body_ext_1part(b);
      return;
    }
  }
  if (try_sp() && more_in_list()) body_ext_1part(b);
}

// body-ext-1part = body-fld-md5 [SP body-fld-dsp [SP body-fld-lang
//                  [SP body-fld-loc *(SP body-extension)]]]
void Parser::body_ext_1part(BodyStructure& b) {
  b.md5 = nstring();
  if (try_sp() && more_in_list()) body_ext_tail(b);
}

// The part both extension forms share after md5 / params.
void Parser::body_ext_tail(BodyStructure& b) {
  b.disposition = body_fld_dsp();
  if (!try_sp() || !more_in_list()) return;
  b.language = body_fld_lang();
  if (!try_sp() || !more_in_list()) return;
  b.location = nstring();
  std::size_t start = pos_;
  while (try_sp() && more_in_list()) value_raw();
  if (ok() && pos_ > start) {
    std::string_view ext = in_.substr(start, pos_ - start);
    while (!ext.empty() && ext.front() == ' ') ext.remove_prefix(1);
    while (!ext.empty() && ext.back() == ' ') ext.remove_suffix(1);
    b.extension = std::string(ext);
  }
}

// body-type-mpart = 1*body SP media-subtype [SP body-ext-mpart]
void Parser::body_type_mpart(BodyStructure& b) {
  b.kind = BodyStructure::Kind::Multipart;
  b.type = "MULTIPART";
  while (ok() && peek() == '(') {
    b.parts.push_back(body());
    // Some servers separate the parts with a space.
    skip_spaces();
  }
  if (!more_in_list()) return;  // no subtype: taken as it is
  b.subtype = nstring().value_or("");
  if (!try_sp() || !more_in_list()) return;
  // body-ext-mpart = body-fld-param [SP body-fld-dsp [SP body-fld-lang
  //                  [SP body-fld-loc *(SP body-extension)]]]
  b.params = body_fld_param();
  if (try_sp() && more_in_list()) body_ext_tail(b);
}

// body-fld-param = "(" string SP string *(SP string SP string) ")" / nil.
// A NIL value ("NAME" NIL), sent by a few servers, is read as empty.
std::optional<BodyParams> Parser::body_fld_param() {
  if (try_nil()) return std::nullopt;
  BodyParams params;
  expect_char('(', "\"(\"");
  skip_spaces();
  while (more_in_list()) {
    std::string name = string_();
    expect_sp();
    std::string value = nstring().value_or("");
    params.emplace_back(std::move(name), std::move(value));
    skip_spaces();
  }
  expect_char(')', "\")\"");
  return params;
}

// body-fld-dsp = "(" string SP body-fld-param ")" / nil
std::optional<Disposition> Parser::body_fld_dsp() {
  if (try_nil()) return std::nullopt;
  Depth d(*this);
  Disposition dsp;
  expect_char('(', "\"(\"");
  dsp.type = string_();
  expect_sp();
  dsp.params = body_fld_param();
  skip_spaces();
  expect_char(')', "\")\"");
  return dsp;
}

// body-fld-lang = nstring / "(" string *(SP string) ")"
std::vector<std::string> Parser::body_fld_lang() {
  std::vector<std::string> langs;
  if (peek() == '(') {
    ++pos_;
    skip_spaces();
    while (more_in_list()) {
      langs.push_back(string_());
      skip_spaces();
    }
    expect_char(')', "\")\"");
  } else if (auto s = nstring()) {
    langs.push_back(std::move(*s));
  }
  return langs;
}

}  // namespace

Result<Response, Error> parse_response(std::string_view bytes, const Limits& limits) {
  Parser p(bytes, limits);
  return p.response();
}

}  // namespace qdx::mail::imap
