#include "desktop/dictation/commands.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "desktop/app_paths.h"
#include "desktop/dictation/model_download.h"
#include "desktop/dictation/samples.h"
#include "desktop/dictation/transcribe.h"
#include "runtime/runtime.h"

namespace qdx::desktop::dictation {
namespace {

using shell::Answer;

// ---- the speech model: status and download --------------------------------

void dictation_local_status(Call& c) {
  auto path = dictation_model_path();
  const bool ready = path && model_present(*path);
  c.reply(Answer::ok_ordered(OrderedJson{{"supported", true}, {"ready", ready}, {"sizeMb", 57}}));
}

Answer download_answer(const std::shared_ptr<shell::App>& app) {
  auto path = dictation_model_path();
  if (!path) return Answer::err_text(path.error());
  ModelDownload d{dictation_model_url(), *path};
  auto done = download_model(d, [&app](int percent) {
    if (app) app->emit("dictation-model-progress", Json(percent));
  });
  return done ? Answer::ok(nullptr) : Answer::err_text(std::move(done.error()));
}

// Runs `job` on the blocking pool and answers what it gives; a job that
// throws, or one the pool refuses, still answers, behind `failed`.
void answer_on_pool(Call& c, std::string failed, std::function<Answer()> job) {
  // Shared with the job, so that a job the pool refuses still answers.
  auto respond = std::make_shared<shell::Responder>(c.take_responder());
  const bool posted = rt::spawn_blocking([respond, failed, job = std::move(job)] {
    Answer answer;
    try {
      answer = job();
    } catch (const std::exception& e) {
      answer = Answer::err_text(failed + e.what());
    } catch (...) {
      answer = Answer::err_text(failed + "unbekannter Fehler");
    }
    (*respond)(std::move(answer));
  });
  if (!posted) (*respond)(Answer::err_text(failed + "das Programm wird beendet"));
}

// The transfer blocks for as long as the host takes.
void dictation_local_download(Call& c) {
  answer_on_pool(c, "Laden abgebrochen: ", [app = c.app()] { return download_answer(app); });
}

// ---- local transcription ------------------------------------------------

void dictation_local_transcribe(Call& c) {
  std::string text = c.text("samples");
  std::string lang = c.text("lang");
  if (!c.ok()) return;
  auto samples = decode_samples(text);
  if (!samples) return c.reply(Answer::err_text(samples.error()));
  text = {};
  answer_on_pool(c, "Spracherkennung abgebrochen: ",
                 [samples = std::move(*samples), lang = recognition_language(lang)] {
                   auto recognised = transcribe(samples, lang);
                   return recognised ? Answer::ok(std::move(*recognised)) : Answer::err_text(recognised.error());
                 });
}

constexpr CommandRow kRows[] = {
    {"dictation_local_status", Run::Sync, dictation_local_status},
    {"dictation_local_download", Run::Async, dictation_local_download},
    {"dictation_local_transcribe", Run::Async, dictation_local_transcribe},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::dictation
