// The sign-in loopback receiver's request reader: whatever a visitor sends
// as its request, the target is valid UTF-8 without Unicode white space,
// stands in the received text (made valid first), and agrees with a second
// reader written here that splits the text at Unicode white space and takes
// its second piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "base/unicode_text.h"
#include "trust/oauth/loopback.h"
#include "fuzz_target.h"

namespace loopback_request_target {

namespace {

std::string second_piece(const std::string& text) {
  std::vector<std::string> pieces;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = qdx::decode_utf8_lossy(text, i);
    if (qdx::is_unicode_space(c)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text, start, i - start);
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces.size() > 1 ? pieces[1] : std::string();
}

}  // namespace

QDX_FUZZ_TARGET(loopback_request) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string target = qdx::trust::oauth::loopback_request_target(in);
  std::string text = qdx::utf8_lossy(in);
  CHECK(qdx::is_valid_utf8(target));
  for (std::size_t i = 0; i < target.size();) CHECK(!qdx::is_unicode_space(qdx::decode_utf8_lossy(target, i)));
  CHECK(text.find(target) != std::string::npos);
  CHECK(target == second_piece(text));
  return 0;
}

}  // namespace loopback_request_target
