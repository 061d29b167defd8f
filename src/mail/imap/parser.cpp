// The response grammar of RFC 3501 and RFC 9051 with the extensions the
// mail engine meets (CONDSTORE/QRESYNC, UIDPLUS, ESEARCH, QUOTA, ID,
// ENABLE, LIST-EXTENDED/LIST-STATUS). One function per production; every
// expect-style step records the first error and turns the rest into no-ops,
// so the functions read like the grammar and the result is checked once.
//
// The input is the line text of one response with its literals held apart
// (detail::ParseInput). A literal whose bytes have not come yet stops the
// parse like an error, but as a request for those bytes; the decoder
// parses again from the start once they are there.
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "mail/imap/parser.h"

namespace qdx::mail::imap {
namespace {

using detail::LiteralSlot;
using detail::ParseInput;
using detail::ParseStep;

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

// The unquoted form of astring, wider than the grammar: "*", "%" and "\"
// are taken too. A name here can only end at a space or a bracket, so the
// wider set cannot misread a line, and refusing it would lose the whole
// answer the name stands in.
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

// A literal up to this size is copied in a trial pass; a larger one is left
// out until the final pass moves it. No branch of the grammar looks at the
// value of so long a string.
constexpr std::size_t kTrialCopyLimit = 1024;

class Parser {
 public:
  explicit Parser(const ParseInput& in) : in_(in.text), literals_(in.literals), limits_(*in.limits),
        take_(in.take_literals), sink_threshold_(in.sink_threshold) {}

  ParseStep run();
  // For resp-text-code arguments: the whole input is one production.
  bool parse_code_args(ResponseCode& code);

 private:
  // What a body section's literal needs to know for the sink.
  struct SectionContext {
    const FetchData* fetch = nullptr;
    const BodySection* section = nullptr;
    std::optional<std::uint64_t> sunk;
  };

  // Bounds the recursion of the body structure productions.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.max_depth && p.ok())
        p.over_cap("nesting deeper than " + std::to_string(p.limits_.max_depth));
    }
    ~Depth() { --p.depth_; }
  };

  Response response();

  bool ok() const { return !err_ && !need_; }
  void fail(const std::string& what) {
    if (ok()) {
      err_ = what + " at byte " + std::to_string(pos_);
      err_pos_ = pos_;
    }
  }
  // A body structure past the caps: fails like an error, which
  // body_within_caps() turns into no structure.
  void over_cap(const std::string& what) {
    fail(what);
    over_cap_ = true;
  }
  char peek(std::size_t k = 0) const { return pos_ + k < in_.size() ? in_[pos_ + k] : '\0'; }
  // Lines end in CRLF or in a lone LF: nothing else can follow there, and a
  // relay that drops the CR would otherwise cost the session. A CR elsewhere
  // is just a control character.
  bool line_end_at(std::size_t p) const {
    return p >= in_.size() || in_[p] == '\n' || (in_[p] == '\r' && p + 1 < in_.size() && in_[p + 1] == '\n');
  }
  bool at_line_end() const { return line_end_at(pos_); }

