/*
 * Answers with the text of the policy file as a string, with null when there is no file, and with
 * the failure text when it is refused.
 */
#include "desktop/policy/commands.h"

#include "desktop/policy/policy_file.h"

namespace qdx::desktop::policy {
namespace {

void read_policy_file(Call& c) {
  auto r = read_policy_file_at(kPolicyPath);
  if (!r) return c.reply(shell::Answer::err_text(std::move(r.error())));
  c.reply(shell::Answer::ok(*r ? Json(std::move(**r)) : Json(nullptr)));
}

constexpr CommandRow kRows[] = {
    {"read_policy_file", Run::Sync, read_policy_file},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::policy
