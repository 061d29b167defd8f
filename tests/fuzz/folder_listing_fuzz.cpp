// The folder listing's readers (src/mail/routes/folders_listing.cpp) over a
// server transcript of LIST, LSUB and STATUS answers: read_listing, the
// roles, the tree, the counts of the piggybacked or the separate STATUS
// answers and the JSON of the route. Checks: every parent is a listed
// path other than the folder's own; each role but "other" goes to one
// folder at most, the inbox role only to INBOX; no reader throws, and the
// JSON has one object per listed folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "base/ascii.h"
#include "mail/imap/decoder.h"
#include "mail/routes/folders.h"
#include "fuzz_target.h"

namespace folder_listing_target {

using namespace qdx::mail;

namespace {

std::vector<imap::Response> decode(std::string_view in) {
  imap::Limits limits;
  limits.max_line = 4096;
  limits.max_literal = 4096;
  limits.max_response = 16384;
  imap::ResponseDecoder d(limits);
  d.feed(in);
  std::vector<imap::Response> out;
  for (int i = 0; i < 512; ++i) {
    auto r = d.next();
    if (!r) {
      if (d.broken()) break;
      continue;
    }
    if (!*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(folder_listing) {
  if (size < 1) return 0;
  const bool with_ids = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // The part after a line "--" stands for what the client held back.
  std::size_t cut = in.find("\n--\n");
  std::vector<imap::Response> responses = decode(in.substr(0, cut));
  std::vector<imap::Response> unsolicited =
      cut == std::string_view::npos ? std::vector<imap::Response>{} : decode(in.substr(cut + 4));
  std::vector<imap::Response> copy = responses;

  FolderListing listing = read_listing(responses, std::move(unsolicited));
  std::vector<FolderInfo> infos = folder_tree(listing.folders);
  CHECK(infos.size() == listing.folders.size());
  std::set<std::string> paths;
  for (const auto& f : listing.folders) paths.insert(f.path);
  std::set<FolderRole> roles;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    FolderInfo& info = infos[i];
    CHECK(info.path == listing.folders[i].path);
    if (info.parent) {
      CHECK(*info.parent != info.path);
      CHECK(paths.count(*info.parent));
    }
    if (info.role != FolderRole::other) {
      CHECK(roles.insert(info.role).second);
      CHECK(info.name == role_display_name(info.role));
    }
    if (info.role == FolderRole::inbox) CHECK(qdx::iequals_ascii(info.path, "INBOX"));
    const std::string& wire = listing.folders[i].wire_name;
    auto piggy = listing.status.find(qdx::iequals_ascii(wire, "INBOX") ? std::string("INBOX") : wire);
    if (piggy != listing.status.end()) apply_status_items(info, piggy->second, with_ids);
    else apply_status_items(info, status_items_of(copy, wire), with_ids);
    if (!with_ids) CHECK(!info.uidnext && !info.uidvalidity && !info.modseq);
    if (info.modseq) CHECK(!info.modseq->empty() && info.modseq->find_first_not_of("0123456789") == std::string::npos);
  }
  nlohmann::json j = folder_infos_to_json(infos);
  CHECK(j.size() == infos.size());
  (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const auto& f : listing.folders) (void)known_folder_role(f.path);
  return 0;
}

}  // namespace folder_listing_target
