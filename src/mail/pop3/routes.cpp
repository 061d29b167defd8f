/*
 * Carries out the three POP3 routes on a session opened for the call: checking access, listing
 * messages with size and identifier, and fetching and deleting by identifier. POP3 commands take
 * message numbers that hold for one session only, so listing and fetching first run LIST and then
 * UIDL, or hash the headers if UIDL is refused, to tie numbers to lasting identifiers. Fetching
 * sends its deletions after the downloads and reports them only once QUIT is accepted.
 */
#include "mail/pop3/routes.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "mail/pop3/session.h"

namespace qdx::mail::pop3 {
namespace {

using Json = nlohmann::json;

MailError mailbox_too_large_error() { return server_error("Postfach zu groß für den Abruf"); }

asio::awaitable<Result<Json, MailError>> verify(Pop3Session& s) {
  // Null means that no capabilities are known, for instance because the server refused CAPA; false
  // means that it sent some without UIDL.
  Json uidl = s.caps.empty() ? Json(nullptr) : Json(s.caps.contains("UIDL"));
  co_await pop3_quit(s);
  co_return Json{{"ok", true}, {"uidl", std::move(uidl)}};
}

asio::awaitable<Result<Json, MailError>> list(Pop3Session& s) {
  auto entries = co_await pop3_list(s);
  if (!entries) co_return err(std::move(entries.error()));
  auto ids = co_await pop3_uidl(s, *entries);
  if (!ids) co_return err(std::move(ids.error()));
  Json messages = Json::array();
  if (!ids->empty()) {
    for (const Pop3ListEntry& e : *entries) {
      auto id = ids->find(e.number);
      // A message without an identifier is left out, since a fetch could not name it.
      if (id == ids->end()) continue;
      messages.push_back(Json{{"size", e.size}, {"uidl", id->second}});
    }
  }
  co_await pop3_quit(s);
  co_return Json{{"messages", std::move(messages)}};
}

asio::awaitable<Result<Json, MailError>> fetch(Pop3Session& s, const Json& body) {
  const std::vector<std::string> wanted = read_string_list_arg(body, "uidls");
  const std::vector<std::string> to_delete = read_string_list_arg(body, "delete");
  if (wanted.size() > pop3::request_ids_max || to_delete.size() > pop3::request_ids_max)
    co_return err(bad_request_error("Zu viele Mails in einer Anfrage"));
  const std::uint64_t budget = read_max_bytes_arg(body);

  auto entries = co_await pop3_list(s);
  if (!entries) co_return err(std::move(entries.error()));
  std::unordered_map<std::uint32_t, std::uint64_t> sizes;
  // Keeps the listed sizes by number, so that the loop can judge a mail before downloading it.
  for (const Pop3ListEntry& e : *entries) sizes.insert_or_assign(e.number, e.size);
  auto ids = co_await pop3_uidl(s, *entries);
  if (!ids) co_return err(std::move(ids.error()));
  // Two numbers with one identifier: the lower number stands for it.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  // `ids` is ordered by number, so the first entry for an identifier is the lowest. The keys are
  // views into `ids`, which must stay unchanged while `numbers` is in use.
  for (const auto& [number, id] : *ids) numbers.try_emplace(id, number);

  Json messages = Json::array(), missing = Json::array(), too_large = Json::array();
  std::size_t fetched = 0;
  std::uint64_t fetched_bytes = 0;
  for (const std::string& id : wanted) {
    auto found = numbers.find(id);
    if (found == numbers.end()) {
      missing.push_back(id);
      continue;
    }
    auto size_it = sizes.find(found->second);
    // A number that LIST did not give counts as size 0; its download is then bounded by retr_max
    // alone.
    const std::uint64_t size = size_it == sizes.end() ? 0 : size_it->second;
    if (size > pop3::fetch_size_max) {
      too_large.push_back(id);
      continue;
    }
    // The first download may exceed the budget, so one large mail cannot block a request for good.
    // With a budget of 1000, a first mail of 5000 bytes is fetched and the next one ends the loop.
    // Identifiers from there on appear in none of the result lists, even if they are missing from
    // the mailbox.
    if (fetched > 0 && (fetched_bytes + size > budget || fetched >= pop3::fetch_count_max)) break;
    auto retr = co_await pop3_command(s, fmt::format("RETR {}", found->second));
    if (!retr) co_return err(std::move(retr.error()));
    // The bound is 1,048,576 bytes above fetch_size_max, which leaves room for a mail that turns
    // out longer than its listed size.
    auto raw = co_await pop3_read_multiline_joined(s, pop3::retr_max);
    if (!raw) co_return err(std::move(raw.error()));
    // Joining leaves out the line end after the last line; the mail gets it back here. The budget
    // counts these actual bytes, not the listed size.
    raw->append("\r\n");
    fetched_bytes += raw->size();
    ++fetched;
    messages.push_back(Json{{"raw", base64_encode(*raw)}, {"uidl", id}});
  }

  Json deleted = Json::array();
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : to_delete) {
    // A repeated identifier is skipped, because a server refuses DELE for a message already
    // marked, and that would fail the whole call.
    if (!seen.insert(id).second) continue;
    if (auto found = numbers.find(id); found != numbers.end()) {
      auto dele = co_await pop3_command(s, fmt::format("DELE {}", found->second));
      // Returning here sends no QUIT, so the marks set so far do not take effect.
      if (!dele) co_return err(std::move(dele.error()));
    }
    // An identifier no longer in the mailbox is reported as deleted too: the wanted state is
    // already reached.
    deleted.push_back(id);
  }

