// The JSON value type of every command answer and route result, and the
// raw byte buffer of raw calls.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace qdx {

using Json = nlohmann::json;
// For the few answers whose key order is part of what they say.
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

}  // namespace qdx
