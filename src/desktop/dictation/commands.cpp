#include "desktop/dictation/commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "desktop/dictation/samples.h"
#include "desktop/dictation/transcribe.h"
#include "runtime/runtime.h"

namespace qdx::desktop::dictation {
namespace {

using shell::Answer;

// ---- local transcription ----

void dictation_local_transcribe(Call& c) {
  std::string text = c.text("samples");
  std::string lang = c.text("lang");
  if (!c.ok()) return;
  auto samples = decode_samples(text);
  if (!samples) return c.reply(Answer::err_text(samples.error()));
  text = {};
  // Shared with the job, so that a job the pool refuses still answers.
  auto respond = std::make_shared<shell::Responder>(c.take_responder());
  auto job = [respond, samples = std::move(*samples), lang = recognition_language(lang)] {
    Answer answer;
    try {
      auto recognised = transcribe(samples, lang);
      answer = recognised ? Answer::ok(std::move(*recognised)) : Answer::err_text(recognised.error());
    } catch (const std::exception& e) {
      answer = Answer::err_text(std::string("Spracherkennung abgebrochen: ") + e.what());
    } catch (...) {
      answer = Answer::err_text("Spracherkennung abgebrochen: unbekannter Fehler");
    }
    (*respond)(std::move(answer));
  };
  if (!rt::spawn_blocking(std::move(job)))
    (*respond)(Answer::err_text("Spracherkennung abgebrochen: das Programm wird beendet"));
}

constexpr CommandRow kTranscribeRows[] = {
    {"dictation_local_transcribe", Run::Async, dictation_local_transcribe},
};

}  // namespace

std::span<const CommandRow> transcribe_command_rows() { return kTranscribeRows; }

}  // namespace qdx::desktop::dictation
