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
  // std::map-backed object: the text lists the keys in ascending byte order.
  return nlohmann::json{
      {"idle", flags.idle},
      {"condstore", flags.condstore},
      {"move", flags.move},
      {"uidplus", flags.uidplus},
      {"literal_plus", flags.literal_plus},
      {"list_status", flags.list_status},
      {"special_use", flags.special_use},
  };
}

}  // namespace qdx::mail
