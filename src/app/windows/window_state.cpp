/*
 * Turns the window state into JSON text and back and keeps its one copy in memory. Reading takes
 * two steps: a SAX pass builds a tree that keeps repeated keys, then the read functions turn that
 * tree into typed records or an error text. The store guards the state with one mutex and the
 * writer's bookkeeping with another. A save only draws a number and wakes the writer thread, which
 * renders the text under the state lock and writes the file with neither lock held. Changes made
 * through lock() stay in memory until save() is called.
 */
#include "app/windows/window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/windows/labels.h"
#include "base/bounded_file.h"
#include "base/fd.h"
#include "base/json.h"

namespace qdx::app::windows {
namespace fs = std::filesystem;

namespace {

// A JSON value that keeps every key of an object, repeated ones included:
// the reader must see a repetition to refuse it.
struct Member;
struct Node {
  enum class Type { Null, Bool, Number, String, Object, Array } type = Type::Null;
  bool b = false;
  double num = 0;
  std::string str;
  // Not std::pair: clang cannot make a pair of a type still being defined.
  std::vector<Member> obj;
  std::vector<Node> arr;
};
struct Member {
  std::string key;
  Node value;
};

// stack_ holds the open containers, outermost first, as pointers into the tree. They stay valid
// because a container's vector grows only while that container is on top, when none of its
// children is open.
class TreeSax : public nlohmann::json_sax<Json> {
 public:
  Node root;
  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n{Node::Type::Bool};
    n.b = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    Node n{Node::Type::String};
    n.str = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  // Kept until the value arrives and place() moves it into the new member. A nested object can use
  // the same slot, because the outer key has been moved out by the time the object opens.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::string error;

 private:
  bool number(double v) {
    Node n{Node::Type::Number};
    n.num = v;
    return put(std::move(n));
  }
  // Puts the node where the parser stands and returns its final address, which open() needs to
  // fill a container after it was stored.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->type == Node::Type::Object) {
      top->obj.push_back(Member{std::move(key_), std::move(n)});
      return &top->obj.back().value;
    }
    top->arr.push_back(std::move(n));
    return &top->arr.back();
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Type t) {
    stack_.push_back(place(Node{t}));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Node*> stack_;
  std::string key_;
};

Result<Node, std::string> parse_tree(std::string_view text) {
  TreeSax sax;
  // The last argument is strict mode: anything but white space after the first value is an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

std::string type_error(const char* what) { return fmt::format("invalid type: expected {}", what); }

// Walks the fields of a record given as an object or as an array. For
// arrays, field i is the i-th element; min..max elements are accepted.
class Fields {
 public:
  // Index i means names[i] for both shapes. The values are pointers into n, so the tree must
  // outlive this object, and callers look at error before they use get().
  Fields(const Node& n, std::vector<const char*> names, std::size_t min_len) : names_(std::move(names)) {
    values_.assign(names_.size(), nullptr);
    if (n.type == Node::Type::Object) {
      for (const auto& [k, v] : n.obj) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
          if (k != names_[i]) continue;
          // Only the first repetition is reported; the readers then refuse the whole record.
          if (values_[i] && !error) error = fmt::format("duplicate field `{}`", names_[i]);
          values_[i] = &v;
        }
      }
    } else if (n.type == Node::Type::Array) {
      if (n.arr.size() < min_len || n.arr.size() > names_.size())
        error = fmt::format("invalid length {}", n.arr.size());
      for (std::size_t i = 0; i < n.arr.size() && i < names_.size(); ++i) values_[i] = &n.arr[i];
    } else {
      error = type_error("a record");
    }
  }
  const Node* get(std::size_t i) const { return values_[i]; }
  const char* name(std::size_t i) const { return names_[i]; }
  std::optional<std::string> error;

 private:
  std::vector<const char*> names_;
  std::vector<const Node*> values_;
};

// The array form may leave out maximized: [800,600,null,null] gives 800 by 600, no position, not
// maximized.
Result<Geometry, std::string> read_geometry(const Node& n) {
  Fields f(n, {"width", "height", "x", "y", "maximized"}, 4);
  if (f.error) return err(*f.error);
  Geometry g;
  for (std::size_t i = 0; i < 2; ++i) {
    const Node* v = f.get(i);
    if (!v) return err(fmt::format("missing field `{}`", f.name(i)));
    if (v->type != Node::Type::Number) return err(type_error("f64"));
    (i == 0 ? g.width : g.height) = v->num;
  }
  for (std::size_t i = 2; i < 4; ++i) {
    const Node* v = f.get(i);
    // Missing and null both mean no position; write_state() writes null for it.
    if (!v || v->type == Node::Type::Null) continue;
    if (v->type != Node::Type::Number) return err(type_error("f64"));
    (i == 2 ? g.x : g.y) = v->num;
  }
  if (const Node* v = f.get(4)) {
    if (v->type != Node::Type::Bool) return err(type_error("a boolean"));
    g.maximized = v->b;
  }
  return g;
}

