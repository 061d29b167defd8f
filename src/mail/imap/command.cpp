/*
 * Builds IMAP commands argument by argument, encodes them as the bytes to send, and decides which
 * untagged responses go with which kind of command. The builder methods append to a list of parts,
 * text or literal, and argument() puts the single space between arguments. An unfit argument is
 * not reported where it is added: the builder notes it through refuse(), and encode_command turns
 * it into an error before any chunk is made. encode_command cuts the bytes wherever the server
 * must first agree to a literal. On the way back, belongs_to and may_answer match responses to the
 * command kind, and mailbox_state folds the answers to a SELECT into one record.
 */
#include "mail/imap/command.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "mail/imap/uid_set.h"
#include "mail/imap/utf7.h"

namespace qdx::mail::imap {
namespace {

// Stricter than sendable_atom_char by one character: "+" is refused because a server line that
// starts with "+" is a continuation request, not a tagged completion.
bool sendable_tag_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']': case '+':
      return false;
    default:
      return true;
  }
}

// ATOM-CHAR as a client may send it: printable ASCII without specials.
bool sendable_atom_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

bool is_atom(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), sendable_atom_char);
}

// flag = "\" atom / keyword (atom).
bool is_flag(std::string_view s) {
  // Only one backslash is taken off, so "\Seen" and "Junk" pass, while a lone "\" leaves an empty
  // atom and is refused.
  if (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return is_atom(s);
}

bool has_8bit(std::string_view s) {
  // The cast matters where char is signed: there a byte such as 0xC3 is negative and would never
  // compare as 0x80 or more.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

constexpr const char* kBadBytes = "CR, LF or NUL in a command argument";

// The one check of string arguments: CR or LF would end the command line
// and let the text inject a command; NUL is no CHAR of IMAP.
bool has_forbidden_byte(std::string_view text) {
  // The length 3 is given explicitly because a view made from the plain C string would end at the
  // NUL and so not search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b". It does not look for
// CR, LF or NUL: callers must have run has_forbidden_byte first.
std::string quote_unchecked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// date-time = DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP
// zone DQUOTE, here without the quotes.
bool is_date_time(std::string_view s) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // "dd-Mon-yyyy hh:mm:ss +zzzz", the day also as " d".
  if (s.size() != 26) return false;
  if (!(digits(0, 2) || (s[0] == ' ' && digits(1, 1)))) return false;
  if (s[2] != '-' || s[6] != '-' || s[11] != ' ' || s[14] != ':' || s[17] != ':' || s[20] != ' ') return false;
  // The month must match in this exact case: "mar" or "MAR" is refused.
  if (std::find(std::begin(months), std::end(months), s.substr(3, 3)) == std::end(months)) return false;
  if (!digits(7, 4) || !digits(12, 2) || !digits(15, 2) || !digits(18, 2)) return false;
  return (s[21] == '+' || s[21] == '-') && digits(22, 4);
}

}  // namespace

// Returns the text to which the next argument is appended, with the separating space already in
// place. A literal is closed to further text, so after one a new text part begins, and its leading
// space follows the literal's bytes. The reference points into parts_ and must not be used after
// another part is added.
std::string& Command::argument() {
  if (parts_.empty() || parts_.back().literal) parts_.push_back(Part{});
  std::string& text = parts_.back().bytes;
  // Right after "(" no space is written, which gives "(a b)" and not "( a b)". The flag serves one
  // argument only and is cleared below.
  if (!list_opened_) text.push_back(' ');
  list_opened_ = false;
  return text;
}

// A noted refusal comes before the parenthesis check, which can only be made once the command is
// complete: while a list is still being built, depth_ is rightly above 0.
const char* Command::error() const {
  if (error_) return error_;
  if (depth_ != 0) return "unbalanced parentheses in a command";
  return nullptr;
}

Command& Command::fixed(FixedText text) {
  if (text.error()) refuse(text.error());
  argument().append(text.text());
  return *this;
}

Command& Command::atom(std::string_view text) {
  if (!is_atom(text)) {
    refuse("not an atom");
    return *this;
  }
  argument().append(text);
  return *this;
}

Command& Command::number(std::uint64_t n) {
  argument().append(std::to_string(n));
  return *this;
}

Command& Command::uid_set(std::span<const std::uint32_t> uids) {
  // An empty set would leave a gap between two spaces where the server expects a set.
  if (uids.empty()) {
    refuse("empty UID set");
    return *this;
  }
  argument().append(write_uid_set(uids));
  return *this;
}

Command& Command::sequence_set(const SequenceSet& set) {
  if (set.empty()) {
    refuse("empty sequence set");
    return *this;
  }
  std::string& out = argument();
  // A bound equal to kSeqStar is written as "*". The ranges 5 to 5 and 7 to kSeqStar come out as
  // "5,7:*", since a range with equal ends is written as one number.
  auto put = [&out](std::uint32_t n) { out += n == kSeqStar ? std::string("*") : std::to_string(n); };
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i) out.push_back(',');
    put(set[i].low);
    if (set[i].high != set[i].low) {
      out.push_back(':');
      put(set[i].high);
    }
  }
  return *this;
}