  // DELE only marks: the server removes the messages when it accepts QUIT.
  const bool quit = co_await pop3_quit(s);
  // Without an accepted QUIT the removal is unconfirmed, so none is reported.
  if (!quit) deleted = Json::array();
  co_return Json{{"deleted", std::move(deleted)},
                 {"messages", std::move(messages)},
                 {"missing", std::move(missing)},
                 {"tooLarge", std::move(too_large)}};
}

}  // namespace

std::vector<std::string> read_string_list_arg(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  // Items that are not strings are skipped; order and duplicates stay.
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::uint64_t read_max_bytes_arg(const Json& body) {
  if (!body.is_object()) return pop3::fetch_budget_max;
  auto it = body.find("maxBytes");
  // Parsed text gives an unsigned number for digits without sign; a value
  // built in code may hold the same as a signed one.
  if (it == body.end() || !it->is_number_integer()) return pop3::fetch_budget_max;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else {
    const std::int64_t signed_value = it->get<std::int64_t>();
    // Zero and negative values mean the highest budget, not an empty one; so does a larger value,
    // such as 20,000,000.
    if (signed_value < 1) return pop3::fetch_budget_max;
    v = static_cast<std::uint64_t>(signed_value);
  }
  if (v == 0 || v > pop3::fetch_budget_max) return pop3::fetch_budget_max;
  return v;
}

std::string pop3_header_hash_id(std::string_view header) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(header.data(), header.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "h:";
  // Each byte gives two digits, the high half first, so 20 bytes make 40. The same header text
  // gives the same identifier in a later session, and two mails with identical headers share one.
  for (unsigned int i = 0; i < 20 && i < length; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

asio::awaitable<Result<std::vector<Pop3ListEntry>, MailError>> pop3_list(Pop3Session& s) {
  auto sent = co_await pop3_command(s, "LIST");
  if (!sent) co_return err(std::move(sent.error()));
  std::vector<Pop3ListEntry> entries;
  auto read = co_await pop3_read_multiline_each(s, pop3::list_max, [&entries](std::string_view line) -> Result<Unit, MailError> {
    auto entry = parse_pop3_list_line(line);
    // A line that does not parse is skipped and does not fail the listing.
    if (!entry) return Unit{};
    entries.push_back(*entry);
    // The check follows the insertion, so 50,000 entries pass and the next one fails. The error
    // stops reading in the middle of the answer, after which the session cannot take another
    // command.
    if (entries.size() > pop3::mailbox_entries_max) return err(mailbox_too_large_error());
    return Unit{};
  });
  if (!read) co_return err(std::move(read.error()));
  co_return entries;
}

asio::awaitable<Result<Pop3IdentifierMap, MailError>> pop3_uidl(Pop3Session& s,
                                                                const std::vector<Pop3ListEntry>& entries) {
  Pop3IdentifierMap ids;
  // Uses pop3_request and not pop3_command, because a refusal is no failure here but leads to the
  // header hashes below.
  auto status = co_await pop3_request(s, "UIDL");
  if (!status) co_return err(std::move(status.error()));
  if (status->positive) {
    auto read = co_await pop3_read_multiline_each(s, pop3::list_max, [&ids](std::string_view line) -> Result<Unit, MailError> {
      auto parsed = parse_pop3_uidl_line(line);
      if (!parsed) return Unit{};
      ids.insert_or_assign(parsed->number, std::move(parsed->uidl));
      if (ids.size() > pop3::mailbox_entries_max) return err(mailbox_too_large_error());
      return Unit{};
    });
    if (!read) co_return err(std::move(read.error()));
    co_return ids;
  }
  for (const Pop3ListEntry& e : entries) {
    // Asks for the header and no body lines, at the price of one round trip per message. A refused
    // TOP fails the whole call.
    auto top = co_await pop3_command(s, fmt::format("TOP {} 0", e.number));
    if (!top) co_return err(std::move(top.error()));
    auto header = co_await pop3_read_multiline_joined(s, pop3::top_max);
    if (!header) co_return err(std::move(header.error()));
    ids.insert_or_assign(e.number, pop3_header_hash_id(*header));
  }
  co_return ids;
}

asio::awaitable<Result<Json, MailError>> run_pop3_route(std::string_view route, const Json& body,
                                                        const Account& account, Pop3Limits limits) {
  // No connection for a name that is none of the routes.
  if (route != "pop3verify" && route != "pop3list" && route != "pop3fetch") co_return err(unknown_route_error());
  if (!account.pop) co_return err(bad_request_error("Zugangsdaten unvollständig"));
  auto opened = co_await open_pop3_session(account, *account.pop, limits);
  if (!opened) co_return err(std::move(opened.error()));
  // `s` refers to the session inside `opened`, which lives in this coroutine until it returns.
  // When a route fails, the connection goes with it, without a QUIT.
  Pop3Session& s = *opened;
  if (route == "pop3verify") {
    auto r = co_await verify(s);
    co_return r;
  }
  if (route == "pop3list") {
    auto r = co_await list(s);
    co_return r;
  }
  auto r = co_await fetch(s, body);
  co_return r;
}

}  // namespace qdx::mail::pop3
