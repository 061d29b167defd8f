/*
 * Turns UID lists into compact set text and back. Writing sorts a copy and drops repeats before it
 * joins neighbours into ranges, while reading expands each item in the order given. Reading stops
 * at the first failure, so the caller gets either the complete list or an error text, not a
 * partial list.
 */
#include "mail/imap/uid_set.h"

#include <algorithm>
#include <optional>

namespace qdx::mail::imap {
namespace {

std::optional<std::uint32_t> read_bound(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits, however many digits follow.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string write_uid_set(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  // Each pass writes one run: for 1, 2, 3, 5 the first has i = 0 and j = 2 and writes "1:3", then
  // i = 3 writes "5".
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(sorted[i]);
    if (j > i) {
      out.push_back(':');
      out += std::to_string(sorted[j]);
    }
    i = j + 1;
  }
  return out;
}

Result<std::vector<std::uint32_t>, std::string> parse_uid_set(std::string_view text) {
  std::vector<std::uint32_t> out;
  // Only a wholly empty text is an empty list; an empty item, as in "1,,2" or after a trailing
  // comma, is an error.
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t colon = item.find(':');
    auto a = read_bound(item.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : read_bound(item.substr(colon + 1));
    if (!a || !b) return err("Ungültige UID-Menge: " + std::string(item));
    std::uint32_t low = std::min(*a, *b);
    std::uint32_t high = std::max(*a, *b);
    // Counted before the item is added: exactly 2,000,001 UIDs still pass.
    if (out.size() + (std::uint64_t(high) - low) > kMaxParsedUids) return err(std::string("UID-Menge zu groß"));
    std::size_t needed = out.size() + (high - low) + 1;
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and never
    // pass high.
    for (std::uint64_t u = low; u <= high; ++u) out.push_back(static_cast<std::uint32_t>(u));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qdx::mail::imap
