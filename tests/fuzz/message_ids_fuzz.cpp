// The Message-ID list reader (Message-ID, In-Reply-To, References values):
// every identifier is "<text>" with no bracket or white space inside; a
// second, plain reader written here finds the same list; the ids joined by
// blanks read back as themselves; an id check_message_id accepts reads
// back as exactly itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "base/unicode_text.h"
#include "mail/mime/message_ids.h"
#include "fuzz_target.h"

namespace message_ids_target {

namespace {

bool white(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (qdx::is_unicode_space(qdx::decode_utf8_lossy(s, i))) return true;
  return false;
}

// Byte by byte: the text since the last "<" that no ">" closed yet.
std::vector<std::string> second_reader(std::string_view text) {
  std::vector<std::string> out;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      open = true;
      start = i;
    } else if (text[i] == '>' && open) {
      open = false;
      std::string_view inner = text.substr(start + 1, i - start - 1);
      if (!inner.empty() && !white(inner)) out.emplace_back(text.substr(start, i - start + 1));
    }
  }
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(message_ids) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ids = qdx::mail::extract_message_ids(in);
  CHECK(ids == second_reader(in));
  std::string joined;
  for (const auto& id : ids) {
    CHECK(id.size() >= 3 && id.front() == '<' && id.back() == '>');
    std::string_view inner = std::string_view(id).substr(1, id.size() - 2);
    CHECK(inner.find_first_of("<>") == std::string_view::npos);
    CHECK(!white(inner));
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  CHECK(qdx::mail::extract_message_ids(joined) == ids);
  if (qdx::mail::check_message_id(in)) CHECK(ids.size() == 1 && ids[0] == in);
  return 0;
}

}  // namespace message_ids_target
