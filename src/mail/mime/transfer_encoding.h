// Content-Transfer-Encoding of received parts: base64 and quoted-printable
// decoded leniently, since what servers hand over is often cut short or
// written by sloppy senders. Bytes in, bytes out; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace qdx::mail::mime {

// Only the base64 alphabet and "=" are kept. The longest prefix of a
// multiple of four characters is decoded strictly (canonical padding, no
// stray bits); failing that, all "=" are dropped and the rest is decoded
// without padding; failing that too, what stands before the first "=" is
// decoded so (text added after the padding). Failing that, empty.
std::string decode_base64_lenient(std::string_view text);

// A base64 character's value (0 to 63), 64 for "=", -1 for anything else.
int base64_char_value(char c);
// Whether text of the alphabet and "=" is what a standard encoder writes:
// whole groups, "=" only as the padding of the last one, no stray bits
// before it. Such text decodes strictly, and encoding the result gives the
// text back.
bool is_canonical_base64(std::string_view text);

// RFC 2045 quoted-printable: "=XX" in either case, soft line breaks
// ("=" with optional blanks before LF or CR LF); blanks before a line end
// or the end are dropped; any other "=" stays. Line breaks are kept as
// they are.
std::string decode_quoted_printable(std::string_view bytes);

// The "Q" encoding of RFC 2047 encoded words: as quoted-printable, but
// every "_" is a blank and blanks are never dropped ("Bericht_" keeps its
// blank).
std::string decode_q_encoding(std::string_view text);

// The IMAP body structure's encoding token in ASCII lower case
// ("7bit", "base64", "quoted-printable", or whatever else was sent).
std::string transfer_encoding_name(std::string_view encoding);

// "quoted-printable" and "base64" (any case) are decoded; every other
// name, "7bit", "8bit" and "binary" included, leaves the bytes as they are.
std::string decode_part_body(std::string_view bytes, std::string_view encoding_name);

}  // namespace qdx::mail::mime
