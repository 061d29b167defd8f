// The route "search": one criteria text for every folder asked for, the 50
// highest matching UIDs of each folder summarised, highest first.
#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "mail/routes/commands.h"
#include "mail/routes/frame.h"
#include "mail/routes/routes.h"
#include "mail/routes/search_criteria.h"
#include "mail/routes/select.h"
#include "mail/routes/summaries.h"

namespace qdx::mail {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMatchesPerFolder = 50;

// Every string of the array, the empty one too; no array: no folder.
std::vector<std::string> read_paths(const Json& body) {
  std::vector<std::string> paths;
  if (!body.is_object()) return paths;
  auto it = body.find("paths");
  if (it == body.end() || !it->is_array()) return paths;
  for (const auto& v : *it)
    if (v.is_string()) paths.push_back(v.get<std::string>());
  return paths;
}

std::optional<SearchDate> read_date(const Json& body, std::string_view key) {
  auto text = optional_string(body, key);
  return text ? parse_search_date(*text) : std::nullopt;
}

}  // namespace

asio::awaitable<Result<nlohmann::json, MailError>> route_search(SessionLease& lease, const nlohmann::json& body,
                                                               const Account&) {
  auto query = require_string(body, "query");
  if (!query) co_return err(std::move(query.error()));
  std::vector<std::string> paths = read_paths(body);
  SearchCriteria criteria{*query, read_date(body, "since"), read_date(body, "before"), lease.session.caps.literal_plus};
  // Refused before anything is sent, also when no folder is asked for.
  if (!criteria.valid()) co_return err(invalid_characters_error());

  Json out = Json::array();
  for (const std::string& path : paths) {
    auto folder = co_await select_folder(lease, path, false);
    if (!folder) co_return err(std::move(folder.error()));
    auto uids = co_await uid_search(lease, [&](imap::Command& c) { criteria.write(c); });
    if (!uids) co_return err(std::move(uids.error()));
    std::sort(uids->begin(), uids->end(), std::greater<>());
    if (uids->size() > kMatchesPerFolder) uids->resize(kMatchesPerFolder);
    auto summaries = co_await fetch_summaries(lease, *uids);
    if (!summaries) co_return err(std::move(summaries.error()));
    Json entry = Json::object();
    entry["path"] = path;
    entry["messages"] = summaries_to_json(take_summaries(*summaries, *uids));
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace qdx::mail
