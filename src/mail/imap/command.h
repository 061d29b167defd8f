// Command texts: what the caller gives after the tag, how it goes on the
// wire, and which untagged responses belong to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/error.h"
#include "mail/imap/response.h"
#include "base/result.h"

namespace qdx::mail::imap {

enum class LiteralMode : std::uint8_t {
  Sync,     // {n}: wait for the server's "+" before the bytes
  NonSync,  // {n+}: LITERAL+ (or LITERAL- up to 4096 bytes); the caller checks the capability
};

// A command without its tag and final CRLF: text pieces and literals.
// The text is sent verbatim. CR or LF in it is refused, except the line end
// right after an embedded literal announcement "{n}" or "{n+}" followed by
// its n bytes: that is how a finished argument text (a search term as a
// non-synchronising literal) travels inside plain text.
class Command {
 public:
  struct Part {
    bool literal = false;
    LiteralMode mode = LiteralMode::Sync;
    std::string bytes;
  };

  Command() = default;
  Command(std::string text) { this->text(text); }
  Command(std::string_view text) { this->text(text); }
  Command(const char* text) { this->text(text); }

  Command& text(std::string_view more);
  Command& literal(std::string bytes, LiteralMode mode = LiteralMode::Sync);
  const std::vector<Part>& parts() const { return parts_; }
  // The leading text, e.g. "UID FETCH 1:5 (FLAGS)", for deciding the kind.
  std::string_view head() const;

 private:
  std::vector<Part> parts_;
};

// One write; when `await_continuation` is set the server's "+" must come
// before the next chunk is written.
struct WireChunk {
  std::string bytes;
  bool await_continuation = false;
};

// The command as written: the tag, a space, the parts with their literal
// announcements, CRLF. Refuses (InvalidArgument) an empty command and CR or
// LF outside a literal, before anything is written.
Result<std::vector<WireChunk>, Error> encode_command(std::string_view tag, const Command& cmd);

// IMAP quoted string: backslash and double quote escaped by a backslash,
// in double quotes. CR or LF would end the command line (and let the text
// inject a command), so they are refused with InvalidArgument.
Result<std::string, Error> quote_string(std::string_view text);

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

// "SELECT <quoted>" or "SELECT <quoted> (CONDSTORE)", "EXAMINE <quoted>".
// The mailbox is the server's name (already modified UTF-7).
Result<std::string, Error> select_command(std::string_view mailbox, bool condstore = false);
Result<std::string, Error> examine_command(std::string_view mailbox, bool condstore = false);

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
