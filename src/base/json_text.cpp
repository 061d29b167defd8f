#include "base/json_text.h"

#include <algorithm>
#include <utility>

namespace qdx {

namespace {

// Below this a copy costs nothing worth avoiding.
constexpr std::size_t kInPlaceMin = 64 * 1024;

// Bytes that dump() writes as they are.
bool plain(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

}  // namespace

std::string write_json_text(Json&& value) {
  if (value.is_object() && value.size() == 1 && value.begin()->is_string()) {
    auto member = value.begin();
    std::string& text = member->get_ref<std::string&>();
    if (text.size() >= kInPlaceMin && plain(text)) {
      std::string head = "{" + Json(member.key()).dump(-1, ' ', false, Json::error_handler_t::replace) + ":\"";
      std::string out = std::move(text);
      value = nullptr;
      // A writer that reserved room for the frame is not copied here.
      out.insert(0, head);
      out += "\"}";
      return out;
    }
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qdx
