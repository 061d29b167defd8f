// Converters from one JSON value to one argument kind, shared by the
// command dispatcher and the record readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qdx {

// Converters from one JSON value to one argument kind. The error is the
// cause text of an argument error ("invalid type: ..., expected ..." or
// "invalid value: ..., expected ..."); record readers reuse them.
namespace json_arg {
std::string describe(const Json& v);  // e.g. `integer \`5\``, `string "x"`, `map`
std::string invalid_type(const Json& v, std::string_view expected);
Result<bool, std::string> to_bool(const Json& v);
Result<std::string, std::string> to_text(const Json& v);
Result<std::uint16_t, std::string> to_u16(const Json& v);
Result<std::uint32_t, std::string> to_u32(const Json& v);
Result<std::uint64_t, std::string> to_u64(const Json& v);
Result<std::vector<std::string>, std::string> to_texts(const Json& v);
Result<Bytes, std::string> to_bytes(const Json& v);
}  // namespace json_arg

}  // namespace qdx
