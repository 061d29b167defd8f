// The DNS client's command: dns_query.
#pragma once

#include <span>

#include "commands/dispatch.h"

namespace qdx::trust::dns {

std::span<const CommandRow> command_rows();

}  // namespace qdx::trust::dns