Command& Command::quoted(std::string_view text) {
  if (has_forbidden_byte(text)) {
    refuse(kBadBytes);
    return *this;
  }
  argument().append(quote_unchecked(text));
  return *this;
}

Command& Command::string(std::string_view text, bool literal_plus) {
  if (has_forbidden_byte(text)) {
    refuse(kBadBytes);
    return *this;
  }
  // Text with 8-bit bytes becomes a literal only if the caller says the server takes
  // non-synchronising ones; otherwise it is quoted like the rest. encode_command may still make
  // this literal synchronising if it exceeds the size limit.
  if (literal_plus && has_8bit(text)) return literal(std::string(text), LiteralMode::NonSync);
  argument().append(quote_unchecked(text));
  return *this;
}

// Takes the readable name and encodes it. A name that is already in the server's form must go to
// encoded_mailbox, or it would be encoded twice.
Command& Command::mailbox(std::string_view name) { return encoded_mailbox(encode_mailbox_name(name)); }

Command& Command::encoded_mailbox(std::string_view name) { return quoted(name); }

Command& Command::flags(std::span<const std::string> flags) {
  open_list();
  for (const auto& f : flags) {
    if (!is_flag(f)) {
      refuse("not a flag");
      // Leaving the loop instead of returning lets close_list run, so depth_ stays balanced after
      // a refusal. No flags at all give "()".
      break;
    }
    argument().append(f);
  }
  return close_list();
}

Command& Command::flag_list_text(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    refuse("not a flag list");
    return *this;
  }
  // The names are split at spaces and go through flags(), so each one is checked and the list is
  // written anew. "(\Seen  \Flagged)" with two spaces yields two names, the empty one being
  // skipped. A nested list is refused there, as parentheses are not atom characters.
  std::vector<std::string> names;
  std::string_view inner = text.substr(1, text.size() - 2);
  while (!inner.empty()) {
    std::size_t sp = inner.find(' ');
    std::string_view name = inner.substr(0, sp);
    if (!name.empty()) names.emplace_back(name);
    if (sp == std::string_view::npos) break;
    inner.remove_prefix(sp + 1);
  }
  return flags(names);
}

Command& Command::date_time(std::string_view text) {
  // Quotes around the value are optional: they are removed before the check and written again
  // below, so both forms send the same bytes.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (!is_date_time(text)) {
    refuse("not an IMAP date-time");
    return *this;
  }
  std::string& out = argument();
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return *this;
}

Command& Command::body_peek(std::span<const std::uint32_t> part,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> range) {
  // Part numbers count from 1, so a 0 is refused, and so is an empty path, which would ask for the
  // whole message instead of a part.
  if (part.empty() || std::find(part.begin(), part.end(), 0u) != part.end()) {
    refuse("not a part number");
    return *this;
  }
  std::string& out = argument();
  out += "BODY.PEEK[";
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(part[i]);
  }
  out.push_back(']');
  // The range is written in the order given: part 1, 2 with the range 0, 1024 gives
  // "BODY.PEEK[1.2]<0.1024>".
  if (range) out += "<" + std::to_string(range->first) + "." + std::to_string(range->second) + ">";
  return *this;
}

