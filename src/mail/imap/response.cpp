/*
 * Turns a parsed response into readable text and answers simple questions about the parsed values.
 * describe() creates an Out, lets std::visit pick the render overload for the alternative held in
 * Response::data, and takes the finished string last. The overloads append to that one string
 * through Out's methods, which return the same object, so the order of calls is the order of the
 * text. The lookups and the tagged and untagged tests near the end only read the model and build
 * no text.
 */
#include "mail/imap/response.h"

#include <type_traits>

#include "base/ascii.h"

namespace qdx::mail::imap {
namespace {

// Rendering helpers: strings quoted with C-like escapes so that any byte
// is visible and two different values never render alike.
class Out {
 public:
  // Appends without quoting or escaping, so the bytes reach the output exactly as given; q() is
  // the escaping counterpart.
  Out& raw(std::string_view s) {
    s_.append(s);
    return *this;
  }
  Out& q(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    s_.push_back('"');
    for (char c : s) {
      // Plain char may be signed: byte 0xE9 would then be negative and u >> 4 could not index hex.
      // As unsigned it splits into 14 and 9 and is written as \xe9.
      auto u = static_cast<unsigned char>(c);
      // The backslash is escaped too, so a value holding the four characters \x41 comes out as
      // \\x41 and can't be mistaken for an escaped byte.
      if (c == '"' || c == '\\') {
        s_.push_back('\\');
        s_.push_back(c);
      } else if (u < 0x20 || u >= 0x7f) {
        s_.append("\\x");
        s_.push_back(hex[u >> 4]);
        s_.push_back(hex[u & 15]);
      } else {
        s_.push_back(c);
      }
    }
    s_.push_back('"');
    return *this;
  }
  // An absent string becomes a bare NIL, while a present one is quoted, so absent, empty and the
  // text "NIL" stay three different outputs.
  Out& nq(const std::optional<std::string>& s) { return s ? q(*s) : raw("NIL"); }
  Out& num(std::uint64_t n) { return raw(std::to_string(n)); }
  Out& set(const SequenceSet& set) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i) s_.push_back(',');
      num(set[i].low);
      // A range of one number is written once: low 5 and high 5 give 5, low 3 and high 7 give 3:7.
      if (set[i].high != set[i].low) raw(":").num(set[i].high);
    }
    return *this;
  }
  Out& list(const std::vector<std::string>& items) {
    s_.push_back('(');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) s_.push_back(' ');
      q(items[i]);
    }
    s_.push_back(')');
    return *this;
  }
  Out& params(const std::optional<BodyParams>& p) {
    // Absent parameters give NIL; a present but empty list falls through the loop and gives ().
    if (!p) return raw("NIL");
    s_.push_back('(');
    for (std::size_t i = 0; i < p->size(); ++i) {
      if (i) s_.push_back(' ');
      q((*p)[i].first).raw("=").q((*p)[i].second);
    }
    s_.push_back(')');
    return *this;
  }
  Out& addresses(const std::vector<Address>& list) {
    s_.push_back('(');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) s_.push_back(' ');
      raw("(").nq(list[i].name).raw(" ").nq(list[i].adl).raw(" ").nq(list[i].mailbox).raw(" ");
      nq(list[i].host).raw(")");
    }
    s_.push_back(')');
    return *this;
  }
  Out& envelope(const Envelope& e) {
    raw("(").nq(e.date).raw(" ").nq(e.subject);
    // The braces hold pointers so that no address list is copied. Their order fixes the order of
    // the output, and no labels are written, so position alone tells the lists apart.
    for (const auto* l : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) raw(" ").addresses(*l);
    return raw(" ").nq(e.in_reply_to).raw(" ").nq(e.message_id).raw(")");
  }
  Out& body(const BodyStructure& b) {
    // Indexed by the numeric value of b.kind, so the order here must follow the enumerators, and a
    // new kind needs an entry.
    static const char* kinds[] = {"basic", "text", "message", "multipart"};
    raw("(").raw(kinds[static_cast<int>(b.kind)]).raw(" ").q(b.type).raw("/").q(b.subtype);
    raw(" params=").params(b.params);
    if (b.kind != BodyStructure::Kind::Multipart) {
      raw(" id=").nq(b.id).raw(" desc=").nq(b.description).raw(" enc=").q(b.encoding);
      raw(" size=").num(b.size);
    }
    if (b.kind == BodyStructure::Kind::Text || b.kind == BodyStructure::Kind::Message)
      raw(" lines=").num(b.lines);
    if (b.envelope) raw(" env=").envelope(*b.envelope);
    // Tests the parts themselves, not the kind, so children are shown wherever the model has them.
    // Each level calls body() again, so stack use grows with the nesting depth.
    if (!b.parts.empty()) {
      raw(" parts=[");
      for (std::size_t i = 0; i < b.parts.size(); ++i) {
        if (i) raw(" ");
        body(b.parts[i]);
      }
      raw("]");
    }
    if (b.md5) raw(" md5=").q(*b.md5);
    if (b.disposition) raw(" dsp=").q(b.disposition->type).raw(" ").params(b.disposition->params);
    if (!b.language.empty()) raw(" lang=").list(b.language);
    if (b.location) raw(" loc=").q(*b.location);
    if (!b.extension.empty()) raw(" ext=").q(b.extension);
    return raw(")");
  }
  Out& code(const ResponseCode& c) {
    raw("[").raw(c.name);
    switch (c.kind) {
      case CodeKind::Other:
        raw(" other");
        if (!c.args.empty()) raw(" ").q(c.args);
        break;
      case CodeKind::BadCharset:
      case CodeKind::Capability:
      case CodeKind::PermanentFlags:
        raw(" ").list(c.atoms);
        break;
      case CodeKind::UidNext:
      case CodeKind::UidValidity:
      case CodeKind::Unseen:
      case CodeKind::HighestModSeq:
        raw(" ").num(c.number);
        break;
      case CodeKind::AppendUid:
        raw(" ").num(c.uidvalidity).raw(" ").set(c.dest);
        break;
      case CodeKind::CopyUid:
        raw(" ").num(c.uidvalidity).raw(" ").set(c.source).raw(" ").set(c.dest);
        break;
      case CodeKind::Modified:
        raw(" ").set(c.source);
        break;
      // Kinds without a case of their own show their argument text, if there is some. The Other
      // case differs only by its extra "other" mark.
      default:
        if (!c.args.empty()) raw(" ").q(c.args);
        break;
    }
    return raw("]");
  }
  // Moves the text out, so call it once, after the last append.
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

