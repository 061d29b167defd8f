// Commands: a typed builder for what goes after the tag, how it goes on the
// wire, and which untagged responses belong to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/imap/error.h"
#include "mail/imap/response.h"
#include "base/result.h"

namespace qdx::mail::imap {

enum class LiteralMode : std::uint8_t {
  Sync,     // {n}: wait for the server's "+" before the bytes
  NonSync,  // {n+}: LITERAL+ (or LITERAL- up to 4096 bytes); the caller checks the capability
};

namespace detail {
// What is wrong with a fixed command text, or nullptr. Fixed texts are
// syntax the program writes itself; strings and literals never hide in them.
constexpr const char* check_fixed_text(std::string_view text) {
  if (text.empty()) return "empty command text";
  if (text.front() == ' ' || text.back() == ' ') return "space at the edge of a command text";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return "control or 8-bit byte in a command text";
    if (c == '"' || c == '{' || c == '}') return "string or literal in a fixed command text";
  }
  return nullptr;
}
}  // namespace detail

// A piece of command syntax fixed in the program: "(UID FLAGS)",
// "+FLAGS.SILENT", "RETURN (ALL)". Only a string literal converts to it
// (consteval), so no text from outside can be glued into a command.
class FixedText {
 public:
  template <std::size_t N>
  consteval FixedText(const char (&text)[N]) : text_(text, N - 1), error_(detail::check_fixed_text(text_)) {}
  constexpr std::string_view text() const { return text_; }
  constexpr const char* error() const { return error_; }

 private:
  std::string_view text_;
  const char* error_;
};

// A command without its tag and final CRLF, built from typed pieces: a fixed
// head ("NOOP", "UID FETCH", "UID FETCH 1:* (FLAGS)") and arguments that
// each go through the encoder of their kind, separated by single spaces.
// A refused argument (CR, LF or NUL in a string, a bad atom, an empty set)
// keeps the first reason; encode_command then refuses the whole command
// with InvalidArgument before anything is written.
class Command {
 public:
  struct Part {
    bool literal = false;
    LiteralMode mode = LiteralMode::Sync;
    std::string bytes;
  };

  // Only a string literal converts (consteval): run("NOOP", limit) works,
  // a std::string does not compile.
  template <std::size_t N>
  consteval Command(const char (&head)[N]) : head_(head, N - 1), error_(detail::check_fixed_text(head_)) {}

  // More fixed syntax.
  Command& fixed(FixedText text);
  // ATOM-CHARs only: a SASL mechanism, a base64 initial response, a keyword.
  Command& atom(std::string_view text);
  Command& number(std::uint64_t n);
  // Canonical UID set text (ascending, runs as "a:b"); an empty list is refused.
  Command& uid_set(std::span<const std::uint32_t> uids);
  // The set as given; 4294967295 is written "*".
  Command& sequence_set(const SequenceSet& set);
  // quote_string: for user names, passwords, Message-IDs; never a literal.
  Command& quoted(std::string_view text);
  // encode_string_argument: free text such as a search term.
  Command& string(std::string_view text, bool literal_plus);
  // A folder name as the user sees it (UTF-8): modified UTF-7, then quoted.
  Command& mailbox(std::string_view name);
  // A mailbox name as the server spells it (from LIST, already modified
  // UTF-7 or UTF-8 under UTF8=ACCEPT): quoted as it is.
  Command& encoded_mailbox(std::string_view name);
  // "(" flag *(SP flag) ")": system flags ("\Seen") and keywords.
  Command& flags(std::span<const std::string> flags);
  // The same from a flag list as IMAP writes it ("(\Seen \Draft)");
  // each flag is checked.
  Command& flag_list_text(std::string_view text);
  // An INTERNALDATE ("05-Mar-2024 14:07:09 +0000", with or without its
  // double quotes), checked and written quoted.
  Command& date_time(std::string_view text);
  // "BODY.PEEK[1.2]", with a range "BODY.PEEK[1.2]<0.2048>": one body part
  // by its numbers (each at least 1), read without setting \Seen. The
  // range is the first octet and the number of octets.
  Command& body_peek(std::span<const std::uint32_t> part,
                     std::optional<std::pair<std::uint32_t, std::uint32_t>> range = std::nullopt);
  // "(" ... ")" around the arguments added in between.
  Command& open_list();
  Command& close_list();
  // Message bytes for APPEND: any bytes; announced as {n} or {n+}.
  Command& literal(std::string bytes, LiteralMode mode = LiteralMode::Sync);

