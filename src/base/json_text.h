// The JSON text of a command answer, as the web view receives it, and the
// reading of a call's JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qdx {

// Consumes `value`. An object of one member whose string needs no escaping
// (the base64 content of a message or attachment, tens of megabytes) is
// written around that string's own buffer, so the answer is never held
// twice; anything else as dump() writes it, ill-formed UTF-8 replaced.
std::string write_json_text(Json&& value);

// A key met again in one object of a JSON text. `path` leads from the top
// to that object: member names, and array positions in decimal.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

struct ParsedJson {
  Json value;  // discarded when the text is no JSON
  // Each further occurrence in text order, wherever it stands, but none
  // from inside a value that a repeated key replaced. The value keeps a
  // key's last member.
  std::vector<RepeatedKey> repeated;
};

// The parsed value keeps one member per key, so a reader that must refuse
// a key given twice learns of it here.
ParsedJson parse_json_text(std::string_view text);

}  // namespace qdx
