#include "base/json_text.h"

#include <algorithm>
#include <unordered_map>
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
    Open& top = open_.back();
    // The member before this one is complete: its repeats are a range.
    if (top.key && out_.repeated.size() > top.from) top.ranges[top.key] = Range{top.from, out_.repeated.size()};
    auto& members = top.value->get_ref<Json::object_t&>();
    auto placed = members.try_emplace(std::move(k));
    auto it = placed.first;
    if (!placed.second) {
      // Keys repeated inside the value this one replaces are gone with it.
      auto old = top.ranges.find(&it->first);
      if (old != top.ranges.end()) {
        dropped_.push_back(old->second);
        top.ranges.erase(old);
      }
      out_.repeated.push_back(RepeatedKey{path(), it->first});
      it->second = nullptr;
    }
    top.key = &it->first;
    top.from = out_.repeated.size();
    member_ = &it->second;
    return true;
  }

  // After a complete text: the entries of replaced values go.
  void finish() {
    if (dropped_.empty()) return;
    // Ranges nest or are apart; a count of those open at each entry says
    // which entries lie inside one.
    std::vector<int> depth(out_.repeated.size() + 1, 0);
    for (const Range& r : dropped_) {
      ++depth[r.begin];
      --depth[r.end];
    }
    std::size_t kept = 0;
    int inside = 0;
    for (std::size_t i = 0; i < out_.repeated.size(); ++i) {
      inside += depth[i];
      if (inside != 0) continue;
      if (kept != i) out_.repeated[kept] = std::move(out_.repeated[i]);
      ++kept;
    }
    out_.repeated.resize(kept);
  }

 private:
  // Entries [begin, end) of out_.repeated.
  struct Range {
    std::size_t begin, end;
  };
  struct Open {
    Json* value;
    const std::string* key = nullptr;  // object: the member being read
    std::size_t from = 0;              // object: the first entry of that member's value
    std::size_t next = 0;              // array: elements so far
    // Object: the entries inside each earlier member's value, where any.
    std::unordered_map<const std::string*, Range> ranges;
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
    Json* placed = put(std::move(container));
    open_.push_back(Open{placed});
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
  std::vector<Range> dropped_;
};

}  // namespace

ParsedJson parse_json_text(std::string_view text) {
  ParsedJson out;
  NotingBuilder builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    out.value = Json(Json::value_t::discarded);
    out.repeated.clear();
  } else {
    builder.finish();
  }
  return out;
}

}  // namespace qdx
