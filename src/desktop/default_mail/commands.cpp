/*
 * Thin handlers that read the call's arguments, run the matching default_mail function with the
 * standard tool limits and turn its result into an answer.
 */
#include "desktop/default_mail/commands.h"

#include "desktop/default_mail/default_mail.h"

namespace qdx::desktop::default_mail {
namespace {

void default_mail_status(Call& c) {
  // The qualified name is needed: inside the unnamed namespace the bare one finds this handler.
  c.reply(shell::Answer::ok_ordered(desktop::default_mail::default_mail_status(files::DesktopToolLimits::standard())));
}

void default_mail_set(Call& c) {
  // A missing kind is passed on as empty, and default_mail_set then picks the mail types.
  auto kind = c.opt_text("kind");
  if (!c.ok()) return;
  auto r = desktop::default_mail::default_mail_set(kind, files::DesktopToolLimits::standard());
  c.reply(r ? shell::Answer::ok(*r) : shell::Answer::err_text(std::move(r.error())));
}

// The argument is still read, so that a malformed call ends before the fixed refusal.
void default_mail_mapi(Call& c) {
  (void)c.text("action");
  if (!c.ok()) return;
  c.reply(shell::Answer::err_text("nicht unterstützt"));
}

void desktop_info(Call& c) { c.reply(shell::Answer::ok_ordered(desktop::default_mail::desktop_info(config::bundle_kind()))); }

constexpr CommandRow kRows[] = {
    {"default_mail_status", Run::Sync, default_mail_status},
    {"default_mail_set", Run::Sync, default_mail_set},
    {"default_mail_mapi", Run::Sync, default_mail_mapi},
    {"desktop_info", Run::Sync, desktop_info},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::default_mail
