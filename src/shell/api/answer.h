// Answers and the call channel between the web view and native code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace qdx::shell {

using Json = qdx::Json;
using Bytes = qdx::Bytes;

class App;
class Window;

// One answer to one call: a JSON value, raw bytes, or an error value.
struct Answer {
  enum class Kind { Ok, Raw, Err };
  Kind kind = Kind::Ok;
  Json value;
  Bytes raw;
  // Set when the keys keep the order they were written in; value then holds
  // the same content with sorted keys.
  std::shared_ptr<const qdx::OrderedJson> ordered;
  // Set for an answer whose JSON text is written already; value is then
  // null. A file's bytes as a number array take 16 bytes each as a tree.
  std::shared_ptr<std::string> text;

  static Answer ok(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Answer ok_ordered(qdx::OrderedJson v) { return with_order(Kind::Ok, std::move(v)); }
  static Answer bytes(Bytes b) { return {Kind::Raw, nullptr, std::move(b)}; }
  static Answer err(Json v) { return {Kind::Err, std::move(v), {}}; }
  static Answer err_ordered(qdx::OrderedJson v) { return with_order(Kind::Err, std::move(v)); }
  static Answer err_text(std::string text) { return err(Json(std::move(text))); }
  // The caller vouches that json is one well-formed JSON value.
  static Answer ok_json_text(std::string json) {
    Answer a{Kind::Ok, nullptr, {}};
    a.text = std::make_shared<std::string>(std::move(json));
    return a;
  }

  // The text the web view receives for a JSON answer (Ok or Err).
  std::string json_text() const { return text ? *text : ordered ? dump(*ordered) : dump(value); }

 private:
  // Converted directly: a round trip through text would hold a large
  // answer (a 60 MiB body) several times over.
  static Answer with_order(Kind kind, qdx::OrderedJson v) {
    Answer a{kind, Json(v), {}};
    a.ordered = std::make_shared<const qdx::OrderedJson>(std::move(v));
    return a;
  }
  template <class J>
  static std::string dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
  }
};

// The answer of a call whose GUI is gone: the loop no longer runs, or the
// program ended while the call waited.
inline constexpr const char* kNoGuiText = "Anwendung beendet";

// One-shot answer channel; callable from any thread.
using Responder = std::function<void(Answer)>;

// Request headers; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One call of an own command, as the shell hands it to the dispatcher.
struct Invocation {
  std::string name;
  std::variant<Json, Bytes> payload;
  Headers headers;
  // Null when the calling web view is not the web view of a whole window.
  std::shared_ptr<Window> window;
  std::shared_ptr<App> app;
  Responder respond;
  // Keys the payload's text held twice in one object (see parse_json_text).
  std::vector<qdx::RepeatedKey> repeated_keys;
};

// Answers true when it knows the name; then it answers the call itself.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace qdx::shell