void render(Out& o, const StatusResponse& s) {
  // Both arms are string_views, so the tag is not copied into a temporary string. An empty tag is
  // shown as *.
  o.raw(s.tag.empty() ? std::string_view("*") : std::string_view(s.tag)).raw(" ").raw(status_word(s.status));
  if (s.code) o.raw(" ").code(*s.code);
  o.raw(" ").q(s.text);
}
void render(Out& o, const Continuation& c) { o.raw("+ ").q(c.text); }
void render(Out& o, const CapabilityData& c) { o.raw("CAPABILITY ").list(c.caps); }
void render(Out& o, const ExistsData& d) { o.raw("EXISTS ").num(d.count); }
void render(Out& o, const RecentData& d) { o.raw("RECENT ").num(d.count); }
void render(Out& o, const ExpungeData& d) { o.raw("EXPUNGE ").num(d.seq); }
void render(Out& o, const FlagsData& d) { o.raw("FLAGS ").list(d.flags); }
void render(Out& o, const SearchData& d) {
  o.raw("SEARCH");
  for (const auto& r : d.nums) {
    o.raw(" ").num(r.low);
    if (r.high != r.low) o.raw(":").num(r.high);
  }
  if (d.modseq) o.raw(" MODSEQ=").num(*d.modseq);
}
void render(Out& o, const ESearchData& d) {
  o.raw("ESEARCH");
  if (d.tag) o.raw(" TAG=").q(*d.tag);
  if (d.uid) o.raw(" UID");
  // The optionals are tested for presence, not value, so a minimum or count of 0 is still printed.
  if (d.min) o.raw(" MIN=").num(*d.min);
  if (d.max) o.raw(" MAX=").num(*d.max);
  if (d.count) o.raw(" COUNT=").num(*d.count);
  if (d.all) o.raw(" ALL=").set(*d.all);
  if (d.modseq) o.raw(" MODSEQ=").num(*d.modseq);
  for (const auto& [k, v] : d.other) o.raw(" ").raw(k).raw("=").q(v);
}
void render(Out& o, const ListData& d) {
  o.raw(d.lsub ? "LSUB " : "LIST ").list(d.attributes).raw(" ").nq(d.delimiter).raw(" ").q(d.mailbox);
  if (!d.extended.empty()) o.raw(" ext=").q(d.extended);
}
void render(Out& o, const StatusData& d) {
  o.raw("STATUS ").q(d.mailbox).raw(" (");
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    if (i) o.raw(" ");
    o.raw(d.items[i].name).raw("=");
    // Non-empty raw text takes precedence over value; StatusData::find() uses the same test to
    // skip such items.
    if (d.items[i].raw.empty())
      o.num(d.items[i].value);
    else
      o.q(d.items[i].raw);
  }
  o.raw(")");
}
void render(Out& o, const FetchData& f) {
  o.raw("FETCH ").num(f.seq);
  if (f.uid) o.raw(" UID=").num(*f.uid);
  if (f.flags) o.raw(" FLAGS=").list(*f.flags);
  if (f.internal_date) o.raw(" INTERNALDATE=").q(*f.internal_date);
  if (f.rfc822_size) o.raw(" RFC822.SIZE=").num(*f.rfc822_size);
  if (f.modseq) o.raw(" MODSEQ=").num(*f.modseq);
  if (f.envelope) o.raw(" ENVELOPE=").envelope(*f.envelope);
  if (f.body_structure) o.raw(" BODYSTRUCTURE=").body(*f.body_structure);
  for (const auto& s : f.sections) {
    o.raw(" ").raw(s.name).raw("[").q(s.section).raw("]");
    // Part numbers are joined with dots: 1, 2, 3 gives part=1.2.3. An empty path prints nothing.
    if (!s.part.empty()) {
      o.raw(" part=");
      for (std::size_t i = 0; i < s.part.size(); ++i) {
        if (i) o.raw(".");
        o.num(s.part[i]);
      }
    }
    if (!s.specifier.empty()) o.raw(" spec=").raw(s.specifier);
    if (!s.fields.empty()) o.raw(" fields=").list(s.fields);
    if (s.origin) o.raw(" <").num(*s.origin).raw(">");
    o.raw(" =").nq(s.data);
    if (s.sink_bytes) o.raw(" sink=").num(s.sink_bytes);
  }
  for (const auto& [k, v] : f.other) o.raw(" ").raw(k).raw("=").q(v);
}
void render(Out& o, const VanishedData& d) {
  o.raw("VANISHED").raw(d.earlier ? " (EARLIER) " : " ").set(d.uids);
}
void render(Out& o, const QuotaData& d) {
  o.raw("QUOTA ").q(d.root).raw(" (");
  for (std::size_t i = 0; i < d.resources.size(); ++i) {
    if (i) o.raw(" ");
    o.raw(d.resources[i].name).raw(" ").num(d.resources[i].usage).raw(" ").num(d.resources[i].limit);
  }
  o.raw(")");
}
void render(Out& o, const QuotaRootData& d) {
  o.raw("QUOTAROOT ").q(d.mailbox);
  for (const auto& r : d.roots) o.raw(" ").q(r);
}
void render(Out& o, const EnabledData& d) { o.raw("ENABLED ").list(d.caps); }
void render(Out& o, const IdData& d) {
  o.raw("ID");
  // A missing parameter list gives NIL and an empty one gives (). Inside the list a single value
  // can be NIL as well.
  if (!d.params) {
    o.raw(" NIL");
    return;
  }
  o.raw(" (");
  for (std::size_t i = 0; i < d.params->size(); ++i) {
    if (i) o.raw(" ");
    o.q((*d.params)[i].first).raw("=").nq((*d.params)[i].second);
  }
  o.raw(")");
}
void render(Out& o, const UnknownData& d) { o.raw("UNKNOWN ").raw(d.keyword).raw(" ").q(d.raw); }

}  // namespace

