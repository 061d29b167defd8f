#include "mail/imap/command.h"

#include <optional>
#include <utility>

#include "base/ascii.h"

namespace qdx::mail::imap {
namespace {

struct Announcement {
  std::size_t length = 0;
  bool non_sync = false;
};

// "{n}" or "{n+}" ending exactly at `end` within `text`.
std::optional<Announcement> announcement_before(std::string_view text, std::size_t end) {
  std::string_view t = text.substr(0, end);
  if (t.empty() || t.back() != '}') return std::nullopt;
  t.remove_suffix(1);
  Announcement a;
  if (!t.empty() && t.back() == '+') {
    a.non_sync = true;
    t.remove_suffix(1);
  }
  std::size_t digits = 0;
  while (digits < t.size() && t[t.size() - 1 - digits] >= '0' && t[t.size() - 1 - digits] <= '9') ++digits;
  if (digits == 0 || digits > 12 || digits == t.size() || t[t.size() - 1 - digits] != '{') return std::nullopt;
  for (char c : t.substr(t.size() - digits)) a.length = a.length * 10 + std::size_t(c - '0');
  return a;
}

bool is_tag_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']': case '+':
      return false;
    default:
      return true;
  }
}

}  // namespace

Command& Command::text(std::string_view more) {
  if (!parts_.empty() && !parts_.back().literal)
    parts_.back().bytes.append(more);
  else
    parts_.push_back(Part{false, LiteralMode::Sync, std::string(more)});
  return *this;
}

Command& Command::literal(std::string bytes, LiteralMode mode) {
  parts_.push_back(Part{true, mode, std::move(bytes)});
  return *this;
}

std::string_view Command::head() const {
  if (parts_.empty() || parts_.front().literal) return {};
  return parts_.front().bytes;
}

Result<std::vector<WireChunk>, Error> encode_command(std::string_view tag, const Command& cmd) {
  if (tag.empty()) return err(invalid_argument("empty tag"));
  for (char c : tag)
    if (!is_tag_char(c)) return err(invalid_argument("invalid character in tag"));
  if (cmd.head().empty()) return err(invalid_argument("empty command"));

  std::vector<WireChunk> chunks;
  std::string cur(tag);
  cur.push_back(' ');
  std::size_t piece = 0;  // where the line piece after the last literal starts in cur
  auto flush_for_continuation = [&] {
    chunks.push_back(WireChunk{std::move(cur), true});
    cur.clear();
  };
  for (const auto& part : cmd.parts()) {
    if (part.literal) {
      cur += "{" + std::to_string(part.bytes.size()) + (part.mode == LiteralMode::NonSync ? "+}\r\n" : "}\r\n");
      if (part.mode == LiteralMode::Sync) flush_for_continuation();
      cur += part.bytes;
      piece = cur.size();
      continue;
    }
    std::string_view t = part.bytes;
    std::size_t start = 0;  // text not yet copied; also where a literal ended
    for (std::size_t i = 0; i < t.size();) {
      if (t[i] != '\r' && t[i] != '\n') {
        ++i;
        continue;
      }
      auto ann = announcement_before(t.substr(start), i - start);
      if (!ann || t.substr(i, 2) != "\r\n") return err(invalid_argument("CR or LF in command text"));
      if (ann->length > t.size() - (i + 2))
        return err(invalid_argument("literal announced longer than the command text"));
      cur.append(t.substr(start, i + 2 - start));
      if (!ann->non_sync) flush_for_continuation();
      cur.append(t.substr(i + 2, ann->length));
      piece = cur.size();
      i += 2 + ann->length;
      start = i;
    }
    cur.append(t.substr(start));
  }
  // A command that ends in "{n}" would make the server take the next n
  // bytes (our next command) as a literal.
  if (announcement_before(std::string_view(cur).substr(piece), cur.size() - piece))
    return err(invalid_argument("command text ends in a literal announcement"));
  cur += "\r\n";
  chunks.push_back(WireChunk{std::move(cur), false});
  return chunks;
}

Result<std::string, Error> quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\r' || c == '\n') return err(invalid_argument("CR or LF in a quoted string"));
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

CommandKind command_kind(std::string_view text) {
  auto word = [&text]() {
    std::size_t sp = text.find(' ');
    std::string w = to_ascii_upper(text.substr(0, sp));
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    return w;
  };
  std::string w = word();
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
  if (r.is<StatusResponse>()) return true;
  switch (kind) {
    case CommandKind::Capability:
    case CommandKind::Login:
    case CommandKind::Authenticate:
      return r.is<CapabilityData>();
    case CommandKind::Select:
      return r.is<FlagsData>() || r.is<ExistsData>() || r.is<RecentData>() || r.is<VanishedData>() ||
             r.is<FetchData>();
    case CommandKind::Fetch:
      return r.is<FetchData>() || r.is<VanishedData>();
    case CommandKind::Store:
      return r.is<FetchData>();
    case CommandKind::Search:
      return r.is<SearchData>() || r.is<ESearchData>();
    case CommandKind::List:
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
      const auto* u = r.get<UnknownData>();
      return u && u->keyword == "NAMESPACE";
    }
    default:
      return false;
  }
}

Result<std::string, Error> select_command(std::string_view mailbox, bool condstore) {
  auto q = quote_string(mailbox);
  if (!q) return err(q.error());
  return "SELECT " + *q + (condstore ? " (CONDSTORE)" : "");
}

Result<std::string, Error> examine_command(std::string_view mailbox, bool condstore) {
  auto q = quote_string(mailbox);
  if (!q) return err(q.error());
  return "EXAMINE " + *q + (condstore ? " (CONDSTORE)" : "");
}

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
  if (tagged && tagged->code) apply_code(*tagged->code);
  return st;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
  std::string out = "user=";
  out.append(user);
  out.push_back('\x01');
  out += "auth=Bearer ";
  out.append(token);
  out += "\x01\x01";
  return out;
}

}  // namespace qdx::mail::imap
