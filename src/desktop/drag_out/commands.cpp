/*
 * Hands attachments to other programs by drag or by clipboard. A request body first becomes a
 * staged file: drag_stage answers its id, which a later drag_start resolves to a path and a URI,
 * while copy_attachment_file stages and resolves in one call. The offers themselves run on the GUI
 * thread, so both handlers move the responder into a shared AnswerOnce that the queued closure and
 * the failure path can each reach.
 */
#include "desktop/drag_out/commands.h"

#include <memory>
#include <utility>

#include "commands/answer_once.h"
#include "desktop/files/file_names.h"
#include "desktop/files/raw_request.h"
#include "desktop/files/cache_dir.h"
#include "desktop/drag_out/drag_out.h"
#include "shell/api/desktop.h"

namespace fs = std::filesystem;

namespace qdx::desktop::drag_out {
namespace {

using shell::Answer;

// One day, 24 x 3,600 seconds: the age past which the next drag_stage or copy_attachment_file
// removes a staged file.
constexpr std::uint64_t kStageMaxAgeS = 86'400;
constexpr const char* kNoGui = shell::kNoGuiText;
constexpr const char* kNoClipboard = "Zwischenablage nicht verfügbar";

// Raw header name and body, or the body's failure answered.
bool read_file_request(Call& c, std::string& name, Bytes& bytes) {
  name = desktop::files::read_file_name_header(c.headers());
  auto body = desktop::files::take_body(c);
  // The failure is answered here, so a caller that gets false must return without a second reply.
  if (!body) {
    c.reply(Answer::err_text(body.error()));
    return false;
  }
  bytes = std::move(body).value();
  return true;
}

// Pruning and writing block: the row runs on the blocking pool.
void drag_stage(Call& c) {
  std::string name;
  Bytes bytes;
  if (!read_file_request(c, name, bytes)) return;
  // The prune call returns the folder it worked on, so the new file is written to that same
  // folder.
  auto id = stage_file(files::prune_drag_out_folder(kStageMaxAgeS), name, bytes);
  c.reply(id ? Answer::ok(*id) : Answer::err_text(id.error()));
}

void drag_start(Call& c) {
  std::vector<std::string> ids = c.texts("ids");
  std::optional<Bytes> preview = c.opt_bytes("preview");
  if (!c.ok()) return;
  // 1 to 20 ids pass; an empty list or a 21st id is refused before the disk is touched.
  if (ids.empty() || ids.size() > kMaxDragFiles) return c.reply(Answer::err_text("Anzahl ungültig"));
  // No prune here: ids staged just before must still be found.
  fs::path dir = files::app_cache_dir(files::kDragOutDir);
  std::vector<std::string> uris;
  // Every id is resolved before anything is queued, so one bad id refuses the whole drag.
  for (const std::string& id : ids) {
    auto file = resolve_staged_file(dir, id);
    if (!file) return c.reply(Answer::err_text(file.error()));
    uris.push_back(file_uri(file->native()));
  }
  // The drag's source, needed only now.
  std::shared_ptr<shell::Window> window = c.window();
  if (!c.ok()) return;
  std::shared_ptr<shell::App> app = c.app();
  if (!app) return c.reply(Answer::err_text(kNoGui));
  // The responder leaves c here, so every later path must answer through once.
  auto once = std::make_shared<AnswerOnce>(c.take_responder(), "channel closed");
  // Held weakly so that a queued closure does not prolong the app's life; it locks the app when it
  // runs and answers kNoGui if that fails.
  std::weak_ptr<shell::App> weak = app;
  bool queued = app->run_on_gui(
      [once, weak, window, uris = std::move(uris), icon = drag_preview(std::move(preview))]() mutable {
        auto app = weak.lock();
        if (!app) return (*once)(Answer::err_text(kNoGui));
        // The drag's outcome arrives in a callback, which keeps its own reference to once because
        // the closure may be gone by then.
        app->desktop().start_file_drag(*window, std::move(uris), icon,
                                       [once](Result<shell::DragOutcome, std::string> r) {
                                         if (!r) return (*once)(Answer::err_text(r.error()));
                                         (*once)(Answer::ok(*r == shell::DragOutcome::Dropped ? "dropped" : "cancel"));
                                       });
      });
  // The reference held here outlives a refused closure, so kNoGui is answered and not the "channel
  // closed" fallback.
  if (!queued) (*once)(Answer::err_text(kNoGui));
}

// Staging on the blocking pool (the row's), the offer on the GUI thread.
void copy_attachment_file(Call& c) {
  std::string name;
  Bytes bytes;
  if (!read_file_request(c, name, bytes)) return;
  fs::path dir = files::prune_drag_out_folder(kStageMaxAgeS);
  auto id = stage_file(dir, name, bytes);
  if (!id) return c.reply(Answer::err_text(id.error()));
  // Looks the new file up by its id, which puts it through the same checks as a dragged one.
  auto file = resolve_staged_file(dir, *id);
  if (!file) return c.reply(Answer::err_text(file.error()));
  std::shared_ptr<shell::App> app = c.app();
  if (!app) return c.reply(Answer::err_text(kNoGui));
  // A closure dropped unrun reports no success either.
  auto once = std::make_shared<AnswerOnce>(c.take_responder(), kNoGui);
  // Two layers give two texts: offered falls back to kNoClipboard when its closure is dropped, and
  // passes its answer on to once, which also serves the case of no GUI.
  auto offered = std::make_shared<AnswerOnce>([once](Answer a) { (*once)(std::move(a)); }, kNoClipboard);
  std::weak_ptr<shell::App> weak = app;
  bool queued = app->run_on_gui([offered, weak, uri = file_uri(file->native())] {
    auto app = weak.lock();
    if (app && app->desktop().offer_clipboard_file(uri)) (*offered)(Answer::ok(nullptr));
    else (*offered)(Answer::err_text(kNoClipboard));
  });
  // Before `offered` goes, so the shell's text wins over its fallback.
  if (!queued) (*once)(Answer::err_text(kNoGui));
}

constexpr CommandRow kRows[] = {
    {"drag_stage", Run::Pool, drag_stage},
    {"drag_start", Run::Async, drag_start},
    {"copy_attachment_file", Run::Pool, copy_attachment_file},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace qdx::desktop::drag_out
