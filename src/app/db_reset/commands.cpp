/*
 * Answers the reset_local_database command: hands the application's data folder to request_reset
 * and replies with null, or with the error text if there is one.
 */
#include "app/db_reset/commands.h"

#include "app/db_reset/db_reset.h"
#include "desktop/files/app_paths.h"

namespace qdx::app::db_reset {
namespace {

void reset_local_database(Call& c) {
  // A set result is the error; returning here keeps the success reply from following it.
  if (auto e = request_reset(desktop::files::app_data_dir())) return c.reply(shell::Answer::err_text(*e));
  c.reply(shell::Answer::ok(nullptr));
}

constexpr CommandRow kRows[] = {
    {"reset_local_database", Run::Sync, reset_local_database},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::app::db_reset
