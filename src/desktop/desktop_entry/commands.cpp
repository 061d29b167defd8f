/*
 * Checks the quick-action labels sent by the web interface and answers whether they are usable;
 * nothing is stored.
 */
#include "desktop/desktop_entry/commands.h"

#include "base/unicode_text.h"

namespace qdx::desktop::desktop_entry {
namespace {

constexpr std::size_t kMaxLabelChars = 60;

// Trims the label, drops control characters and keeps at most 60 characters; dropped ones do not
// count towards the limit.
std::string clean_label(std::string_view label) {
  std::string out;
  std::size_t kept = 0;
  std::string_view s = trim_unicode_space(label);
  for (std::size_t i = 0; i < s.size() && kept < kMaxLabelChars;) {
    char32_t c = decode_utf8_lossy(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

// The labels are only checked: the send actions keep their fixed name.
void quick_actions_set(Call& c) {
  auto labels = c.texts("labels");
  if (!c.ok()) return;
  // Exactly four labels are required, and each must keep at least one character after cleaning: a
  // label of control characters alone fails.
  bool valid = labels.size() == 4;
  for (const auto& l : labels) valid = valid && !clean_label(l).empty();
  c.reply(valid ? shell::Answer::ok(nullptr) : shell::Answer::err_text("Beschriftungen ungültig"));
}

constexpr CommandRow kRows[] = {
    {"quick_actions_set", Run::Sync, quick_actions_set},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::desktop_entry
