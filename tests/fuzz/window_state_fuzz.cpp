// The window-state file "fenster.json" (and the single geometry of
// "lesefenster.json"): a state read from any text is written back as a
// text that reads as the same state and is written the same again; the
// same state given as arrays of fields reads the same; one field given
// twice in any one record makes it unreadable with that field's name;
// an unknown key, whatever its value, and a window kind given twice in
// "lage" (the later entry wins) change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/windows/window_state.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace window_state_target {

using namespace qdx::app::windows;
using qdx::Json;

namespace {

std::string q(const std::string& s) { return Json(s).dump(); }
std::string num(const std::optional<double>& v) { return v ? format_number(*v) : "null"; }

// Where to put one more member: a record (0 the state, then the "lage"
// entries, then the "offen" entries) and what to put there.
struct Extra {
  std::size_t record = 0;
  enum Kind { None, Repeat, Unknown, EarlierKind } kind = None;
  std::size_t field = 0;
};

std::string geometry(const Geometry& g, bool as_array, const Extra& extra, std::size_t record) {
  if (as_array)
    return "[" + format_number(g.width) + "," + format_number(g.height) + "," + num(g.x) + "," + num(g.y) + "," +
           (g.maximized ? "true" : "false") + "]";
  std::string fields[] = {"\"width\":" + format_number(g.width), "\"height\":" + format_number(g.height),
                          "\"x\":" + num(g.x), "\"y\":" + num(g.y),
                          std::string("\"maximized\":") + (g.maximized ? "true" : "false")};
  std::string out = "{";
  if (extra.record == record && extra.kind == Extra::Repeat) out += fields[extra.field % 5] + ",";
  if (extra.record == record && extra.kind == Extra::Unknown) out += "\"breite\":{\"width\":[1,{\"x\":2,\"x\":3}]},";
  for (const std::string& f : fields) out += f + ",";
  out.back() = '}';
  return out;
}

std::string open_window(const OpenWindow& w, bool as_array, const Extra& extra, std::size_t record) {
  if (as_array) return "[" + q(w.label) + "," + q(w.kind) + "," + q(w.query) + "," + q(w.title) + "]";
  std::string fields[] = {"\"label\":" + q(w.label), "\"kind\":" + q(w.kind), "\"query\":" + q(w.query),
                          "\"title\":" + q(w.title)};
  std::string out = "{";
  if (extra.record == record && extra.kind == Extra::Repeat) out += fields[extra.field % 4] + ",";
  if (extra.record == record && extra.kind == Extra::Unknown) out += "\"titel\":null,";
  for (const std::string& f : fields) out += f + ",";
  out.back() = '}';
  return out;
}

std::string state(const State& s, bool as_array, const Extra& extra) {
  std::string lage = "{";
  std::size_t record = 1;
  for (const auto& [kind, g] : s.lage) {
    if (extra.record == record && extra.kind == Extra::EarlierKind) {
      Geometry other{1, 2, std::nullopt, 7.0, !g.maximized};
      lage += q(kind) + ":" + geometry(other, !as_array, Extra{}, 0) + ",";
    }
    lage += q(kind) + ":" + geometry(g, as_array, extra, record) + ",";
    ++record;
  }
  if (lage.size() > 1) lage.pop_back();
  lage += "}";
  std::string offen = "[";
  for (const OpenWindow& w : s.offen) {
    offen += open_window(w, as_array, extra, record) + ",";
    ++record;
  }
  if (offen.size() > 1) offen.pop_back();
  offen += "]";
  std::string merken = s.merken ? "true" : "false";
  if (as_array) return "[" + lage + "," + offen + "," + merken + "]";
  std::string fields[] = {"\"lage\":" + lage, "\"offen\":" + offen, "\"merken\":" + merken};
  std::string out = "{";
  if (extra.record == 0 && extra.kind == Extra::Repeat) out += fields[extra.field % 3] + ",";
  if (extra.record == 0 && extra.kind == Extra::Unknown) out += "\"lage2\":[{\"lage\":1,\"lage\":2}],";
  for (const std::string& f : fields) out += f + ",";
  out.back() = '}';
  return out;
}

bool same(const State& a, const State& b) { return a.lage == b.lage && a.offen == b.offen && a.merken == b.merken; }

const char* const kGeometryFields[] = {"width", "height", "x", "y", "maximized"};
const char* const kWindowFields[] = {"label", "kind", "query", "title"};
const char* const kStateFields[] = {"lage", "offen", "merken"};

}  // namespace

QDX_FUZZ_TARGET(window_state) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto g = parse_geometry(text); g.ok()) {
    auto again = parse_geometry(geometry(*g, false, Extra{}, 0));
    CHECK(again.ok() && *again == *g);
    auto arrays = parse_geometry(geometry(*g, true, Extra{}, 0));
    CHECK(arrays.ok() && *arrays == *g);
  } else {
    CHECK(!g.error().empty());
  }
  auto s = parse_state(text);
  if (!s.ok()) {
    CHECK(!s.error().empty());
    return 0;
  }
  std::string written = write_state(*s);
  auto back = parse_state(written);
  CHECK(back.ok() && same(*back, *s));
  CHECK(write_state(*back) == written);
  auto arrays = parse_state(state(*s, true, Extra{}));
  CHECK(arrays.ok() && same(*arrays, *s));

  // One more member in one record, chosen by the input.
  std::size_t records = 1 + s->lage.size() + s->offen.size();
  Extra extra;
  extra.record = (size > 0 ? data[0] : 0) % records;
  extra.field = size > 1 ? data[1] : 0;
  for (auto kind : {Extra::Repeat, Extra::Unknown, Extra::EarlierKind}) {
    extra.kind = kind;
    auto r = parse_state(state(*s, false, extra));
    if (kind != Extra::Repeat) {
      CHECK(r.ok() && same(*r, *s));
      continue;
    }
    std::string name = extra.record == 0                   ? kStateFields[extra.field % 3]
                       : extra.record <= s->lage.size()    ? kGeometryFields[extra.field % 5]
                                                           : kWindowFields[extra.field % 4];
    CHECK(!r.ok() && r.error() == "duplicate field `" + name + "`");
  }
  return 0;
}

}  // namespace window_state_target