  // ---- terminals ----
  bool try_char(char c) {
    if (ok() && pos_ < in_.size() && in_[pos_] == c) {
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
  // SP. More than one space is taken as one: no token starts with a space,
  // so a doubled one cannot change what is read.
  bool try_sp() {
    if (!ok() || peek() != ' ') return false;
    skip_spaces();
    return true;
  }
  void expect_sp() {
    if (ok() && !try_sp()) fail("expected space");
  }
  // A list element follows (not the list's end and not the line's end).
  bool more_in_list() const { return ok() && !at_line_end() && peek() != ')'; }
  bool try_keyword(std::string_view kw) {
    if (!ok() || pos_ + kw.size() > in_.size()) return false;
    if (!iequals_ascii(in_.substr(pos_, kw.size()), kw)) return false;
    if (pos_ + kw.size() < in_.size() && is_atom_char(in_[pos_ + kw.size()])) return false;
    pos_ += kw.size();
    return true;
  }
  bool try_nil() { return try_keyword("NIL"); }
  // The line end that closes the response.
  void expect_crlf() {
    if (!ok()) return;
    // Trailing spaces before the line end are tolerated.
    skip_spaces();
    if (!at_line_end() || pos_ >= in_.size()) {
      fail(pos_ >= in_.size() ? "missing line end" : "unexpected data before line end");
      return;
    }
    if (in_[pos_] == '\r') ++pos_;
    ++pos_;
    end_ = pos_;
  }
  std::string_view rest_of_line() {
    if (!ok()) return {};
    std::size_t start = pos_;
    while (!at_line_end()) ++pos_;
    return in_.substr(start, pos_ - start);
  }
  // The text from `start` to the current position with the literals in it
  // put back, as the server sent it.
  std::string raw_since(std::size_t start);

  // ---- basic productions ----
  std::string atom();
  std::uint32_t number();
  std::uint64_t number64();
  std::string quoted();
  std::string literal();
  bool literal_announced_here() const;
  std::string string_();
  std::optional<std::string> nstring();
  std::string astring();
  std::string tag();
  std::string flag();
  std::vector<std::string> flag_list();
  SeqRange seq_range();
  SequenceSet sequence_set();
  void skip_value();
  std::string value_raw();  // tagged-ext-val / body-extension, kept raw
  std::string mailbox() { return astring(); }

  // ---- responses ----
  ResponseData response_data();
  void resp_text(StatusResponse& s);
  ResponseCode resp_text_code();
  CapabilityData capability_data();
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
  void section_data(const FetchData& f, BodySection& s);
  Envelope envelope();
  std::vector<Address> env_address_list();
  Address address();
  Boxed<BodyStructure> body_within_caps();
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
  std::span<LiteralSlot> literals_;
  const Limits& limits_;
  bool take_ = false;
  std::uint64_t sink_threshold_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t depth_ = 0;
  std::size_t body_parts_ = 0;  // nodes of the body structure being read
  bool over_cap_ = false;
  std::size_t next_literal_ = 0;
  // Inside a value kept raw: its literals are spliced from their slots.
  int raw_depth_ = 0;
  // Inside a value whose raw text is kept besides its parsed form: its
  // literals are copied, not moved out of their slots.
  int keep_depth_ = 0;
  bool placeholders_ = false;
  SectionContext* section_ctx_ = nullptr;
  std::optional<std::string> err_;
  std::size_t err_pos_ = 0;
  std::optional<std::uint64_t> need_;
  std::optional<SinkSection> need_sink_;
};

// ---------------------------------------------------------------- basics

std::string Parser::atom() {
  if (!ok()) return {};
  std::size_t start = pos_;
  while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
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
    // Plain bytes are copied as a run.
    std::size_t run = pos_;
    while (run < in_.size() && in_[run] != '"' && in_[run] != '\\' && in_[run] != '\r' && in_[run] != '\n') ++run;
    out.append(in_.substr(pos_, run - pos_));
    pos_ = run;
    char c = peek();
    if (c == '"') {
      ++pos_;
      return out;
    }
    // The grammar allows only \\ and \"; other escapes are taken as the
    // escaped byte, which is what the sender meant.
    if (c == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] != '\r' && in_[pos_ + 1] != '\n') {
      out.push_back(in_[pos_ + 1]);
      pos_ += 2;
      continue;
    }
    if (c == '\\') ++pos_;
    fail("unterminated quoted string");
  }
  return std::string();
}

