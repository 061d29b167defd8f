/*
 * Gathers the command rows of the program's features into one table and sends incoming calls
 * through it. Each feature's command_rows() gives a span of rows; command_table adds them on first
 * use and hands out the same table from then on, and dispatch_command passes the shell's
 * invocation to it.
 */
#include "app/command_table.h"

#include <initializer_list>
#include <span>

#include "app/commands.h"
#include "app/db_reset/commands.h"
#include "app/launch/commands.h"
#include "app/notify/commands.h"
#include "app/tray/commands.h"
#include "app/windows/commands.h"
#include "desktop/attachments/commands.h"
#include "desktop/files/commands.h"
#include "desktop/default_mail/commands.h"
#include "desktop/dictation/commands.h"
#include "desktop/desktop_entry/commands.h"
#include "desktop/drag_out/commands.h"
#include "desktop/import/commands.h"
#include "desktop/local_edit/commands.h"
#include "desktop/policy/commands.h"
#include "desktop/update/commands.h"
#include "desktop/snip/commands.h"
#include "mail/api/commands.h"
#include "trust/dns/commands.h"
#include "trust/ews/commands.h"
#include "trust/oauth/commands.h"
#include "trust/smart_card/commands.h"
#include "trust/vault/commands.h"

namespace qdx {

const CommandTable& command_table() {
  // A local static is built once, on the first call, even if several threads arrive together. It
  // is const, so no rows can be added afterwards.
  static const CommandTable table = [] {
    CommandTable t;
    // A feature's commands reach the table only if its command_rows() is named in this list;
    // including its header is not enough. Rows are added in the order written here.
    for (std::span<const CommandRow> rows : {app::command_rows(), app::launch::command_rows(),
                                              app::db_reset::command_rows(), app::windows::command_rows(),
                                              app::notify::command_rows(), app::tray::command_rows(),
                                              desktop::files::command_rows(), desktop::import::command_rows(),
                                              desktop::policy::command_rows(), desktop::default_mail::command_rows(),
                                              desktop::desktop_entry::command_rows(), desktop::attachments::command_rows(),
                                              desktop::update::command_rows(),
                                              desktop::local_edit::command_rows(),
                                              desktop::dictation::command_rows(),
                                              desktop::drag_out::command_rows(),
                                              mail::command_rows(),
                                              trust::vault::command_rows(), trust::oauth::command_rows(),
                                              trust::smart_card::command_rows(),
                                              trust::ews::command_rows(), trust::dns::command_rows(),
                                              desktop::snip::command_rows()})
      for (const CommandRow& r : rows) t.add(r);
    return t;
  }();
  return table;
}

// The first call also builds the table if nothing has asked for it before. The table's result is
// returned unchanged.
bool dispatch_command(shell::Invocation& inv) { return command_table().dispatch(inv); }

}  // namespace qdx
