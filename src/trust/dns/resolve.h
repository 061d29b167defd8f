// The stub resolver behind dns_query: the nameservers of the resolver file
// asked in turn, over UDP and, for a truncated answer, TCP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/dns.h"
#include "trust/dns/limits.h"

namespace qdx::trust::dns {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// Letters, digits, "-", "." and "_", 1 to 253 bytes.
bool valid_query_name(std::string_view name);

// Blocking: run on the blocking pool. The error is the answer text. A
// readable `wake` descriptor ends every wait at once (the caller then
// answers for itself).
Result<std::vector<net::dns::Record>, std::string> resolve_dns(std::string_view name, std::string_view kind,
                                                               const DnsLimits& limits,
                                                               const char* resolv_conf = kResolvConf, int wake = -1);

// [{"name", "priority", "weight", "port"}, ...]
OrderedJson dns_records_json(const std::vector<net::dns::Record>& records);

}  // namespace qdx::trust::dns
