#include "mail/model/caps.h"

#include "base/ascii.h"

namespace qdx::mail {

void add_capability_word(CapabilityFlags& flags, std::string_view word) {
  if (word == "IDLE")
    flags.idle = true;
  else if (word == "CONDSTORE" || word == "QRESYNC")  // QRESYNC implies CONDSTORE
    flags.condstore = true;
  else if (word == "MOVE")
    flags.move = true;
  else if (word == "UIDPLUS")
    flags.uidplus = true;
  else if (word == "LITERAL+" || word == "LITERAL-")  // LITERAL- is LITERAL+ up to 4 KiB
    flags.literal_plus = true;
  else if (word == "LIST-STATUS")
    flags.list_status = true;
  else if (word == "SPECIAL-USE")
    flags.special_use = true;
}

void add_extension_word(SessionExtensions& ext, std::string_view word) {
  if (iequals_ascii(word, "UNSELECT")) ext.unselect = true;
}

nlohmann::json caps_to_json(const CapabilityFlags& flags) {
  // Keys in the map's (byte) order, each placed at the end; a braced list
  // would build a two-element array per key first, on every route call.
  nlohmann::json out(nlohmann::json::value_t::object);
  auto& o = out.get_ref<nlohmann::json::object_t&>();
  for (auto [key, on] : {std::pair<const char*, bool>{"condstore", flags.condstore},
                         {"idle", flags.idle},
                         {"list_status", flags.list_status},
                         {"literal_plus", flags.literal_plus},
                         {"move", flags.move},
                         {"special_use", flags.special_use},
                         {"uidplus", flags.uidplus}})
    o.emplace_hint(o.end(), key, on);
  return out;
}

}  // namespace qdx::mail
