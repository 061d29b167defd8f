// The route "quota": the account's storage quota from GETQUOTAROOT of
// INBOX, or null when the server has none or says nothing usable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "mail/imap/response.h"

namespace qdx::mail {

// The first STORAGE resource over all QUOTA answers, in answer order.
std::optional<imap::QuotaResource> first_storage_quota(std::span<const imap::QuotaData> quotas);

// {"usedBytes", "limitBytes"}: RFC 9208 counts STORAGE in units of 1024
// octets. A value whose octets pass 2^64 - 1 is written as 2^64 - 1 rather
// than wrapping to a small number. Nothing for no resource.
std::optional<nlohmann::json> quota_to_json(const std::optional<imap::QuotaResource>& storage);

}  // namespace qdx::mail
