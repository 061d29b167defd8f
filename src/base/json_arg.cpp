/*
 * Turns one JSON value into a bool, string, unsigned integer, string list or byte buffer, or into
 * a text saying why it does not fit. The stored type is checked first and nothing is converted
 * across types: the string "5" is no number, and 1 is no boolean. The integer widths and the bytes
 * share one range check, and the error texts share one description of the offending value.
 */
#include "base/json_arg.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qdx {

namespace json_arg {

namespace {

std::string float_text(double d) {
  // dump() writes NaN and the infinities as null, so they get their text before it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = Json(d).dump();
  // Always show it as a floating-point number, so 1.0 is not read as 1.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

// Unsigned integers up to max; negative or larger integers are an invalid
// value, every other type (fractions included) an invalid type.
Result<std::uint64_t, std::string> to_unsigned(const Json& v, std::uint64_t max,
                                               std::string_view expected) {
  // Tested first because is_number_integer() is true for unsigned values too, and reading one
  // above the int64 range as signed would turn it negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return err(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615, which passes when
    // max is that of u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return err(invalid_value(v, expected));
    return static_cast<std::uint64_t>(n);
  }
  return err(invalid_type(v, expected));
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      // dump() adds the quotes and escapes; the replace handler keeps ill-formed UTF-8 from
      // throwing while an error is being described.
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Result<bool, std::string> to_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string, std::string> to_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::uint16_t, std::string> to_u16(const Json& v) {
  auto r = to_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!r) return err(std::move(r.error()));
  // The cast loses no bits, as the limit is already checked: 70000 has failed above with "invalid
  // value: integer `70000`, expected u16".
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t, std::string> to_u32(const Json& v) {
  auto r = to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return err(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t, std::string> to_u64(const Json& v) {
  return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::vector<std::string>, std::string> to_texts(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    // The first misfit fails the whole list, and the error describes that element without its
    // position.
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Bytes, std::string> to_bytes(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  Bytes out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto b = to_unsigned(e, 255, "u8");
    if (!b) return err(std::move(b.error()));
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

}  // namespace json_arg

}  // namespace qdx
