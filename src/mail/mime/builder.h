// The outgoing message: an OutgoingMail and the sending account made into
// header fields, a MIME body tree and an SMTP envelope, and the bytes of
// that message (CRLF line ends) for SMTP, the sent copy and drafts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/model/outgoing_mail.h"
#include "mail/model/wire_address.h"
#include "base/result.h"

namespace qdx::mail {

// One header field. `raw` is the value as set (UTF-8, unencoded);
// `encoded` is what follows "Name: " on the wire, RFC 2047 encoded and
// folded (continuation lines start "\r\n ").
struct HeaderField {
  std::string name;
  std::string raw;
  std::string encoded;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

enum class MultipartKind { mixed, alternative, related };

// A leaf (multipart empty) or a multipart node.
struct MimePart {
  // Leaf: Content-ID, Content-Disposition (attachments only),
  // Content-Type, Content-Transfer-Encoding, in this order. Multipart:
  // its Content-Type with the boundary.
  std::vector<HeaderField> fields;
  // Leaf: the content already transfer-encoded, CRLF line ends.
  std::string content;
  std::optional<MultipartKind> multipart;
  // Multipart: 40 characters of A-Z, a-z, 0-9.
  std::string boundary;
  std::vector<MimePart> children;
};

struct Envelope {
  std::string sender;
  // Never empty: To, Cc, Bcc in order (repeats kept), or the sender alone.
  std::vector<std::string> recipients;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct BuiltMessage {
  // In order; MIME-Version last. The body's own Content-Type (and, for a
  // single part, Content-Transfer-Encoding) follow it on the wire.
  std::vector<HeaderField> headers;
  MimePart body;
  Envelope envelope;

  // The value of the first field of that name (ASCII case ignored).
  const HeaderField* header(std::string_view name) const;
};

// An address as the builder writes it: the display name trimmed (never
// empty when set) and the address trimmed, its domain in ASCII form.
struct Mailbox {
  std::optional<std::string> name;
  std::string address;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Where the builder takes time, randomness and the host name from; tests
// pass fixed ones to get fixed bytes.
struct BuildSources {
  // n characters drawn uniformly from A-Z, a-z and 0-9.
  std::function<std::string(std::size_t n)> alnum;
  std::function<std::chrono::system_clock::time_point()> now;
  // The host name for generated Message-IDs; nothing when unreadable.
  std::function<std::optional<std::string>()> host_name;
};

// The system clock, libsodium's random source (safe from any thread) and
// gethostname().
const BuildSources& system_build_sources();

// The whole message in memory. The draft flag keeps the Bcc field (which
// is otherwise dropped after the envelope was taken from it). Failures
// are 400, bad: "Ungültige Adresse: {}", "Ungültige Message-ID",
// "Anhang „{}“ ist beschädigt", "Mail unvollständig".
Result<BuiltMessage, MailError> build_mime_message(const OutgoingMail& mail, const Account& account, bool draft);
Result<BuiltMessage, MailError> build_mime_message(const OutgoingMail& mail, const Account& account, bool draft,
                                                   const BuildSources& sources);

// The message as sent: header fields, the body's fields, an empty line,
// the body; every line ends in CRLF.
std::string serialize_message(const BuiltMessage& message);

// One address for the builder; "Ungültige Adresse: {}" with the address
// as given. A name with CR or LF is written as encoded words, never raw.
Result<Mailbox, MailError> parse_mailbox(const WireAddress& address);

// The attachment's content id without white space, controls (U+0000 to
// U+001F, U+007F to U+009F) and angle brackets, or nothing when none is
// left.
std::optional<std::string> content_id_value(const OutAttachment& attachment);

}  // namespace qdx::mail
