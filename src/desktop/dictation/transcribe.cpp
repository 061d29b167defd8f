#include "desktop/dictation/transcribe.h"

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <whisper.h>

#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "base/worker_pool.h"
#include "desktop/dictation/model_download.h"
#include "desktop/dictation/samples.h"

namespace qdx::desktop::dictation {

struct Model {
  explicit Model(whisper_context* c) : ctx(c) {}
  ~Model() { whisper_free(ctx); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  whisper_context* const ctx;
};

namespace {

// ggml's OpenMP threads meet at a barrier after every step of the graph,
// and libgomp's default lets a waiting thread spin 300,000 rounds (7 ms
// here) before it sleeps: on a desktop busy with other programs it burns
// the time the thread it waits for needs, and a second of audio took 25 s
// instead of 1.5 s. Never spinning makes every wait a sleep and a wake-up,
// 7 to 30 % slower on an idle machine; 3000 rounds (75 us here) are about
// what those cost on a virtual machine, whose halted processors wake
// slowly, and keep both. libgomp reads the setting once, in its
// constructor; it is linked into the executable (cmake/whisper.cmake), so
// this earlier one chooses for it. A policy the user chose is kept.
bool g_spin_count_ours = false;

[[gnu::constructor(101)]] void short_openmp_spin() {
  if (::getenv("OMP_WAIT_POLICY") || ::getenv("GOMP_SPINCOUNT")) return;
  g_spin_count_ours = ::setenv("GOMP_SPINCOUNT", "3000", 0) == 0;
}

// The library reports why it failed only through its log; the first error
// it logs on this thread since the last reset becomes the failure text.
// Nothing reaches standard error.
thread_local std::string t_first_error;

void on_library_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && t_first_error.empty() && text) t_first_error = text;
}

void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
}

// Without the reporting function's name ("whisper_model_load: ").
std::string take_library_error() {
  std::string_view text = trim_unicode_space(t_first_error);
  if (auto colon = text.find(": "); colon != std::string_view::npos &&
      text.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos)
    text.remove_prefix(colon + 2);
  std::string out = text.empty() ? std::string(kUnknownErrorText) : std::string(text);
  t_first_error.clear();
  return out;
}

// Process-wide and never destroyed: the model stays loaded until the end.
struct Slot {
  std::mutex mu;  // one recognition at a time; the model is loaded under it too
  std::shared_ptr<Model> model;
  bool broken = false;  // a recognition ended abnormally
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// Under the slot's lock.
Result<std::shared_ptr<Model>, std::string> slot_model(Slot& s) {
  if (s.model) return s.model;
  auto path = dictation_model_path();
  if (!path) return err(path.error());
  if (!model_present(*path)) return err(std::string("Sprachmodell fehlt"));
  auto loaded = load_model(*path);
  if (!loaded) return loaded;
  s.model = std::move(*loaded);
  return s.model;
}

std::string full_failure(int code) {
  // The codes of whisper_full_with_state in whisper.cpp 1.9.1.
  switch (code) {
    case -2: return "Spektrogramm nicht berechenbar";
    case -3: return "Sprache nicht erkennbar";
    case -4: return "zu viele Decoder";
    case -5: return "Audiokontext zu groß";
    case -6: return "Encoder fehlgeschlagen";
    case -7: return "Zwischenspeicher des Decoders nicht anlegbar";
    case -8:
    case -9: return "Decoder fehlgeschlagen";
    default: return fmt::format("Fehlercode {}", code);
  }
}

// Raised by the pool's stop: a recognition that still runs ends at the
// library's next look, not when it is done. The library first looks after
// the spectrogram of the whole recording; the steps before it look here.
struct StopFlag {
  std::shared_ptr<std::atomic<bool>> raised = std::make_shared<std::atomic<bool>>(false);
  StopHook hook{[raised = raised] { raised->store(true); }};
  static bool raised_at(void* flag) { return static_cast<StopFlag*>(flag)->raised->load(); }
  bool raised_now() const { return raised->load(); }
};

std::string aborted_text() { return std::string(kRecognitionAborted) + kPoolStoppedText; }

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

Result<std::string, std::string> recognise(whisper_context* ctx, const std::vector<float>& samples,
                                           const std::string& lang, StopFlag& stop) {
  if (samples.empty()) return err(std::string("Umschrift fehlgeschlagen: leere Aufnahme"));
  t_first_error.clear();
  StatePtr state(whisper_init_state(ctx));
  if (!state) return err(take_library_error());
  if (stop.raised_now()) return err(aborted_text());

  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = recognition_threads();
  p.language = lang.c_str();
  p.translate = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.abort_callback = StopFlag::raised_at;
  p.abort_callback_user_data = &stop;

  int rc = whisper_full_with_state(ctx, state.get(), p, samples.data(), static_cast<int>(samples.size()));
  if (stop.raised_now()) return err(aborted_text());
  if (rc != 0) {
    // On -7 the library has freed the state itself already.
    if (rc == -7) (void)state.release();
    return err("Umschrift fehlgeschlagen: " + full_failure(rc));
  }
  std::vector<std::string> texts;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i)
    if (const char* t = whisper_full_get_segment_text_from_state(state.get(), i)) texts.emplace_back(t);
  return join_segments(texts);
}

}  // namespace

Result<std::shared_ptr<Model>, std::string> load_model(const std::filesystem::path& file) {
  quiet_library();
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos)
    return err(std::string("Sprachmodell nicht ladbar: Pfad mit NUL-Zeichen"));
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  cp.dtw_token_timestamps = false;
  t_first_error.clear();
  whisper_context* ctx = nullptr;
  try {
    ctx = whisper_init_from_file_with_params_no_state(name.c_str(), cp);
  } catch (const std::exception& e) {
    t_first_error = e.what();
  }
  if (!ctx) return err("Sprachmodell nicht ladbar: " + take_library_error());
  return std::make_shared<Model>(ctx);
}

Result<std::string, std::string> transcribe(const std::vector<float>& samples, const std::string& lang) {
  // From the start: a quit while this waits for another recognition or
  // for the model ends it before the next step.
  StopFlag stop;
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (stop.raised_now()) return err(aborted_text());
  auto model = slot_model(s);
  if (!model) return err(model.error());
  if (s.broken) return err(std::string("Spracherkennung belegt"));
  if (stop.raised_now()) return err(aborted_text());
  try {
    return recognise((*model)->ctx, samples, lang, stop);
  } catch (...) {
    s.broken = true;
    throw;
  }
}

void drop_wait_policy_from_environment() {
  if (g_spin_count_ours) ::unsetenv("GOMP_SPINCOUNT");
  g_spin_count_ours = false;
}

// At most 4: ggml's threads meet at about 1,800 barriers in 10 s of
// audio, and with the short spin above each sleeping thread costs a
// wake-up there; 8 threads on an idle machine took twice as long as 4.
// whisper.cpp's own programs use 4 by default as well.
int recognition_threads_for(int processors) { return processors <= 0 || processors > 4 ? 4 : processors; }

int recognition_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  return recognition_threads_for(CPU_COUNT(&set));
}

}  // namespace qdx::desktop::dictation