Command& Command::open_list() {
  argument().push_back('(');
  // Set after argument() has run, because argument() clears it; this way it applies to the first
  // item inside the list.
  list_opened_ = true;
  ++depth_;
  return *this;
}

Command& Command::close_list() {
  if (depth_ == 0) {
    refuse("unbalanced parentheses in a command");
    return *this;
  }
  --depth_;
  // Needed for an empty list: without it the argument after "()" would follow with no space.
  list_opened_ = false;
  // The parenthesis bypasses argument(), since no space goes before it. After a literal it needs a
  // text part of its own, or it would be counted among the literal's bytes.
  if (parts_.empty() || parts_.back().literal) parts_.push_back(Part{});
  parts_.back().bytes.push_back(')');
  return *this;
}

Command& Command::literal(std::string bytes, LiteralMode mode) {
  // The announcement goes after the separating space; the bytes are a part
  // of their own.
  argument();
  parts_.push_back(Part{true, mode, std::move(bytes)});
  return *this;
}

// Joins the parts into chunks and ends a chunk after each announcement of a synchronising literal.
// The flag true on a chunk says that the next one must wait for the server's "+". For tag A1, an
// APPEND of "hello" to "INBOX" gives A1 APPEND "INBOX" {5} with its CRLF as the first chunk, then
// hello and CRLF as the last, with the flag false.
Result<std::vector<WireChunk>, Error> encode_command(std::string_view tag, const Command& cmd,
                                                     std::uint64_t nonsync_max) {
  if (tag.empty()) return err(invalid_argument("empty tag"));
  for (char c : tag)
    if (!sendable_tag_char(c)) return err(invalid_argument("invalid character in tag"));
  if (const char* why = cmd.error()) return err(invalid_argument(why));

  std::vector<WireChunk> chunks;
  std::string cur(tag);
  cur.push_back(' ');
  cur.append(cmd.head());
  for (const auto& part : cmd.parts()) {
    if (!part.literal) {
      cur.append(part.bytes);
      continue;
    }
    // A literal of exactly nonsync_max bytes still goes out unannounced: with a limit of 4096,
    // 4096 bytes give "{4096+}" and 4097 give "{4097}".
    bool sync = part.mode == LiteralMode::Sync || part.bytes.size() > nonsync_max;
    cur += "{" + std::to_string(part.bytes.size()) + (sync ? "}\r\n" : "+}\r\n");
    if (sync) {
      chunks.push_back(WireChunk{std::move(cur), true});
      // A moved-from string has no specified content, so it is emptied before the literal's bytes
      // start the next chunk.
      cur.clear();
    }
    cur.append(part.bytes);
  }
  cur += "\r\n";
  chunks.push_back(WireChunk{std::move(cur), false});
  return chunks;
}

Result<std::string, Error> quote_string(std::string_view text) {
  if (has_forbidden_byte(text)) return err(invalid_argument(kBadBytes));
  return quote_unchecked(text);
}

// Makes the same choice as Command::string but returns the bytes as one string, so there is no
// place to wait and a literal here is always non-synchronising. The count is in bytes: "é" in
// UTF-8 is announced as "{2+}".
Result<std::string, Error> encode_string_argument(std::string_view text, bool literal_plus) {
  if (has_forbidden_byte(text)) return err(invalid_argument(kBadBytes));
  if (!literal_plus || !has_8bit(text)) return quote_unchecked(text);
  std::string out = "{" + std::to_string(text.size()) + "+}\r\n";
  out.append(text);
  return out;
}

