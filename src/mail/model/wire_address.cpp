/*
 * Converts mail addresses to JSON: one object per address, and a list as an array in the same
 * order, [] when empty.
 */
#include "mail/model/wire_address.h"

namespace qdx::mail {

nlohmann::json address_to_json(const WireAddress& a) {
  nlohmann::json out = nlohmann::json::object();
  out["address"] = a.address;
  out["name"] = a.name;
  return out;
}

nlohmann::json addresses_to_json(std::span<const WireAddress> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const WireAddress& a : list) out.push_back(address_to_json(a));
  return out;
}

}  // namespace qdx::mail
