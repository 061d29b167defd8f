// The shell's reader of a call's JSON text: it accepts what the plain
// parser accepts and gives the same value (a key's last member kept), and
// its list of repeated keys equals one read off a tree that keeps every
// member: each occurrence after a key's first in its object, in text
// order, none from inside a member that a later one of the same key
// replaced.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace json_text_target {

using qdx::Json;
using qdx::RepeatedKey;

namespace {

struct Member;
struct Node {
  bool object = false, array = false;
  std::vector<Member> members;  // object, every member
  std::vector<Node> elements;   // array
};
struct Member {
  std::string key;
  Node value;
};

class Tree : public nlohmann::json_sax<Json> {
 public:
  Node root;
  bool null() override { return put(Node{}); }
  bool boolean(bool) override { return put(Node{}); }
  bool number_integer(number_integer_t) override { return put(Node{}); }
  bool number_unsigned(number_unsigned_t) override { return put(Node{}); }
  bool number_float(number_float_t, const string_t&) override { return put(Node{}); }
  bool string(string_t&) override { return put(Node{}); }
  bool binary(binary_t&) override { return put(Node{}); }
  bool start_object(std::size_t) override {
    Node n;
    n.object = true;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.array = true;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->object) {
      top->members.push_back(Member{key_, std::move(n)});
      return &top->members.back().value;
    }
    top->elements.push_back(std::move(n));
    return &top->elements.back();
  }
  std::vector<Node*> stack_;
  std::string key_;
};

void walk(const Node& n, std::vector<std::string>& path, std::vector<RepeatedKey>& out) {
  if (n.array) {
    for (std::size_t i = 0; i < n.elements.size(); ++i) {
      path.push_back(std::to_string(i));
      walk(n.elements[i], path, out);
      path.pop_back();
    }
    return;
  }
  if (!n.object) return;
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < n.members.size(); ++i) last[n.members[i].key] = i;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    const auto& [key, value] = n.members[i];
    if (!seen.insert(key).second) out.push_back(RepeatedKey{path, key});
    if (last[key] != i) continue;  // replaced: what it held is gone
    path.push_back(key);
    walk(value, path, out);
    path.pop_back();
  }
}

}  // namespace

QDX_FUZZ_TARGET(json_text) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qdx::ParsedJson got = qdx::parse_json_text(text);
  Json plain = Json::parse(text, nullptr, false);
  CHECK(got.value.is_discarded() == plain.is_discarded());
  if (plain.is_discarded()) {
    CHECK(got.repeated.empty());
    return 0;
  }
  CHECK(got.value == plain);
  Tree tree;
  CHECK(Json::sax_parse(text, &tree));
  std::vector<RepeatedKey> want;
  std::vector<std::string> path;
  walk(tree.root, path, want);
  CHECK(got.repeated == want);
  return 0;
}

}  // namespace json_text_target