// literal = "{" number "}" CRLF *CHAR8; literal8 = "~{" number "}" CRLF
// *OCTET. The bytes are in their slot, not in the line text.
std::string Parser::literal() {
  if (!ok()) return {};
  SectionContext* ctx = std::exchange(section_ctx_, nullptr);
  try_char('~');  // literal8 (BINARY)
  expect_char('{', "literal");
  if (ok() && !is_digit(peek())) fail("expected literal length");
  if (!ok()) return {};
  std::size_t digits = pos_;
  while (is_digit(peek())) ++pos_;
  std::uint64_t n = detail::saturating_length(in_.substr(digits, pos_ - digits));
  expect_char('}', "\"}\"");
  if (ok() && peek() == '\r' && peek(1) == '\n') ++pos_;
  if (ok() && peek() != '\n') fail("expected line end after literal length");
  if (!ok()) return {};
  ++pos_;
  std::size_t k = next_literal_++;
  if (k >= literals_.size()) {
    // The line text ends with each announcement whose bytes are missing.
    if (pos_ != in_.size()) {
      fail("literal out of step with the line");
      return {};
    }
    need_ = n;
    if (ctx && raw_depth_ == 0 && sink_threshold_ > 0 && n >= sink_threshold_) {
      SinkSection to;
      to.seq = ctx->fetch->seq;
      to.uid = ctx->fetch->uid;
      to.name = ctx->section->name;
      to.section = ctx->section->section;
      to.origin = ctx->section->origin;
      to.size = n;
      need_sink_ = std::move(to);
    }
    return {};
  }
  LiteralSlot& slot = literals_[k];
  if (slot.offset != pos_ || slot.size != n) {
    fail("literal out of step with the line");
    return {};
  }
  if (slot.sunk) {
    if (!ctx) {
      fail("literal sent to the sink outside a body section");
      return {};
    }
    ctx->sunk = slot.size;
    return {};
  }
  if (raw_depth_ > 0) return {};  // raw_since() splices the slot
  if (take_ && keep_depth_ == 0) return std::move(slot.bytes);
  if (!take_ && slot.bytes.size() > kTrialCopyLimit) {
    placeholders_ = true;
    return {};
  }
  return slot.bytes;
}

// "{digits}" or "~{digits}" right before the line end: the only place the
// literal of a string can be announced.
bool Parser::literal_announced_here() const {
  std::size_t p = pos_;
  if (p < in_.size() && in_[p] == '~') ++p;
  if (p >= in_.size() || in_[p] != '{') return false;
  std::size_t digits = ++p;
  while (p < in_.size() && is_digit(in_[p])) ++p;
  if (p == digits || p >= in_.size() || in_[p] != '}') return false;
  return line_end_at(p + 1) && p + 1 < in_.size();
}

std::string Parser::raw_since(std::size_t start) {
  std::string out;
  std::size_t from = start;
  auto first = std::lower_bound(literals_.begin(), literals_.end(), start + 1,
                                [](const LiteralSlot& l, std::size_t off) { return l.offset < off; });
  for (auto it = first; it != literals_.end() && it->offset <= pos_ &&
                        static_cast<std::size_t>(it - literals_.begin()) < next_literal_;
       ++it) {
    out.append(in_.substr(from, it->offset - from));
    from = it->offset;
    if (take_ || it->bytes.size() <= kTrialCopyLimit)
      out.append(it->bytes);
    else
      placeholders_ = true;
  }
  out.append(in_.substr(from, pos_ - from));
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
  while (pos_ < in_.size() && is_astring_char(in_[pos_])) ++pos_;
  if (pos_ == start) fail("expected astring");
  return std::string(in_.substr(start, pos_ - start));
}

