/*
 * Defines which kinds, keys, queries and titles a separate window may have, and how its label is
 * built. kKinds is the one list of kinds: a kind without a row there is refused by the checks and
 * gets the fallback size. The checks refuse and do not repair; only the title is cleaned.
 * label_matches_kind tests what window_label builds, so the two have to change together.
 */
#include "app/windows/labels.h"

#include "base/unicode_text.h"

namespace qdx::app::windows {

namespace {

struct KindSize {
  std::string_view kind;
  double width, height;
};
constexpr KindSize kKinds[] = {
    {"mail", 900, 800},    {"chat", 560, 760},    {"notiz", 680, 720},    {"termin", 760, 820},
    {"aufgabe", 600, 640}, {"kontakt", 640, 760}, {"schreiben", 880, 780},
};

// Bytes such as #, ? and / are refused, as are spaces and non-ASCII; a value that holds them must
// come percent-encoded.
bool query_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '%': case '&': case '*': case '+': case '-': case '.': case '=': case '_': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool check_window_kind(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return true;
  return false;
}

std::pair<double, double> default_window_size(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return {k.width, k.height};
  return {900, 800};
}

bool check_window_key(std::string_view key) {
  // 1 to 16 lower-case hex digits: 1f passes, 1F does not.
  if (key.empty() || key.size() > 16) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool check_window_query(std::string_view query, std::string_view kind) {
  if (!check_window_kind(kind) || query.size() > kMaxQuery) return false;
  // The & belongs to the prefix: for chat, fenster=chat&id=1 passes, while fenster=chat alone and
  // fenster=chats&id=1 do not.
  std::string prefix = "fenster=" + std::string(kind) + "&";
  if (query.substr(0, prefix.size()) != prefix) return false;
  for (char c : query)
    if (!query_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string clean_window_title(std::string_view text) {
  std::u32string kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < 200;) {
    char32_t c = decode_utf8_lossy(text, i);
    // Control characters are dropped, not replaced, and do not count towards the 200 code points.
    // Trimming comes after the cap, so the result can be shorter.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_unicode_space(kept[b])) ++b;
  while (e > b && is_unicode_space(kept[e - 1])) --e;
  if (b == e) return "Quendarimox.app";
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, kept[i]);
  return out;
}

bool is_separate_label(std::string_view label) {
  return label.substr(0, 6) == "lesen-" || label.substr(0, 8) == "fenster-";
}

std::string window_label(std::string_view kind, std::string_view key) {
  return (kind == "mail" ? "lesen-" : "fenster-") + std::string(key);
}

// lesen-1f fits mail only; fenster-1f fits each of the other kinds, so the label alone does not
// tell which.
bool label_matches_kind(std::string_view label, std::string_view kind) {
  std::string_view prefix = kind == "mail" ? "lesen-" : "fenster-";
  return check_window_kind(kind) && label.substr(0, prefix.size()) == prefix &&
         check_window_key(label.substr(prefix.size()));
}

}  // namespace qdx::app::windows
