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

namespace {

// Builds the value as the plain parser does and sees each key as it is
// inserted. (The parser's callback form walks a whole array at the end of
// each of its objects: quadratic for a long list of records.)
class NotingBuilder {
 public:
  explicit NotingBuilder(ParsedJson& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  bool key(std::string& k) {
    auto& members = open_.back().value->get_ref<Json::object_t&>();
    auto [it, fresh] = members.try_emplace(std::move(k));
    if (!fresh) {
      std::vector<std::string> at = path();
      // Keys repeated inside the value this one replaces are gone with it.
      std::erase_if(out_.repeated, [&](const RepeatedKey& r) {
        return r.path.size() > at.size() && r.path[at.size()] == it->first &&
               std::equal(at.begin(), at.end(), r.path.begin());
      });
      out_.repeated.push_back(RepeatedKey{std::move(at), it->first});
      it->second = nullptr;
    }
    open_.back().key = &it->first;
    member_ = &it->second;
    return true;
  }

 private:
  struct Open {
    Json* value;
    const std::string* key = nullptr;  // object: the member being read
    std::size_t next = 0;              // array: elements so far
  };

  Json* put(Json&& v) {
    if (open_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& elements = top.value->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      ++top.next;
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool open(Json&& container) {
    open_.push_back(Open{put(std::move(container))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // To the innermost open object.
  std::vector<std::string> path() const {
    std::vector<std::string> p;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i)
      p.push_back(open_[i].value->is_array() ? std::to_string(open_[i].next - 1) : *open_[i].key);
    return p;
  }

  ParsedJson& out_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

}  // namespace

ParsedJson parse_json_text(std::string_view text) {
  ParsedJson out;
  NotingBuilder builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    out.value = Json(Json::value_t::discarded);
    out.repeated.clear();
  }
  return out;
}

}  // namespace qdx