std::string Parser::tag() {
  std::size_t start = pos_;
  while (pos_ < in_.size() && is_tag_char(in_[pos_])) ++pos_;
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
    while (pos_ < in_.size() && is_astring_char(in_[pos_]) && in_[pos_] != '\\') ++pos_;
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

// Lists are counted, not recursed into: a value kept raw may nest as deep
// as its sender likes.
void Parser::skip_value() {
  std::size_t open = 0;
  do {
    if (open > 0) {
      skip_spaces();
      if (try_char(')')) {
        --open;
        continue;
      }
      if (!more_in_list()) {
        expect_char(')', "\")\"");
        return;
      }
    }
    if (!ok()) return;
    std::size_t start = pos_;
    if (peek() == '(') {
      ++pos_;
      ++open;
    } else if (peek() == '"' || peek() == '{' || (peek() == '~' && peek(1) == '{')) {
      string_();
    } else {
      while (pos_ < in_.size() && peek() != ' ' && peek() != '(' && peek() != ')' && !is_ctl(peek())) {
        if (peek() == '"') break;
        ++pos_;
      }
      if (pos_ == start) fail("expected value");
    }
  } while (ok() && open > 0);
}

std::string Parser::value_raw() {
  std::size_t start = pos_;
  ++raw_depth_;
  skip_value();
  --raw_depth_;
  return ok() ? raw_since(start) : std::string();
}

// A response this model does not know, kept raw to its end. Its grammar is
// unknown, but extension data is built from the same strings as the rest
// (NAMESPACE, METADATA, THREAD): a "{n}" closing a line outside a quoted
// string is taken as a literal so that the stream stays in step.
UnknownData Parser::unknown(std::string keyword) {
  UnknownData u;
  u.keyword = std::move(keyword);
  ++raw_depth_;
  while (ok() && !at_line_end()) {
    if (peek() == '"') {
      // Leniently: an unterminated quote runs to the line end.
      ++pos_;
      while (!at_line_end() && peek() != '"') pos_ += peek() == '\\' && !line_end_at(pos_ + 1) ? 2 : 1;
      if (peek() == '"') ++pos_;
    } else if (literal_announced_here()) {
      literal();
    } else {
      ++pos_;
    }
  }
  --raw_depth_;
  if (ok()) u.raw = raw_since(0);
  return u;
}

// ---------------------------------------------------------------- response

Response Parser::response() {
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
  return r;
}

ParseStep Parser::run() {
  ParseStep step;
  Response r = response();
  if (need_) {
    step.kind = ParseStep::Kind::NeedLiteral;
    step.literal_size = *need_;
    step.sink = std::move(need_sink_);
    step.end = in_.size();
  } else if (err_) {
    step.kind = ParseStep::Kind::Failed;
    step.error = std::move(*err_);
    // The response ends with the line the grammar failed in.
    std::size_t nl = in_.find('\n', err_pos_);
    step.end = nl == std::string_view::npos ? in_.size() : nl + 1;
  } else {
    step.kind = ParseStep::Kind::Complete;
    step.response = std::move(r);
    step.end = end_;
    step.literals_used = next_literal_;
    step.placeholders = placeholders_;
  }
  return step;
}



ResponseData Parser::response_data() {
  if (!ok()) return UnknownData{};
  if (is_digit(peek())) {
    std::uint32_t n = number();
    expect_sp();
    std::size_t kw_start = pos_;
    while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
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
  while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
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
  // SEARCH never gets here: the decoder reads it apart.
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
  while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
  code.name = to_ascii_upper(in_.substr(start, pos_ - start));
  if (ok() && code.name.empty()) fail("expected response code");
  if (try_sp()) {
    std::size_t args = pos_;
    bool in_quote = false;
    while (!at_line_end() && (in_quote || in_[pos_] != ']')) {
      if (in_[pos_] == '\\' && in_quote && !line_end_at(pos_ + 1)) ++pos_;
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
  ParseInput args{code.args, {}, &limits_};
  Parser sub(args);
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
      while (ok() && !at_line_end()) {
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
  return ok() && at_line_end();
}

CapabilityData Parser::capability_data() {
  CapabilityData c;
  while (try_sp()) {
    if (at_line_end()) break;
    c.caps.push_back(atom());
  }
  return c;
}

// "ESEARCH" [search-correlator] [SP "UID"] *(SP search-return-data)
ESearchData Parser::esearch_response() {
  ESearchData e;
  while (try_sp()) {
    if (at_line_end()) break;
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
    else e.other.emplace_back(name, value_raw());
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
    std::string ext = value_raw();
    if (ext.size() >= 2) l.extended = ext.substr(1, ext.size() - 2);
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
      item.raw = value_raw();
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
    if (at_line_end()) break;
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
  while (pos_ < in_.size() && is_atom_char(in_[pos_]) && in_[pos_] != '[') ++pos_;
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
      section_data(f, s);
      f.sections.push_back(std::move(s));
      return;
    }
    // BINARY.SIZE[...] and items this model does not know: kept raw.
    while (!at_line_end() && peek() != ']') ++pos_;
    if (peek() != ']') {
      fail("unterminated section");
      return;
    }
    ++pos_;
    name = to_ascii_upper(in_.substr(start, pos_ - start));
    expect_sp();
    f.other.emplace_back(std::move(name), value_raw());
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
    f.body_structure = body_within_caps();
  } else if (name == "MODSEQ") {
    expect_char('(', "\"(\"");
    skip_spaces();
    f.modseq = number64();
    skip_spaces();
    expect_char(')', "\")\"");
  } else if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
    BodySection s;
    s.name = name;
    section_data(f, s);
    f.sections.push_back(std::move(s));
  } else {
    f.other.emplace_back(std::move(name), value_raw());
  }
}

// The nstring (or literal8) of a body section; its literal may go to the
// sink instead of into the model.
void Parser::section_data(const FetchData& f, BodySection& s) {
  SectionContext ctx{&f, &s, std::nullopt};
  section_ctx_ = &ctx;
  s.data = nstring();
  section_ctx_ = nullptr;
  if (ctx.sunk) {
    s.data.reset();
    s.sink_bytes = *ctx.sunk;
  }
}

// section: "[", an optional part number and text specifier, "]"
void Parser::section(BodySection& s) {
  expect_char('[', "\"[\"");
  std::size_t start = pos_;
  ++keep_depth_;
  // section-part = nz-number *("." nz-number)
  while (ok() && is_digit(peek())) {
    s.part.push_back(number());
    if (!try_char('.')) break;
  }
  std::size_t spec_start = pos_;
  while (pos_ < in_.size() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z') || peek() == '.'))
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
  --keep_depth_;
  if (ok()) s.section = raw_since(start);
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

// "(" 1*address ")" / nil. Outlook.com puts a space between the addresses
// and Mail.ru sends "()" for an empty list; both are taken.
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

// A structure past the caps is read again as a value kept raw (nothing of
// it is held), and the answer goes on without it.
Boxed<BodyStructure> Parser::body_within_caps() {
  std::size_t start = pos_;
  std::size_t literal = next_literal_;
  body_parts_ = 0;
  over_cap_ = false;
  BodyStructure b = body();
  if (!over_cap_) return Boxed<BodyStructure>(std::move(b));
  over_cap_ = false;
  err_.reset();
  pos_ = start;
  next_literal_ = literal;
  ++raw_depth_;
  skip_value();
  --raw_depth_;
  return {};
}

// body = "(" (body-type-1part / body-type-mpart) ")"
BodyStructure Parser::body() {
  Depth d(*this);
  if (++body_parts_ > limits_.max_body_parts && ok())
    over_cap("more than " + std::to_string(limits_.max_body_parts) + " body parts");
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
  ++raw_depth_;
  while (try_sp() && more_in_list()) skip_value();
  --raw_depth_;
  if (ok() && pos_ > start) {
    std::string ext = raw_since(start);
    std::size_t first = ext.find_first_not_of(' ');
    std::size_t last = ext.find_last_not_of(' ');
    b.extension = first == std::string::npos ? std::string() : ext.substr(first, last - first + 1);
  }
}

// body-type-mpart = 1*body SP media-subtype [SP body-ext-mpart]
void Parser::body_type_mpart(BodyStructure& b) {
  b.kind = BodyStructure::Kind::Multipart;
  b.type = "MULTIPART";
  while (ok() && peek() == '(') {
    b.parts.push_back(body());
    // Exchange and Stalwart separate the parts with a space.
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
// A NIL value ("NAME" NIL) is read as empty rather than failing the whole
// structure over one parameter.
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

namespace detail {

ParseStep parse_step(const ParseInput& in) {
  Parser p(in);
  return p.run();
}

std::uint64_t saturating_length(std::string_view digits) {
  std::uint64_t n = 0;
  for (char c : digits) {
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::uint64_t> trailing_literal_length(std::string_view piece) {
  if (piece.empty() || piece.back() != '}') return std::nullopt;
  std::size_t open = piece.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = piece.substr(open + 1, piece.size() - open - 2);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  return saturating_length(digits);
}

}  // namespace detail

}  // namespace qdx::mail::imap