Result<OpenWindow, std::string> read_open_window(const Node& n) {
  Fields f(n, {"label", "kind", "query", "title"}, 4);
  if (f.error) return err(*f.error);
  OpenWindow w;
  std::string* out[] = {&w.label, &w.kind, &w.query, &w.title};
  for (std::size_t i = 0; i < 4; ++i) {
    const Node* v = f.get(i);
    if (!v) return err(fmt::format("missing field `{}`", f.name(i)));
    if (v->type != Node::Type::String) return err(type_error("a string"));
    *out[i] = v->str;
  }
  return w;
}

// Each field may be absent and then keeps its default, so {} and [] both give an empty state with
// merken on. One bad entry inside lage or offen refuses the whole text.
Result<State, std::string> read_state(const Node& n) {
  Fields f(n, {"lage", "offen", "merken"}, 0);
  if (f.error) return err(*f.error);
  State s;
  if (const Node* lage = f.get(0)) {
    if (lage->type != Node::Type::Object) return err(type_error("a map"));
    for (const auto& [kind, g] : lage->obj) {
      auto r = read_geometry(g);
      if (!r.ok()) return err(r.error());
      s.lage[kind] = *r;  // a kind given twice: the later entry wins
    }
  }
  if (const Node* offen = f.get(1)) {
    if (offen->type != Node::Type::Array) return err(type_error("a sequence"));
    for (const auto& w : offen->arr) {
      auto r = read_open_window(w);
      if (!r.ok()) return err(r.error());
      s.offen.push_back(std::move(*r));
    }
  }
  if (const Node* merken = f.get(2)) {
    if (merken->type != Node::Type::Bool) return err(type_error("a boolean"));
    s.merken = merken->b;
  }
  return s;
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
std::string quote(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Through the descriptor: an ifstream throws when the read fails, as it does
// on a folder in the file's place.
std::optional<std::string> read_file(const fs::path& p) {
  auto f = BoundedFile::open(p);
  auto bytes = f.read_capped(std::numeric_limits<std::size_t>::max() - 1);
  if (!bytes.ok()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<State, std::string> parse_state(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree.ok()) return err(tree.error());
  return read_state(*tree);
}

Result<Geometry, std::string> parse_geometry(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree.ok()) return err(tree.error());
  return read_geometry(*tree);
}

// Starts from the shortest text that reads back as the same double. 800 comes out as "800" and
// becomes "800.0"; 1e+20 becomes "1e20" and, having an exponent, gets no ".0". JSON has no form
// for infinity or NaN, hence null.
std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string write_state(const State& s) {
  auto opt = [](const std::optional<double>& v) { return v ? format_number(*v) : std::string("null"); };
  std::string out = "{\"lage\":{";
  bool first = true;
  for (const auto& [kind, g] : s.lage) {
    if (!first) out += ',';
    first = false;
    out += quote(kind);
    out += fmt::format(":{{\"width\":{},\"height\":{},\"x\":{},\"y\":{},\"maximized\":{}}}", format_number(g.width),
                       format_number(g.height), opt(g.x), opt(g.y), g.maximized ? "true" : "false");
  }
  out += "},\"offen\":[";
  first = true;
  for (const auto& w : s.offen) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{{\"label\":{},\"kind\":{},\"query\":{},\"title\":{}}}", quote(w.label), quote(w.kind),
                       quote(w.query), quote(w.title));
  }
  out += "],\"merken\":";
  out += s.merken ? "true" : "false";
  out += '}';
  return out;
}

WindowStateStore::WindowStateStore(std::function<std::optional<fs::path>()> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> WindowStateStore::path(std::string_view file) const {
  auto dir = folder_ ? folder_() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir / file;
}

// Needs mu_ held, as in lock(). Without a folder, a readable file or a valid text, the defaults
// stay.
void WindowStateStore::load() {
  State s;
  if (auto p = path("fenster.json"))
    if (auto text = read_file(*p))
      if (auto r = parse_state(*text); r.ok()) s = std::move(*r);
  // The second file holds a single geometry and counts only when the first gave none for "mail".
  if (!s.lage.count("mail"))
    if (auto p = path("lesefenster.json"))
      if (auto text = read_file(*p))
        if (auto g = parse_geometry(*text); g.ok()) s.lage["mail"] = *g;
  // Set even when nothing could be read, so later lock() calls do not go to the files again.
  state_ = std::move(s);
}

// The result holds mu_ for as long as it lives. The mutex is not recursive: calling snapshot(),
// saved_geometry() or another locking method on the same thread meanwhile would deadlock, and
// flush() could not see a pending write finish.
WindowStateStore::Locked WindowStateStore::lock() {
  std::unique_lock l(mu_);
  if (!state_) load();
  return Locked(std::move(l), &*state_);
}

WindowStateStore::~WindowStateStore() {
  {
    // Set under the lock, so the writer cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard l(save_mu_);
    stop_ = true;
  }
  save_cv_.notify_all();
  // The thread uses this object's members, so it must end before they go. Without an earlier save
  // there is none to join.
  if (writer_.joinable()) writer_.join();
}

// The callback is stored with the number of its own ask, so serve() can tell which write covers
// it. The thread starts with the first save; if that fails, the next save tries again.
void WindowStateStore::save(std::function<void()> done) {
  std::unique_lock l(save_mu_);
  ++asked_;
  if (done) waiting_.emplace_back(asked_, std::move(done));
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { write_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: this caller writes, so nothing is lost.
      serve(l);
      return;
    }
  }
  l.unlock();
  save_cv_.notify_all();
}

// The target is fixed on entry, so saves asked later do not prolong the wait. A failed write
// counts as well, and the done callbacks may still be running on return.
bool WindowStateStore::flush(std::chrono::milliseconds limit) {
  std::unique_lock l(save_mu_);
  const std::uint64_t target = asked_;
  return save_cv_.wait_for(l, limit, [&] { return written_ >= target; });
}

std::uint64_t WindowStateStore::writes() const {
  std::lock_guard l(save_mu_);
  return writes_;
}

// Holds save_mu_ except while waiting and in parts of serve(). After stop_ it keeps serving until
// written_ has caught up with asked_.
void WindowStateStore::write_loop() {
  std::unique_lock l(save_mu_);
  while (true) {
    save_cv_.wait(l, [&] { return stop_ || asked_ > written_; });
    if (asked_ == written_) return;  // stopped, nothing left to write
    serve(l);
  }
}

// Enters and returns with save_mu_ held, but gives it up for the disk and for the callbacks, so a
// callback may call save() itself. Example: asks 1 to 3 are open and target is 3; ask 4 comes
// during the write. written_ becomes 3, callback 4 stays in waiting_, and the writer goes round
// again.
void WindowStateStore::serve(std::unique_lock<std::mutex>& l) {
  // The snapshot is taken after target was read: it holds every change
  // made before those saves were asked.
  const std::uint64_t target = asked_;
  l.unlock();
  write_file();
  l.lock();
  // Callers that write for want of a thread can overlap; one with a lower target that ends later
  // must not set the number back.
  written_ = std::max(written_, target);
  ++writes_;
  std::vector<std::function<void()>> ready;
  std::erase_if(waiting_, [&](auto& w) {
    if (w.first > target) return false;
    ready.push_back(std::move(w.second));
    return true;
  });
  // Before the callbacks, so that flush() does not wait for them.
  save_cv_.notify_all();
  l.unlock();
  for (auto& fn : ready) fn();
  l.lock();
}

void WindowStateStore::write_file() {
  std::string text;
  {
    // Held only while the text is built, so nobody waits for the disk to reach the state.
    auto s = lock();
    text = write_state(*s);
  }
  auto p = path("fenster.json");
  if (!p) return;
  // With an error code the call does not throw on a file system error; an exception leaving the
  // writer thread would end the program.
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  // A write that stops half-way must not cost every saved geometry.
  (void)replace_file(p->c_str(), text, 0666);
}

// A copy, usable without the lock; empty while merken is off, whatever offen holds.
std::vector<OpenWindow> WindowStateStore::snapshot() {
  auto s = lock();
  return s->merken ? s->offen : std::vector<OpenWindow>{};
}

std::optional<Geometry> WindowStateStore::saved_geometry(std::string_view kind) {
  auto s = lock();
  auto it = s->lage.find(std::string(kind));
  if (it == s->lage.end()) return std::nullopt;
  return it->second;
}

// A label already listed is removed first, so its new entry moves to the end. With merken off the
// removal still happens, but nothing is added.
void WindowStateStore::record_open_window(const std::string& label, const std::string& kind,
                                          const std::string& query, const std::string& title) {
  auto s = lock();
  std::erase_if(s->offen, [&](const OpenWindow& w) { return w.label == label; });
  if (s->merken) s->offen.push_back({label, kind, query, clean_window_title(title)});
}

// Stops at the first match, as record_open_window() keeps one entry per label; an unknown label
// changes nothing.
void WindowStateStore::set_open_window_title(const std::string& label, const std::string& title) {
  auto s = lock();
  for (auto& w : s->offen)
    if (w.label == label) {
      w.title = title;
      return;
    }
}

}  // namespace qdx::app::windows
