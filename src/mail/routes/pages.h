// The routes "msgids" and "sizes": a folder's Message-IDs or message sizes
// page by page in ascending UID order, 2000 UIDs a page, with the last UID
// of a full page as the point to go on from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/imap/response.h"

namespace qdx::mail {

inline constexpr std::size_t kPageUids = 2000;

struct Page {
  std::vector<std::uint32_t> uids;  // ascending
  std::optional<std::uint32_t> next;
};

// The UIDs above `after` of the ascending search result, at most a page;
// `next` is the last of them when the page is full.
Page page_after(std::span<const std::uint32_t> ascending, std::uint32_t after);

// The first identifier of each answer's returned header section, in answer
// order; answers without one give nothing.
nlohmann::json fetched_message_ids(std::span<const imap::FetchData> answers);
// {"uid", "size"} of each answer with both.
nlohmann::json fetched_sizes(std::span<const imap::FetchData> answers);

}  // namespace qdx::mail
