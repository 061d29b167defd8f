// The typed model of what an IMAP server sends: one `Response` per
// complete server response (a line with its literals). Everything the
// model does not know is kept raw, never dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed.h"

namespace qdx::mail::imap {

// One item of a sequence set or UID set, always low <= high whatever order
// the server wrote. "*" is read as 4294967295.
struct SeqRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};
using SequenceSet = std::vector<SeqRange>;
inline constexpr std::uint32_t kSeqStar = 0xFFFFFFFFu;

enum class Status : std::uint8_t { Ok, No, Bad, Preauth, Bye };
std::string_view status_word(Status s);

enum class CodeKind : std::uint8_t {
  Other,
  Alert,
  BadCharset,
  Capability,
  Parse,
  PermanentFlags,
  ReadOnly,
  ReadWrite,
  TryCreate,
  UidNext,
  UidValidity,
  Unseen,
  HighestModSeq,
  NoModSeq,
  AppendUid,
  CopyUid,
  UidNotSticky,
  Modified,
  Closed,
};

// resp-text-code. `name` and `args` are always filled, so a code the model
// has no kind for (or whose arguments did not read as its grammar says) is
// still there as Other with its text.
struct ResponseCode {
  CodeKind kind = CodeKind::Other;
  std::string name;  // upper-cased, e.g. "TRYCREATE"
  std::string args;  // raw text after the name up to "]", may be empty
  // CAPABILITY words, PERMANENTFLAGS flags (with "\*"), BADCHARSET names.
  std::vector<std::string> atoms;
  // UIDNEXT, UIDVALIDITY, UNSEEN, HIGHESTMODSEQ.
  std::uint64_t number = 0;
  // APPENDUID / COPYUID.
  std::uint32_t uidvalidity = 0;
  SequenceSet source;  // COPYUID source set, MODIFIED set
  SequenceSet dest;    // COPYUID destination set, APPENDUID UIDs
};

// Tagged (tag set) or untagged (tag empty) OK/NO/BAD/PREAUTH/BYE.
struct StatusResponse {
  std::string tag;
  Status status = Status::Ok;
  std::optional<ResponseCode> code;
  std::string text;
};

// "+" and whatever followed it (base64 for AUTHENTICATE, free text else).
struct Continuation {
  std::string text;
};

struct CapabilityData {
  std::vector<std::string> caps;  // exactly as the server wrote them
};
struct ExistsData {
  std::uint32_t count = 0;
};
struct RecentData {
  std::uint32_t count = 0;
};
struct ExpungeData {
  std::uint32_t seq = 0;
};
struct FlagsData {
  std::vector<std::string> flags;
};
// The numbers in the order sent, each run of consecutive ascending ones
// held as one range: a million UIDs of a folder without gaps are one item.
struct SearchData {
  SequenceSet nums;
  std::uint64_t count = 0;  // numbers sent, repeats included
  std::optional<std::uint64_t> modseq;
};
struct ESearchData {
  std::optional<std::string> tag;  // search-correlator
  bool uid = false;
  std::optional<std::uint32_t> min, max, count;
  std::optional<SequenceSet> all;
  std::optional<std::uint64_t> modseq;
  // Return items this model does not know: name (upper-cased), raw value.
  std::vector<std::pair<std::string, std::string>> other;
};
// LIST or LSUB.
struct ListData {
  bool lsub = false;
  std::vector<std::string> attributes;   // e.g. "\HasNoChildren", as sent
  std::optional<std::string> delimiter;  // NIL: absent
  std::string mailbox;                   // as sent (modified UTF-7 or UTF-8)
  std::string extended;                  // raw mbox-list-extended, without "(" ")"
};
struct StatusItem {
  std::string name;  // upper-cased
  std::uint64_t value = 0;
  std::string raw;  // set instead of value when the item is not a number
};
struct StatusData {
  std::string mailbox;
  std::vector<StatusItem> items;  // in the server's order
  // The last numeric item of that name.
  std::optional<std::uint64_t> find(std::string_view name) const;
};

struct Address {
  std::optional<std::string> name, adl, mailbox, host;
};
struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

