// An address of a mail as the web interface sees it, in received and in
// outgoing mail: {"name", "address"}.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qdx::mail {

struct WireAddress {
  std::string name;
  std::string address;
  friend bool operator==(const WireAddress&, const WireAddress&) = default;
};

nlohmann::json address_to_json(const WireAddress& a);
nlohmann::json addresses_to_json(std::span<const WireAddress> list);

}  // namespace qdx::mail
