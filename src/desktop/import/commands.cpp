/*
 * Binds the import functions to command names. A handler reads its text arguments from the call,
 * runs one import function and replies with the result as bytes, as ordered JSON or as error text.
 * Handlers with arguments read all of them before they test c.ok(), and return without a reply of
 * their own when it is false. The handlers stay private to this file; callers reach them through
 * the rows that command_rows() returns.
 */
#include "desktop/import/commands.h"

#include "desktop/import/emclient.h"
#include "desktop/import/signatures.h"
#include "desktop/import/thunderbird.h"

namespace qdx::desktop::import {
namespace {

// Takes the result by value so that the file's bytes can be moved on into the answer instead of
// being copied here.
shell::Answer raw(Result<Bytes, std::string> r) {
  return r ? shell::Answer::bytes(std::move(r).value()) : shell::Answer::err_text(r.error());
}
shell::Answer file_list(Result<std::vector<ImportFile>, std::string> r) {
  return r ? shell::Answer::ok_ordered(files_json(*r)) : shell::Answer::err_text(r.error());
}

void profiles_command(Call& c) { c.reply(shell::Answer::ok_ordered(profiles_json(discover_thunderbird_profiles()))); }

void files_command(Call& c) {
  std::string profile = c.text("profile");
  // A failed argument ends the command here, before anything is looked up on disk.
  if (!c.ok()) return;
  c.reply(file_list(thunderbird_files(profile)));
}

void read_command(Call& c) {
  std::string profile = c.text("profile");
  std::string path = c.text("path");
  if (!c.ok()) return;
  c.reply(raw(thunderbird_read(profile, path)));
}

void read_signature_command(Call& c) {
  std::string profile = c.text("profile");
  std::string file = c.text("file");
  if (!c.ok()) return;
  c.reply(raw(thunderbird_read_signature(profile, file)));
}

void em_locations_command(Call& c) { c.reply(shell::Answer::ok_ordered(profiles_json(emclient_locations()))); }

void em_files_command(Call& c) {
  std::string location = c.text("location");
  if (!c.ok()) return;
  c.reply(file_list(emclient_files(location)));
}

void em_read_command(Call& c) {
  std::string location = c.text("location");
  std::string path = c.text("path");
  if (!c.ok()) return;
  c.reply(raw(emclient_read(location, path)));
}

// eM Client keeps no readable data folder of its own on Linux.
void em_data_dir_command(Call& c) { c.reply(shell::Answer::ok(nullptr)); }

void signatures_command(Call& c) { c.reply(shell::Answer::ok_ordered(signatures_json(list_mail_signatures()))); }

// Needs static storage: command_rows() returns a span that points into this array and owns
// nothing.
constexpr CommandRow kRows[] = {
    {"thunderbird_profiles", Run::Sync, profiles_command},
    {"thunderbird_files", Run::Sync, files_command},
    {"thunderbird_read", Run::Sync, read_command},
    {"thunderbird_read_signature", Run::Sync, read_signature_command},
    {"emclient_locations", Run::Sync, em_locations_command},
    {"emclient_files", Run::Sync, em_files_command},
    {"emclient_read", Run::Sync, em_read_command},
    {"emclient_data_dir", Run::Sync, em_data_dir_command},
    {"list_mail_signatures", Run::Sync, signatures_command},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::import
