// The pure steps of the folder listing: LIST and STATUS answers read into
// folders, roles, the tree and the counts, and their JSON. Kept apart from
// the commands in folders.cpp so that the fuzz target links them alone.
#include "mail/routes/folders.h"

#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "mail/imap/utf7.h"
#include "mail/model/account_key.h"

namespace qdx::mail {
namespace {

using Json = nlohmann::json;

// Used for its length, which sizes the `taken` array in assign_roles. That array is indexed by the
// enum's numeric value, so a new role must be added here too, and the values must stay below this
// count.
constexpr FolderRole kRoles[] = {FolderRole::inbox, FolderRole::sent,    FolderRole::drafts, FolderRole::trash,
                                 FolderRole::junk,  FolderRole::archive, FolderRole::other};

struct KnownName {
  std::string_view name;  // trimmed, lower-cased
  FolderRole role;
};

// Names are matched as a whole: "sent" is recognised, "sent 2023" is not. known_folder_role
// normalises only the name it looks up, so an entry written with a capital letter or outer spaces
// would never match.
constexpr KnownName kKnownNames[] = {
    {"sent", FolderRole::sent},
    {"gesendet", FolderRole::sent},
    {"gesendete objekte", FolderRole::sent},
    {"gesendete elemente", FolderRole::sent},
    {"gesendete nachrichten", FolderRole::sent},
    {"sent items", FolderRole::sent},
    {"sent messages", FolderRole::sent},
    {"sent mail", FolderRole::sent},
    {"sent-mail", FolderRole::sent},
    {"gesendete e-mails", FolderRole::sent},
    {"drafts", FolderRole::drafts},
    {"draft", FolderRole::drafts},
    {"entwürfe", FolderRole::drafts},
    {"entwurf", FolderRole::drafts},
    {"trash", FolderRole::trash},
    {"papierkorb", FolderRole::trash},
    {"gelöschte objekte", FolderRole::trash},
    {"gelöschte elemente", FolderRole::trash},
    {"gelöschte nachrichten", FolderRole::trash},
    {"deleted items", FolderRole::trash},
    {"deleted messages", FolderRole::trash},
    {"deleted", FolderRole::trash},
    {"bin", FolderRole::trash},
    {"spam", FolderRole::junk},
    {"junk", FolderRole::junk},
    {"junk e-mail", FolderRole::junk},
    {"junk-e-mail", FolderRole::junk},
    {"junk email", FolderRole::junk},
    {"spamverdacht", FolderRole::junk},
    {"bulk mail", FolderRole::junk},
    {"archive", FolderRole::archive},
    {"archiv", FolderRole::archive},
    {"archives", FolderRole::archive},
};

bool has_attribute(const std::vector<std::string>& attributes, std::string_view name) {
  // Attributes are compared without regard to ASCII case, so "\NOSELECT" counts as "\Noselect".
  for (const auto& a : attributes)
    if (iequals_ascii(a, name)) return true;
  return false;
}

// INBOX is case-insensitive (RFC 3501, 5.1): a server may list "INBOX" and
// answer STATUS for "inbox".
std::string status_key(std::string_view mailbox) {
  // Both sides of a comparison have to go through this key. Names other than INBOX are kept byte
  // for byte, so "Sent" and "sent" remain different mailboxes.
  return is_inbox(mailbox) ? std::string("INBOX") : std::string(mailbox);
}

bool has_delimiter(const ListedFolder& f) { return f.delimiter && !f.delimiter->empty(); }

// The name by which a folder without a special-use attribute may be known:
// a top-level name, or one directly below INBOX.
std::optional<std::string_view> name_to_recognise(const ListedFolder& f) {
  if (!has_delimiter(f)) return std::string_view(f.path);
  std::string_view path = f.path;
  const std::string& d = *f.delimiter;
  // With "." as the delimiter, "INBOX.Sent" yields "Sent" and a plain "Sent" yields itself.
  // "Work.Sent" and "INBOX.Old.Sent" yield nothing, so a nested folder that merely shares a known
  // name gets no role.
  std::size_t first = path.find(d);
  if (first == std::string_view::npos) return path;
  std::string_view rest = path.substr(first + d.size());
  if (rest.find(d) != std::string_view::npos) return std::nullopt;
  if (!is_inbox(path.substr(0, first))) return std::nullopt;
  return rest;
}

std::optional<std::uint32_t> fits_u32(const imap::StatusItem& item) {
  // An item with raw text or a value above 4294967295 yields nothing, so it is not cut down to a
  // wrong number.
  if (!item.raw.empty() || item.value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(item.value);
}

// Takes the items out of the response.
void collect_status(StatusMap& map, imap::Response& r) {
  // The response's mailbox and items are moved from afterwards and must not be read again. A later
  // STATUS for the same mailbox replaces the earlier one entirely.
  if (auto* s = r.get<imap::StatusData>()) {
    if (is_inbox(s->mailbox)) s->mailbox = "INBOX";
    map.insert_or_assign(std::move(s->mailbox), std::move(s->items));
  }
}

}  // namespace

bool is_inbox(std::string_view path) { return iequals_ascii(path, "INBOX"); }

std::string_view role_word(FolderRole role) {
  switch (role) {
    case FolderRole::inbox: return "inbox";
    case FolderRole::sent: return "sent";
    case FolderRole::drafts: return "drafts";
    case FolderRole::trash: return "trash";
    case FolderRole::junk: return "junk";
    case FolderRole::archive: return "archive";
    case FolderRole::other: break;
  }
  return "other";
}

// Empty for `other`, which has no fixed display name; folder_tree keeps the folder's own name in
// that case.
std::string_view role_display_name(FolderRole role) {
  switch (role) {
    case FolderRole::inbox: return "Posteingang";
    case FolderRole::sent: return "Gesendete Elemente";
    case FolderRole::drafts: return "Entwürfe";
    case FolderRole::trash: return "Papierkorb";
    case FolderRole::junk: return "Spam";
    case FolderRole::archive: return "Archiv";
    case FolderRole::other: break;
  }
  return {};
}

StatusItems status_items_for(bool with_ids, bool condstore) {
  // The CONDSTORE flag matters only when ids are wanted. HIGHESTMODSEQ is requested only with it,
  // as a server without the extension may reject the whole STATUS command over the unknown item.
  if (!with_ids) return StatusItems::counts;
  return condstore ? StatusItems::ids_modseq : StatusItems::ids;
}

std::string_view status_items_text(StatusItems items) {
  switch (items) {
    case StatusItems::counts: return "MESSAGES UNSEEN";
    case StatusItems::ids: return "MESSAGES UNSEEN UIDNEXT UIDVALIDITY";
    case StatusItems::ids_modseq: break;
  }
  return "MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ";
}

std::optional<FolderRole> special_use_role(const std::vector<std::string>& attributes) {
  static constexpr std::pair<std::string_view, FolderRole> kAttributes[] = {
      {"\\Archive", FolderRole::archive}, {"\\Drafts", FolderRole::drafts}, {"\\Junk", FolderRole::junk},
      {"\\Sent", FolderRole::sent},       {"\\Trash", FolderRole::trash},
  };
  // The order of the server's attributes decides, not that of the table: a folder listed with
  // "\Trash" and then "\Junk" becomes trash.
  for (const auto& a : attributes)
    for (const auto& [name, role] : kAttributes)
      if (iequals_ascii(a, name)) return role;
  return std::nullopt;
}

std::optional<ListedFolder> listed_folder(imap::ListData list) {
  // LSUB answers describe subscriptions, not existing folders, so they produce no entry. Neither
  // do names that cannot be selected.
  if (list.lsub) return std::nullopt;
  if (has_attribute(list.attributes, "\\Noselect") || has_attribute(list.attributes, "\\NonExistent"))
    return std::nullopt;
  // Decoded before the next statement moves the mailbox name away. The folder keeps both forms:
  // the readable path for clients and the wire name for commands.
  std::string path = decode_mailbox_name(list.mailbox);
  return ListedFolder{std::move(path), std::move(list.mailbox), std::move(list.delimiter),
                      special_use_role(list.attributes)};
}

std::optional<FolderRole> known_folder_role(std::string_view name) {
  // Invalid UTF-8 is turned away before the Unicode helpers see it.
  if (!is_valid_utf8(name)) return std::nullopt;
  // Lower-casing has to cover more than ASCII: " ENTWÜRFE " becomes "entwürfe" and matches, which
  // an ASCII comparison would miss.
  std::string key = unicode_lowercase(trim_unicode_space(name));
  for (const auto& k : kKnownNames)
    if (k.name == key) return k.role;
  return std::nullopt;
}

// Gives each folder exactly one role, in input order, and each role except `other` to at most one
// folder. Attributes are handled for the whole list before any names, so a folder marked "\Sent"
// wins over an unmarked "Sent" listed before it; the latter becomes `other`.
std::vector<FolderRole> assign_roles(const std::vector<ListedFolder>& folders) {
  std::vector<std::optional<FolderRole>> roles(folders.size());
  std::array<bool, std::size(kRoles)> taken{};
  auto take = [&](std::size_t i, FolderRole role) {
    // Whoever claims a role first keeps it; later claimants become `other`.
    auto& t = taken[static_cast<std::size_t>(role)];
    roles[i] = t ? FolderRole::other : role;
    t = true;
  };
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The path decides for the inbox, whatever special-use attribute the server puts on it.
    std::optional<FolderRole> candidate = is_inbox(folders[i].path) ? FolderRole::inbox : folders[i].special_use;
    if (candidate) take(i, *candidate);
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (roles[i]) continue;
    auto name = name_to_recognise(folders[i]);
    auto role = name ? known_folder_role(*name) : std::nullopt;
    if (role) take(i, *role);
    else roles[i] = FolderRole::other;
  }
  std::vector<FolderRole> out;
  out.reserve(roles.size());
  // The second pass has filled each slot the first one left open, so the dereference always finds
  // a value.
  for (const auto& r : roles) out.push_back(*r);
  return out;
}

std::vector<FolderInfo> folder_tree(const std::vector<ListedFolder>& folders) {
  std::vector<FolderRole> roles = assign_roles(folders);
  // Holds views into the paths of `folders`, which stays unchanged for the whole function.
  std::unordered_set<std::string_view> paths;
  paths.reserve(folders.size());
  for (const auto& f : folders) paths.insert(f.path);

  std::vector<FolderInfo> out;
  out.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const ListedFolder& f = folders[i];
    FolderInfo info;
    info.path = f.path;
    info.role = roles[i];
    std::size_t split = has_delimiter(f) ? f.path.rfind(*f.delimiter) : std::string::npos;
    if (split != std::string::npos) {
      std::string_view before = std::string_view(f.path).substr(0, split);
      // A parent is named only if it is in the listing itself. If "A/B" is missing, for example
      // because it cannot be selected, "A/B/C" appears as "C" without a parent.
      if (paths.count(before)) info.parent = std::string(before);
      info.name = f.path.substr(split + f.delimiter->size());
    } else {
      info.name = f.path;
    }
    // A folder with a role shows the fixed display name instead of the server's; its path is
    // untouched.
    if (info.role != FolderRole::other) info.name = std::string(role_display_name(info.role));
    out.push_back(std::move(info));
  }
  return out;
}

