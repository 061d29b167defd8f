#include "mail/routes/delta_token.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mail/imap/uid_set.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

enum Key : std::size_t { kV, kUv, kU, kP, kW, kS, kF, kM, kMs, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames{"v", "uv", "u", "p", "w", "s", "f", "m", "ms"};

bool is_number_key(std::size_t k) { return k == kV || k == kW || k == kM; }

struct Slot {
  bool present = false;  // given and not null
  std::uint32_t number = 0;
  std::string text;
};

// Reads the nine values straight from the parser's events: nested values
// of unknown keys are walked past without being built, a second use of a
// known key or a value of the wrong type stops the parse at once.
class TokenReader : public nlohmann::json_sax<Json> {
 public:
  std::array<Slot, kKeyCount> slots;

  bool complete() const { return !top_is_array_ || index_ == kKeyCount; }

  bool null() override { return value(nullptr, nullptr); }
  bool boolean(bool) override { return bad_value(); }
  bool number_integer(number_integer_t n) override {
    // The parser reports non-negative integers as unsigned; "-0" lands here.
    if (n != 0) return bad_value();
    std::uint64_t zero = 0;
    return value(&zero, nullptr);
  }
  bool number_unsigned(number_unsigned_t n) override {
    std::uint64_t v = n;
    return value(&v, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override { return bad_value(); }
  bool string(string_t& s) override { return value(nullptr, &s); }
  bool binary(binary_t&) override { return bad_value(); }

  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    auto it = std::find(kKeyNames.begin(), kKeyNames.end(), k);
    if (it == kKeyNames.end()) {
      current_ = kUnknown;
      return true;
    }
    auto idx = static_cast<std::size_t>(it - kKeyNames.begin());
    if (seen_[idx]) return false;  // a known key given twice
    seen_[idx] = true;
    current_ = idx;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr std::size_t kUnknown = kKeyCount;

  // The slot the next value at the top level fills, or kUnknown.
  std::optional<std::size_t> target() {
    if (!top_is_array_) return current_;
    if (index_ >= kKeyCount) return std::nullopt;  // more than nine elements
    return index_++;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      top_is_array_ = array;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      auto t = target();
      if (!t || *t != kUnknown) return false;  // a container where a value belongs
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool bad_value() {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    auto t = target();
    return t && *t == kUnknown;
  }

  // One scalar: null when both are null.
  bool value(const std::uint64_t* number, std::string* text) {
    if (depth_ == 0) return false;  // the token must be an object or an array
    if (depth_ > 1) return true;
    auto t = target();
    if (!t) return false;
    if (*t == kUnknown) return true;
    if (!number && !text) return true;  // null counts as absent
    Slot& slot = slots[*t];
    if (is_number_key(*t)) {
      if (!number || *number > 0xFFFFFFFFu) return false;
      slot.number = static_cast<std::uint32_t>(*number);
    } else {
      if (!text) return false;
      slot.text = std::move(*text);
    }
    slot.present = true;
    return true;
  }

  int depth_ = 0;
  bool top_is_array_ = false;
  std::size_t index_ = 0;
  std::size_t current_ = kUnknown;
  std::array<bool, kKeyCount> seen_{};
};

bool is_digits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The shape the token's sets must have; sizes and order are parse_uid_set's
// business when a set is expanded.
bool is_token_set(std::string_view s) {
  if (s.empty()) return true;
  for (;;) {
    std::size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (!is_digits(item, 10)) return false;
    } else if (!is_digits(item.substr(0, colon), 10) || !is_digits(item.substr(colon + 1), 10)) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Sorted, no repeats.
std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> v(uids.begin(), uids.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

struct Window {
  std::uint32_t w = 0;
  std::string s, f;
};

// The newest delivered UIDs at or above the floor, as long as each has a
// flag entry: the run ends at the first candidate without one.
Window flag_window(std::span<const std::uint32_t> folder_sorted, const std::vector<std::uint32_t>& pending,
                   const FlagState& flags, std::uint32_t floor) {
  std::vector<std::uint32_t> seen, flagged;
  Window win;
  std::size_t taken = 0;
  for (auto it = folder_sorted.rbegin(); it != folder_sorted.rend() && taken < kFlagWindowSize; ++it) {
    std::uint32_t uid = *it;
    if (uid < floor) break;
    if (sorted_contains(pending, uid)) continue;
    auto entry = flags.find(uid);
    if (entry == flags.end()) break;
    ++taken;
    win.w = uid;
    if (entry->second.seen) seen.push_back(uid);
    if (entry->second.flagged) flagged.push_back(uid);
  }
  win.s = imap::write_uid_set(seen);
  win.f = imap::write_uid_set(flagged);
  return win;
}

// write_uid_set of UIDs already sorted and unique, without its copy and
// sort: the writer calls it on whole folders.
std::string sorted_set_text(std::span<const std::uint32_t> v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(v[i]);
    if (j > i) {
      out.push_back(':');
      out += std::to_string(v[j]);
    }
    i = j + 1;
  }
  return out;
}

std::string token_text(std::string_view uv, std::string_view u, std::string_view p, const Window& win,
                       std::uint32_t floor, std::optional<std::uint64_t> modseq) {
  std::string out = fmt::format(R"({{"v":2,"uv":{},"u":"{}","p":"{}","w":{},"s":"{}","f":"{}","m":{})",
                                Json(std::string(uv)).dump(), u, p, win.w, win.s, win.f, floor);
  if (modseq) out += fmt::format(R"(,"ms":"{}")", *modseq);
  out.push_back('}');
  return out;
}

}  // namespace

bool sorted_contains(const std::vector<std::uint32_t>& sorted, std::uint32_t uid) {
  return std::binary_search(sorted.begin(), sorted.end(), uid);
}

std::optional<DeltaToken> read_delta_token(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > kMaxTokenBytes) return std::nullopt;
  TokenReader reader;
  if (!Json::sax_parse(*text, &reader) || !reader.complete()) return std::nullopt;
  auto& s = reader.slots;
  if (!s[kUv].present || s[kUv].text.empty() || !s[kU].present || !s[kV].present) return std::nullopt;
  std::uint32_t version = s[kV].number;
  if (version != 1 && version != 2) return std::nullopt;

  DeltaToken t;
  t.uv = std::move(s[kUv].text);
  t.u = std::move(s[kU].text);
  if (version == 2) {
    t.p = std::move(s[kP].text);
    t.s = std::move(s[kS].text);
    t.f = std::move(s[kF].text);
    t.w = s[kW].number;
    t.m = s[kM].number;
  }
  if (s[kMs].present && is_digits(s[kMs].text, std::string::npos)) t.ms = std::move(s[kMs].text);
  for (const std::string* set : {&t.u, &t.p, &t.s, &t.f})
    if (!is_token_set(*set)) return std::nullopt;
  return t;
}

std::string write_delta_token(const TokenParts& parts) {
  static const FlagState kNoFlags;
  const FlagState& flags = parts.flags ? *parts.flags : kNoFlags;
  std::vector<std::uint32_t> folder = sorted_unique(parts.folder_uids);
  std::vector<std::uint32_t> pending = sorted_unique(parts.pending);

  // The token naming the folder from `cut` on (the oldest `cut` UIDs left out).
  auto build = [&](std::size_t cut) {
    std::span<const std::uint32_t> kept(folder.begin() + static_cast<std::ptrdiff_t>(cut), folder.end());
    std::uint32_t floor = parts.floor;
    auto first_pending = pending.begin();
    if (cut > 0) {
      std::uint32_t oldest = kept.empty() ? folder.back() : kept.front();
      floor = std::max(floor, oldest);
      first_pending = std::lower_bound(pending.begin(), pending.end(), oldest);
    }
    std::vector<std::uint32_t> kept_pending(first_pending, pending.end());
    Window win = flag_window(kept, kept_pending, flags, floor);
    std::string text =
        token_text(parts.uidvalidity, sorted_set_text(kept), sorted_set_text(kept_pending), win, floor, parts.modseq);
    bool fits = text.size() <= kMaxTokenBytes && kept.size() <= imap::kMaxParsedUids + 1 &&
                kept_pending.size() <= imap::kMaxParsedUids + 1;
    return std::make_pair(fits, std::move(text));
  };

  auto whole = build(0);
  if (whole.first) return std::move(whole.second);
  // A folder too large to name whole: the fewest oldest UIDs are left out.
  std::size_t lo = 1, hi = folder.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (build(mid).first) hi = mid;
    else lo = mid + 1;
  }
  return build(lo).second;
}

}  // namespace qdx::mail
