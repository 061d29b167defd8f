// Reading a secret argument (a PIN, the vault key) so that the call's own
// copy of it does not stay behind in the argument object.
#pragma once

#include <optional>
#include <string_view>

#include "commands/dispatch.h"
#include "trust/shared/secret_text.h"

namespace qdx::trust::shared {

// Like Call::text and Call::opt_text; the argument object's copy is wiped.
SecretText secret_text_arg(Call& c, std::string_view key);
std::optional<SecretText> opt_secret_text_arg(Call& c, std::string_view key);

}  // namespace qdx::trust::shared