void apply_status_items(FolderInfo& info, const std::vector<imap::StatusItem>& items, bool with_ids) {
  for (const auto& item : items) {
    // Handled before the 32-bit check, because mod-sequences may be larger and would be dropped by
    // it. Kept as text, the digits also survive JSON readers that store numbers as doubles.
    if (item.name == "HIGHESTMODSEQ") {
      if (with_ids && item.raw.empty()) info.modseq = std::to_string(item.value);
      continue;
    }
    auto n = fits_u32(item);
    // A value that does not fit leaves the field as it was.
    if (!n) continue;
    if (item.name == "MESSAGES") info.total = *n;
    else if (item.name == "UNSEEN") info.unread = *n;
    else if (with_ids && item.name == "UIDNEXT") info.uidnext = *n;
    else if (with_ids && item.name == "UIDVALIDITY") info.uidvalidity = *n;
  }
}

std::vector<imap::StatusItem> status_items_of(const std::vector<imap::Response>& responses,
                                              std::string_view wire_name) {
  std::vector<imap::StatusItem> named, all;
  std::string key = status_key(wire_name);
  for (const auto& r : responses) {
    const auto* s = r.get<imap::StatusData>();
    if (!s) continue;
    all.insert(all.end(), s->items.begin(), s->items.end());
    if (status_key(s->mailbox) == key) named.insert(named.end(), s->items.begin(), s->items.end());
  }
  // If no item came under the requested name, the items of all STATUS answers are used, which
  // covers a server that spells the mailbox differently in its reply. Items stay in arrival order,
  // so the last duplicate wins in apply_status_items.
  return named.empty() ? all : named;
}

