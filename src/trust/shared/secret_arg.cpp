#include "trust/shared/secret_arg.h"

#include <string>

#include <fmt/format.h>

namespace qdx::trust::shared {
namespace {

const Json* arg_in_payload(Call& c, std::string_view key) {
  const Json* payload = c.json_payload();
  if (!payload || !payload->is_object()) return nullptr;
  auto it = payload->find(key);
  return it == payload->end() ? nullptr : &*it;
}

// The kind of a value without the value: the usual description would
// quote a PIN sent as a number.
const char* kind_of(const Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "floating point";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "value";
}

// False after recording the argument error for a value that is not a text.
bool refuse_non_text(Call& c, std::string_view key) {
  const Json* v = arg_in_payload(c, key);
  if (!c.ok() || !v || v->is_string() || v->is_null()) return true;
  c.fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key, c.command(),
                     kind_of(*v)));
  return false;
}

}  // namespace

SecretText secret_text_arg(Call& c, std::string_view key) {
  if (!refuse_non_text(c, key)) return {};
  std::optional<std::string> text = c.take_secret(key);
  if (!text) {
    (void)c.text(key);  // absent or null: the usual argument error
    return {};
  }
  return SecretText(*text);
}

std::optional<SecretText> opt_secret_text_arg(Call& c, std::string_view key) {
  if (!refuse_non_text(c, key)) return std::nullopt;
  std::optional<std::string> text = c.take_secret(key);
  if (!text) return std::nullopt;
  return SecretText(*text);
}

}  // namespace qdx::trust::shared