std::string_view status_word(Status s) {
  switch (s) {
    case Status::Ok: return "OK";
    case Status::No: return "NO";
    case Status::Bad: return "BAD";
    case Status::Preauth: return "PREAUTH";
    case Status::Bye: return "BYE";
  }
  // Reached only for a value outside the enumerators listed above.
  return "?";
}

// Keeps scanning after a match, so the last numeric item with that name wins: values 3 then 5 give
// 5. Items with raw text are skipped, and no match gives nullopt, which differs from a stored 0.
std::optional<std::uint64_t> StatusData::find(std::string_view name) const {
  std::optional<std::uint64_t> found;
  for (const auto& item : items)
    if (item.raw.empty() && iequals_ascii(item.name, name)) found = item.value;
  return found;
}

// Returns the first section matching both names, or null. The pointer refers into sections, so it
// must not be used after that container is changed or destroyed.
const BodySection* FetchData::find_section(std::string_view section, std::string_view name) const {
  for (const auto& s : sections)
    if (iequals_ascii(s.name, name) && iequals_ascii(s.section, section)) return &s;
  return nullptr;
}

bool Response::is_tagged() const {
  const auto* s = status();
  return s && !s->tag.empty();
}

bool Response::is_tagged(std::string_view tag) const {
  const auto* s = status();
  // The tag is compared byte for byte. The empty test makes is_tagged("") false even for a status
  // response without a tag.
  return s && !s->tag.empty() && s->tag == tag;
}

// Covers data responses as well as status responses with an empty tag.
bool Response::is_untagged() const { return !is_tagged() && !is_continuation(); }

std::string describe(const Response& r) {
  Out o;
  // The overload is chosen at compile time for each alternative, so a new alternative in
  // Response::data needs its own render().
  std::visit([&](const auto& d) { render(o, d); }, r.data);
  return o.take();
}

// Gives a body structure alone, in the same form that follows BODYSTRUCTURE= in a fetch.
std::string describe(const BodyStructure& b) {
  Out o;
  o.body(b);
  return o.take();
}

}  // namespace qdx::mail::imap