nlohmann::json folder_info_to_json(const FolderInfo& info) {
  Json j = Json::object();
  j["path"] = info.path;
  j["name"] = info.name;
  j["role"] = role_word(info.role);
  j["unread"] = info.unread;
  j["total"] = info.total;
  // Absent optional values leave their key out instead of writing null.
  if (info.parent) j["parent"] = *info.parent;
  if (info.uidnext) j["uidnext"] = *info.uidnext;
  if (info.uidvalidity) j["uidvalidity"] = *info.uidvalidity;
  if (info.modseq) j["modseq"] = *info.modseq;
  return j;
}

nlohmann::json folder_infos_to_json(const std::vector<FolderInfo>& infos) {
  Json out = Json::array();
  for (const auto& info : infos) out.push_back(folder_info_to_json(info));
  return out;
}

// Empties `responses` as it reads, so the caller must not use their LIST and STATUS data
// afterwards.
FolderListing read_listing(std::vector<imap::Response>& responses, std::vector<imap::Response> unsolicited) {
  FolderListing out;
  out.folders.reserve(responses.size());
  out.status.reserve(responses.size());
  for (auto& resp : responses) {
    collect_status(out.status, resp);
    if (auto* list = resp.get<imap::ListData>())
      if (auto f = listed_folder(std::move(*list))) out.folders.push_back(std::move(*f));
  }
  // Read last, so an unsolicited STATUS overrides one for the same mailbox from the command's own
  // answers.
  for (auto& resp : unsolicited) collect_status(out.status, resp);
  return out;
}

}  // namespace qdx::mail
