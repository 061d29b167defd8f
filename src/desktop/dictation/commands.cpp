/*
 * Connects the page's dictation commands to the model download and the recognition. command_rows
 * hands out the table, whose rows name a handler and how it runs; the two pool rows also name a
 * function that turns an abort cause into a failure answer. Failure texts from the functions
 * called here are passed on as they are.
 */
#include "desktop/dictation/commands.h"

#include <memory>
#include <string>
#include <utility>

#include "desktop/dictation/model_download.h"
#include "desktop/dictation/samples.h"
#include "desktop/dictation/transcribe.h"

namespace qdx::desktop::dictation {
namespace {

using shell::Answer;

// ---- the speech model: status and download --------------------------------

void dictation_local_status(Call& c) {
  // An unknown data folder counts as "not ready" and is no failure of the command.
  auto path = dictation_model_path();
  const bool ready = path && model_present(*path);
  c.reply(Answer::ok_ordered(OrderedJson{{"supported", true}, {"ready", ready}, {"sizeMb", 57}}));
}

Answer download_answer(const std::shared_ptr<shell::App>& app) {
  auto path = dictation_model_path();
  if (!path) return Answer::err_text(path.error());
  ModelDownload d{dictation_model_url(), *path};
  // Borrowing app by reference holds because download_model calls this only before it returns.
  // Without an app the download runs all the same, just without progress events.
  auto done = download_model(d, [&app](int percent) {
    if (app) app->emit("dictation-model-progress", Json(percent));
  });
  return done ? Answer::ok(nullptr) : Answer::err_text(std::move(done.error()));
}

// The transfer blocks for as long as the host takes: the row runs on the
// blocking pool.
void dictation_local_download(Call& c) { c.reply(download_answer(c.app())); }

shell::Answer download_aborted(std::string cause) { return Answer::err_text("Laden abgebrochen: " + cause); }

// ---- local transcription ------------------------------------------------

// Recognition runs for seconds: the row runs on the blocking pool.
void dictation_local_transcribe(Call& c) {
  std::string text = c.text("samples");
  std::string lang = c.text("lang");
  // One check covers both reads above; when it fails, the handler leaves without a reply of its
  // own.
  if (!c.ok()) return;
  auto samples = decode_samples(text);
  if (!samples) return c.reply(Answer::err_text(samples.error()));
  text = {};
  // A language that is no two-letter code becomes "auto", for which whisper.cpp detects the
  // language itself.
  auto recognised = transcribe(*samples, recognition_language(lang));
  c.reply(recognised ? Answer::ok(std::move(*recognised)) : Answer::err_text(recognised.error()));
}

shell::Answer transcribe_aborted(std::string cause) {
  return Answer::err_text(kRecognitionAborted + cause);
}

constexpr CommandRow kRows[] = {
    {"dictation_local_status", Run::Sync, dictation_local_status},
    {"dictation_local_download", Run::Pool, dictation_local_download, nullptr, download_aborted},
    {"dictation_local_transcribe", Run::Pool, dictation_local_transcribe, nullptr, transcribe_aborted},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::dictation
