/*
 * Answers two paged listings of a folder through one shared coroutine, which selects the folder,
 * searches all UIDs, cuts out one page, fetches it and lets a collector turn the answers into
 * JSON. The two routes differ only in the JSON key, the fetch items and the collector they pass
 * in. No position is kept between calls: the client sends back the UID it got as "next".
 */
#include "mail/routes/pages.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/unicode_text.h"
#include "mail/mime/headers.h"
#include "mail/mime/message_ids.h"
#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/select.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

constexpr imap::FixedText kMessageIdItems("(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
constexpr imap::FixedText kSizeItems("(UID RFC822.SIZE)");

// Accepts any BODY section whose specifier begins with HEADER, so HEADER.FIELDS matches too, as
// well as RFC822.HEADER. The pointer leads into the given answer and is valid only as long as that
// answer.
const std::string* returned_header(const imap::FetchData& f) {
  for (const auto& s : f.sections) {
    bool header = (s.name == "BODY" && s.specifier.starts_with("HEADER")) || s.name == "RFC822.HEADER";
    if (header && s.data) return &*s.data;
  }
  return nullptr;
}

// The shape of a normal page, so a client needs no special case for an empty folder or the end of
// the list.
Json empty_page(const char* key) {
  Json out = Json::object();
  out[key] = Json::array();
  out["next"] = nullptr;
  return out;
}

using Collect = Json (*)(std::span<const imap::FetchData>);

asio::awaitable<Result<Json, MailError>> page_route(SessionLease& lease, const Json& body, const char* key,
                                                    imap::FixedText items, Collect collect) {
  auto path = require_string(body, "path");
  if (!path) co_return err(std::move(path.error()));
  std::uint32_t after = optional_uid(body);
  auto folder = co_await select_folder(lease, *path, true);
  if (!folder) co_return err(std::move(folder.error()));
  // An empty folder is answered here without a search.
  if (folder->exists == 0) co_return empty_page(key);
  auto uids = co_await uid_search(lease, "ALL");
  if (!uids) co_return err(std::move(uids.error()));
  Page page = page_after(*uids, after);
  if (page.uids.empty()) co_return empty_page(key);
  auto answers = co_await uid_fetch(lease, page.uids, items);
  if (!answers) co_return err(std::move(answers.error()));
  Json out = Json::object();
  out[key] = collect(*answers);
  // Taken from the requested UIDs, not from the collected entries: the paging goes on correctly
  // even when the collector left some answers out.
  out["next"] = page.next ? Json(*page.next) : Json(nullptr);
  co_return out;
}

}  // namespace

Page page_after(std::span<const std::uint32_t> ascending, std::uint32_t after) {
  Page page;
  // The first UID strictly above the given one, which need not exist any more: with 3, 5, 9 both 5
  // and 6 lead to 9. The binary search needs ascending input.
  auto first = std::upper_bound(ascending.begin(), ascending.end(), after);
  auto n = std::min<std::size_t>(kPageUids, static_cast<std::size_t>(ascending.end() - first));
  page.uids.assign(first, first + static_cast<std::ptrdiff_t>(n));
  // A full page always names a next UID, even if nothing follows: with exactly 2000 UIDs the
  // second request gets an empty page and a null "next".
  if (n == kPageUids) page.next = page.uids.back();
  return page;
}

Json fetched_message_ids(std::span<const imap::FetchData> answers) {
  Json ids = Json::array();
  for (const auto& a : answers) {
    const std::string* header = returned_header(a);
    if (!header) continue;
    // Unfolding comes before the extraction because an identifier may stand on a continuation line
    // of its header.
    auto found = extract_message_ids(unfold_headers(utf8_lossy(*header)));
    if (!found.empty()) ids.push_back(std::move(found.front()));
  }
  return ids;
}

Json fetched_sizes(std::span<const imap::FetchData> answers) {
  Json sizes = Json::array();
  for (const auto& a : answers) {
    if (!a.uid || !a.rfc822_size) continue;
    Json entry = Json::object();
    entry["uid"] = *a.uid;
    entry["size"] = *a.rfc822_size;
    sizes.push_back(std::move(entry));
  }
  return sizes;
}

asio::awaitable<Result<nlohmann::json, MailError>> route_msgids(SessionLease& lease, const nlohmann::json& body,
                                                               const Account&) {
  co_return co_await page_route(lease, body, "ids", kMessageIdItems, fetched_message_ids);
}

asio::awaitable<Result<nlohmann::json, MailError>> route_sizes(SessionLease& lease, const nlohmann::json& body,
                                                              const Account&) {
  co_return co_await page_route(lease, body, "sizes", kSizeItems, fetched_sizes);
}

}  // namespace qdx::mail
