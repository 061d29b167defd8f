/*
 * Takes the header text of a received message from raw bytes to single values. header_block cuts
 * it off and decodes it, unfold_headers brings each field onto one line, and header_value scans
 * those lines from the top. A continuation line still folded would be read as a field of its own.
 */
#include "mail/mime/headers.h"

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace qdx::mail {

std::string header_block(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  // Both searches failing leaves npos, which substr takes as the whole message.
  if (end == std::string_view::npos) end = message.find("\n\n");
  return utf8_lossy(message.substr(0, end));
}

std::string unfold_headers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // "A: 1\r\n\tb" becomes "A: 1 \tb": the blank is added, the tab stays.
    if (!first) out += (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) ? ' ' : '\n';
    out.append(piece);
    first = false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> header_value(std::string_view unfolded, std::string_view name) {
  for (;;) {
    std::size_t nl = unfolded.find('\n');
    std::string_view line = unfolded.substr(0, nl);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(trim_unicode_space(line.substr(0, colon)), name))
      return std::string(trim_unicode_space(line.substr(colon + 1)));
    if (nl == std::string_view::npos) return std::nullopt;
    unfolded.remove_prefix(nl + 1);
  }
}

}  // namespace qdx::mail