using BodyParams = std::vector<std::pair<std::string, std::string>>;
struct Disposition {
  std::string type;
  std::optional<BodyParams> params;
};

// BODYSTRUCTURE / BODY: one node of the tree.
struct BodyStructure {
  enum class Kind : std::uint8_t { Basic, Text, Message, Multipart };
  Kind kind = Kind::Basic;
  std::string type;     // as sent; "MULTIPART" for multipart nodes
  std::string subtype;  // as sent
  std::optional<BodyParams> params;
  // Single parts only.
  std::optional<std::string> id, description;
  std::string encoding;  // as sent, "7BIT" when the server sent NIL
  std::uint32_t size = 0;
  std::uint32_t lines = 0;  // Text and Message
  Boxed<Envelope> envelope;  // Message
  // Multipart: the children in order; Message: the embedded message's
  // structure as the only element.
  std::vector<BodyStructure> parts;
  // Extension data (BODYSTRUCTURE only; all optional).
  std::optional<std::string> md5;
  std::optional<Disposition> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;
  std::string extension;  // raw body-extension items beyond location
};

// BODY[section]<origin>, BINARY[...], RFC822, RFC822.HEADER, RFC822.TEXT.
struct BodySection {
  std::string name;     // upper-cased: "BODY", "BINARY", "RFC822", "RFC822.HEADER", ...
  std::string section;  // text between the brackets as sent
  std::vector<std::uint32_t> part;  // "1.2" -> {1, 2}
  std::string specifier;     // upper-cased: "", "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT", "TEXT", "MIME"
  std::vector<std::string> fields;  // HEADER.FIELDS (...) names
  std::optional<std::uint32_t> origin;
  // The bytes, moved out of the decoder's buffer (never a second copy).
  // NIL, or a literal handed to the decoder's literal sink: absent.
  std::optional<std::string> data;
  std::uint64_t sink_bytes = 0;  // how many bytes went to the sink
};

struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as sent
  std::optional<std::uint64_t> rfc822_size;
  Boxed<Envelope> envelope;
  Boxed<BodyStructure> body_structure;  // BODYSTRUCTURE or BODY
  std::optional<std::uint64_t> modseq;
  std::vector<BodySection> sections;
  // Items this model does not know: name (upper-cased), raw value.
  std::vector<std::pair<std::string, std::string>> other;

  // The first section whose bracket text equals `section`
  // (case-insensitive), e.g. "1.2" or "HEADER.FIELDS (MESSAGE-ID)".
  const BodySection* find_section(std::string_view section, std::string_view name = "BODY") const;
};

struct VanishedData {
  bool earlier = false;
  SequenceSet uids;
};
struct QuotaResource {
  std::string name;  // upper-cased, e.g. "STORAGE"
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
};
struct QuotaData {
  std::string root;
  std::vector<QuotaResource> resources;
};
struct QuotaRootData {
  std::string mailbox;
  std::vector<std::string> roots;
};
struct EnabledData {
  std::vector<std::string> caps;
};
struct IdData {
  // NIL: absent.
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> params;
};
// An untagged response of a kind the model does not know (NAMESPACE,
// METADATA, THREAD, ...): the whole response without its final line end.
struct UnknownData {
  std::string keyword;  // upper-cased first word after "* " (or the word after the number)
  std::string raw;
};

using ResponseData =
    std::variant<StatusResponse, Continuation, CapabilityData, ExistsData, RecentData, ExpungeData,
                 FlagsData, SearchData, ESearchData, ListData, StatusData, FetchData, VanishedData,
                 QuotaData, QuotaRootData, EnabledData, IdData, UnknownData>;

struct Response {
  ResponseData data;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&data);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&data);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data);
  }
  // The status response when this is one, tagged or untagged.
  const StatusResponse* status() const { return get<StatusResponse>(); }
  bool is_tagged() const;
  bool is_tagged(std::string_view tag) const;
  bool is_untagged() const;  // "* ..." of any kind
  bool is_continuation() const { return is<Continuation>(); }
};

// A canonical one-line rendering for logs, tests and the fuzzer: two
// responses render the same exactly when the model holds the same values.
std::string describe(const Response& r);
std::string describe(const BodyStructure& b);

}  // namespace qdx::mail::imap