CommandKind command_kind(std::string_view text) {
  // Each call takes one word off the front of text, in upper case, and returns an empty word once
  // nothing is left.
  auto word = [&text]() {
    std::size_t sp = text.find(' ');
    std::string w = to_ascii_upper(text.substr(0, sp));
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    return w;
  };
  std::string w = word();
  // "UID FETCH 7 FLAGS" is classed by its second word, as Fetch. A bare "UID" yields an empty word
  // and ends as Other.
  if (w == "UID") w = word();
  static const std::pair<std::string_view, CommandKind> table[] = {
      {"CAPABILITY", CommandKind::Capability}, {"LOGIN", CommandKind::Login},
      {"AUTHENTICATE", CommandKind::Authenticate}, {"STARTTLS", CommandKind::StartTls},
      {"SELECT", CommandKind::Select},         {"EXAMINE", CommandKind::Select},
      {"FETCH", CommandKind::Fetch},           {"STORE", CommandKind::Store},
      {"SEARCH", CommandKind::Search},         {"LIST", CommandKind::List},
      {"LSUB", CommandKind::List},             {"STATUS", CommandKind::Status},
      {"EXPUNGE", CommandKind::Expunge},       {"COPY", CommandKind::Copy},
      {"MOVE", CommandKind::Move},             {"APPEND", CommandKind::Append},
      {"GETQUOTAROOT", CommandKind::GetQuotaRoot}, {"GETQUOTA", CommandKind::GetQuota},
      {"ENABLE", CommandKind::Enable},         {"ID", CommandKind::Id},
      {"NAMESPACE", CommandKind::Namespace},   {"NOOP", CommandKind::Noop},
      {"IDLE", CommandKind::Idle},             {"LOGOUT", CommandKind::Logout},
  };
  for (const auto& [name, kind] : table)
    if (w == name) return kind;
  return CommandKind::Other;
}

bool belongs_to(CommandKind kind, const Response& r) {
  if (r.is_tagged() || r.is_continuation()) return false;
  // An untagged OK, NO, BAD or the like is accepted for every kind, even those that reach the
  // default below; may_answer narrows this by the response code.
  if (r.is<StatusResponse>()) return true;
  switch (kind) {
    case CommandKind::Capability:
    case CommandKind::Login:
    case CommandKind::Authenticate:
      return r.is<CapabilityData>();
    case CommandKind::Select:
      // FETCH and VANISHED count here because a SELECT that resynchronises a mailbox (QRESYNC) is
      // answered with them.
      return r.is<FlagsData>() || r.is<ExistsData>() || r.is<RecentData>() || r.is<VanishedData>() ||
             r.is<FetchData>();
    case CommandKind::Fetch:
      return r.is<FetchData>() || r.is<VanishedData>();
    case CommandKind::Store:
      return r.is<FetchData>();
    case CommandKind::Search:
      return r.is<SearchData>() || r.is<ESearchData>();
    case CommandKind::List:
      // STATUS data can come with a LIST that asks for it (LIST-STATUS).
      return r.is<ListData>() || r.is<StatusData>();
    case CommandKind::Status:
      return r.is<StatusData>();
    case CommandKind::Expunge:
    case CommandKind::Move:
      return r.is<ExpungeData>() || r.is<VanishedData>();
    case CommandKind::GetQuotaRoot:
      return r.is<QuotaRootData>() || r.is<QuotaData>();
    case CommandKind::GetQuota:
      return r.is<QuotaData>();
    case CommandKind::Enable:
      return r.is<EnabledData>();
    case CommandKind::Id:
      return r.is<IdData>();
    case CommandKind::Namespace: {
      // This answer has no type of its own among the responses, so it is recognised by its
      // keyword.
      const auto* u = r.get<UnknownData>();
      return u && u->keyword == "NAMESPACE";
    }
    default:
      return false;
  }
}

