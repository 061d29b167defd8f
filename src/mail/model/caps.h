// The IMAP extensions the mail engine cares about, as read from the
// server's CAPABILITY answer after the login.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace qdx::mail {

struct CapabilityFlags {
  bool idle = false;
  bool condstore = false;
  bool move = false;
  bool uidplus = false;
  bool literal_plus = false;
  bool list_status = false;
  bool special_use = false;

  friend bool operator==(const CapabilityFlags&, const CapabilityFlags&) = default;
};

// Sets the flag a word stands for; words are compared as the server wrote
// them, so "idle" sets nothing. Unknown words are ignored.
void add_capability_word(CapabilityFlags& flags, std::string_view word);

template <class Words>
CapabilityFlags caps_from_words(const Words& words) {
  CapabilityFlags flags;
  for (const auto& w : words) add_capability_word(flags, std::string_view(w));
  return flags;
}

// Extensions the routes use beyond the seven flags the web interface sees;
// kept with each session, never written out.
struct SessionExtensions {
  bool unselect = false;  // RFC 3691: leave a folder without CLOSE's expunge

  friend bool operator==(const SessionExtensions&, const SessionExtensions&) = default;
};

// Capability names are atoms: compared without regard to case.
void add_extension_word(SessionExtensions& ext, std::string_view word);

template <class Words>
SessionExtensions extensions_from_words(const Words& words) {
  SessionExtensions ext;
  for (const auto& w : words) add_extension_word(ext, std::string_view(w));
  return ext;
}

// One boolean per flag under its snake_case name.
nlohmann::json caps_to_json(const CapabilityFlags& flags);

}  // namespace qdx::mail
