// Speech recognition with whisper.cpp on the CPU. The model is loaded on
// first use and kept until the process ends; recognitions run one at a
// time. Blocking: call from the blocking pool. The speech library stays in
// transcribe.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qdx::desktop::dictation {

// Before the reason of a recognition that did not end normally.
inline constexpr const char* kRecognitionAborted = "Spracherkennung abgebrochen: ";

// A loaded model; released with its last owner.
struct Model;

// Loads the model file with GPU use, flash attention and token timing off.
// Fails with "Sprachmodell nicht ladbar: {}" and the library's complaint.
Result<std::shared_ptr<Model>, std::string> load_model(const std::filesystem::path& file);

// Recognises samples (16 kHz mono, -1 … 1) in lang ("de", or "auto" to let
// the library detect it): loads the model of dictation_model_path() when
// none is loaded yet, then waits for any recognition that is running.
// The answer is the recognised text, empty when there is none. When the
// blocking pool stops, a recognition ends early with kRecognitionAborted.
Result<std::string, std::string> transcribe(const std::vector<float>& samples, const std::string& lang);

// Takes the OpenMP spin count this library chose at start-up out of the
// environment again, so that the programs we start do not inherit it.
// Call at the start of main, before any thread or child starts: the
// library has read it by then.
void drop_wait_policy_from_environment();

// The recognition threads: the processors this process may use, at most 4;
// 4 when that is unknown.
int recognition_threads();
int recognition_threads_for(int processors);  // 0 or less: unknown

}  // namespace qdx::desktop::dictation