namespace {

// The kind of command whose answer alone carries the code.
std::optional<CommandKind> code_owner(CodeKind code) {
  switch (code) {
    case CodeKind::PermanentFlags:
    case CodeKind::ReadOnly:
    case CodeKind::ReadWrite:
    case CodeKind::UidNext:
    case CodeKind::UidValidity:
    case CodeKind::Unseen:
    case CodeKind::HighestModSeq:
    case CodeKind::NoModSeq:
    case CodeKind::UidNotSticky:
    case CodeKind::Closed:
      return CommandKind::Select;
    case CodeKind::CopyUid:
      return CommandKind::Move;
    case CodeKind::AppendUid:
      return CommandKind::Append;
    case CodeKind::Modified:
      return CommandKind::Store;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Stricter than belongs_to: an untagged status whose code has an owner is refused for other kinds.
// "* OK [UIDNEXT 12]" may answer a SELECT but not a FETCH, although belongs_to accepts it for
// both.
bool may_answer(CommandKind kind, const Response& r) {
  const StatusResponse* s = r.status();
  if (s && s->tag.empty() && s->code) {
    auto owner = code_owner(s->code->kind);
    // COPY answers with COPYUID as MOVE does.
    if (owner && *owner != kind && !(*owner == CommandKind::Move && kind == CommandKind::Copy)) return false;
  }
  return belongs_to(kind, r);
}

// True for an untagged status with no code, or with one that code_owner ties to no kind, such as
// "* OK Still here". Such a line fits any command and so does not show which one it answers.
bool is_notice(const Response& r) {
  const StatusResponse* s = r.status();
  return s && s->tag.empty() && (!s->code || !code_owner(s->code->kind));
}

// The mailbox must already be in the server's encoding. A name with forbidden bytes still returns
// a Command, and the refusal appears when it is encoded.
Command select_command(std::string_view mailbox, bool condstore) {
  Command c("SELECT");
  c.encoded_mailbox(mailbox);
  if (condstore) c.fixed("(CONDSTORE)");
  return c;
}

Command examine_command(std::string_view mailbox, bool condstore) {
  Command c("EXAMINE");
  c.encoded_mailbox(mailbox);
  if (condstore) c.fixed("(CONDSTORE)");
  return c;
}

// Starts from the defaults and applies the responses in order, so a later value replaces an
// earlier one. Responses of other types, such as FETCH, are passed over.
MailboxState mailbox_state(const std::vector<Response>& untagged, const StatusResponse* tagged) {
  MailboxState st;
  auto apply_code = [&st](const ResponseCode& c) {
    switch (c.kind) {
      case CodeKind::Unseen: st.first_unseen = static_cast<std::uint32_t>(c.number); break;
      case CodeKind::UidNext: st.uidnext = static_cast<std::uint32_t>(c.number); break;
      case CodeKind::UidValidity: st.uidvalidity = static_cast<std::uint32_t>(c.number); break;
      case CodeKind::HighestModSeq: st.highest_modseq = c.number; break;
      case CodeKind::NoModSeq: st.nomodseq = true; break;
      case CodeKind::PermanentFlags: st.permanent_flags = c.atoms; break;
      case CodeKind::ReadOnly: st.read_only = true; break;
      case CodeKind::ReadWrite: st.read_only = false; break;
      default: break;
    }
  };
  for (const auto& r : untagged) {
    if (const auto* e = r.get<ExistsData>()) st.exists = e->count;
    else if (const auto* rc = r.get<RecentData>()) st.recent = rc->count;
    else if (const auto* f = r.get<FlagsData>()) st.flags = f->flags;
    else if (const auto* s = r.status(); s && s->code) apply_code(*s->code);
  }
  // The completion goes last because it arrives last: its READ-ONLY or READ-WRITE overrides what
  // an untagged line said. A null pointer leaves the untagged answers alone to decide.
  if (tagged && tagged->code) apply_code(*tagged->code);
  return st;
}

// Returns the raw form, not yet base64: for user "me" and token "tok" it is user=me, a 0x01 byte,
// auth=Bearer tok and two 0x01 bytes.
std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
  std::string out = "user=";
  out.append(user);
  // Kept apart from the text that follows: in one string literal, "\x01auth" would be read as the
  // single byte 0x1A and "uth", as a hex escape takes every hex digit after it.
  out.push_back('\x01');
  out += "auth=Bearer ";
  out.append(token);
  out += "\x01\x01";
  return out;
}

}  // namespace qdx::mail::imap
