// Transfer encodings of outgoing leaf parts: the choice between 7bit,
// quoted-printable and base64, and the encoders (lines of at most 76
// characters, CRLF).
#pragma once

#include <string>
#include <string_view>

namespace qdx::mail {

enum class TransferEncoding { seven_bit, quoted_printable, base64 };

// "7bit", "quoted-printable", "base64".
std::string_view transfer_encoding_word(TransferEncoding e);

// Text parts have their line feeds made CRLF before encoding, so only a
// bare CR, a NUL or a line over 75 bytes (its CR counted, so a line ended by
// a lone LF counts as it goes out) keeps them from 7bit. Attachment
// bytes go out unchanged: one with a NUL, a CR or LF outside a CRLF pair,
// a line over 998 bytes or any byte of 0x80 and above is always base64.
// Otherwise mostly binary content (controls and bytes of 0x7F and above
// over a third of all bytes) is base64, the rest quoted-printable.
TransferEncoding choose_text_encoding(std::string_view text);
TransferEncoding choose_attachment_encoding(std::string_view bytes);

// Every LF not preceded by CR gets one.
std::string crlf_line_ends(std::string_view text);

// Lines of 76 characters, each ended by CRLF (the last one too).
std::string encode_base64_lines(std::string_view bytes);

// RFC 2045: CRLF pairs are hard line breaks; "=", controls, bytes of 0x7F
// and above, and a blank before a line break or at the end are "=XX";
// soft breaks keep every line within 76 characters.
std::string encode_quoted_printable(std::string_view bytes);

// The leaf's content on the wire for the chosen encoding (text: after
// crlf_line_ends).
std::string encode_content(std::string_view bytes, TransferEncoding e);

}  // namespace qdx::mail