  // Its untagged FETCH answers are counted, not kept: for a STORE whose
  // new flags nobody reads (with CONDSTORE a server sends one per message
  // even for .SILENT, a million for a folder of a million).
  Command& count_fetches() {
    count_fetches_ = true;
    return *this;
  }
  bool counts_fetches() const { return count_fetches_; }

  // The fixed head, for deciding the command's kind.
  std::string_view head() const { return head_; }
  const std::vector<Part>& parts() const { return parts_; }
  // Why the command is refused, or nullptr.
  const char* error() const;

 private:
  void refuse(const char* why) {
    if (!error_) error_ = why;
  }
  // The text that goes after the separating space.
  std::string& argument();

  std::string_view head_;
  const char* error_ = nullptr;
  std::vector<Part> parts_;
  int depth_ = 0;
  bool list_opened_ = false;
  bool count_fetches_ = false;
};

// One write; when `await_continuation` is set the server's "+" must come
// before the next chunk is written.
struct WireChunk {
  std::string bytes;
  bool await_continuation = false;
};

// The command as written: the tag, a space, the command with its literal
// announcements, CRLF. Refuses (InvalidArgument) a bad tag or a command
// whose builder refused an argument, before anything is written. A
// non-synchronising literal longer than `nonsync_max` goes out
// synchronising (LITERAL- allows 4096 bytes, RFC 7888).
Result<std::vector<WireChunk>, Error> encode_command(std::string_view tag, const Command& cmd,
                                                     std::uint64_t nonsync_max = UINT64_MAX);

// IMAP quoted string: backslash and double quote escaped by a backslash,
// every other byte (8-bit UTF-8 too) copied, in double quotes. CR or LF
// would end the command line (and let the text inject a command) and NUL
// is no CHAR of IMAP: all three are refused with InvalidArgument, which the
// session layer reports as "Ungültige Zeichen in der Anfrage".
Result<std::string, Error> quote_string(std::string_view text);

// Free text: the quoted string, or, when the text has 8-bit bytes and the
// server has LITERAL+, the non-synchronising literal "{n+}" CRLF text.
// Never a synchronising literal. Refuses what quote_string refuses.
Result<std::string, Error> encode_string_argument(std::string_view text, bool literal_plus);

enum class CommandKind : std::uint8_t {
  Other,
  Capability,
  Login,
  Authenticate,
  StartTls,
  Select,  // SELECT and EXAMINE
  Fetch,
  Store,
  Search,
  List,  // LIST and LSUB
  Status,
  Expunge,
  Copy,
  Move,
  Append,
  GetQuotaRoot,
  GetQuota,
  Enable,
  Id,
  Namespace,
  Noop,
  Idle,
  Logout,
};

// From the command's first word (after "UID"), case-insensitive.
CommandKind command_kind(std::string_view command_text);

// Whether an untagged response is part of the answer to a command of that
// kind; the rest is unsolicited and goes to the session's queue. Untagged
// status responses (OK, NO, BAD, BYE) always go to the running command:
// they carry its response codes (COPYUID of a MOVE, UIDVALIDITY of a SELECT).
bool belongs_to(CommandKind kind, const Response& r);
// Whether a command of that kind may have got `r` as its answer: as
// belongs_to, except that a status response whose code only another kind's
// answer carries (UIDVALIDITY is SELECT's, COPYUID MOVE's) is not its.
bool may_answer(CommandKind kind, const Response& r);
// An untagged status response with nothing but text, or a code no
// command's result is read from (ALERT, CAPABILITY, ...).
bool is_notice(const Response& r);

// "SELECT <quoted>" or "SELECT <quoted> (CONDSTORE)", "EXAMINE <quoted>".
// The mailbox is the server's name (already modified UTF-7).
Command select_command(std::string_view mailbox, bool condstore = false);
Command examine_command(std::string_view mailbox, bool condstore = false);

// What a SELECT or EXAMINE answer reports about the mailbox.
struct MailboxState {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> first_unseen;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint64_t> highest_modseq;
  bool nomodseq = false;
  bool read_only = false;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
};
// Reads the untagged answers of a SELECT/EXAMINE and its tagged OK.
MailboxState mailbox_state(const std::vector<Response>& untagged, const StatusResponse* tagged = nullptr);

// ---- SASL ----
// "user=" user ^A "auth=Bearer " token ^A ^A, not yet base64-encoded.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

}  // namespace qdx::mail::imap
