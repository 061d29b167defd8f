// The window-state store "fenster.json": the geometry of the last closed
// separate window of each kind, the separate windows that are open, and
// whether those are remembered. One copy in memory, loaded on first use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace qdx::app::windows {

struct Geometry {
  double width = 0;
  double height = 0;
  std::optional<double> x;
  std::optional<double> y;
  bool maximized = false;
  bool operator==(const Geometry&) const = default;
};

struct OpenWindow {
  std::string label;
  std::string kind;
  std::string query;
  std::string title;
  bool operator==(const OpenWindow&) const = default;
};

struct State {
  std::map<std::string, Geometry> lage;
  std::vector<OpenWindow> offen;
  bool merken = true;
};

// The reading rules: a record is an object or an array of its fields;
// unknown keys are skipped, a repeated or missing field makes the text
// unreadable ("duplicate field `x`", "missing field `x`").
Result<State, std::string> parse_state(std::string_view text);
Result<Geometry, std::string> parse_geometry(std::string_view text);
// One line, keys in record order, whole numbers with ".0", absent x/y null.
std::string write_state(const State& s);
std::string format_number(double v);

class WindowStateStore {
 public:
  // folder: where the files live; none when it cannot be named.
  explicit WindowStateStore(std::function<std::optional<std::filesystem::path>()> folder);

  class Locked {
   public:
    State& operator*() { return *state_; }
    State* operator->() { return state_; }

   private:
    friend class WindowStateStore;
    Locked(std::unique_lock<std::mutex> l, State* s) : lock_(std::move(l)), state_(s) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };
  // Loads the state on first use.
  Locked lock();

  // Finishes the writes asked for, then stops the writer. done callbacks
  // must not hold the store.
  ~WindowStateStore();

  // Asks for the state to be written; returns at once. One writer thread
  // writes snapshots through a temporary file and a rename, one after the
  // other: saves asked while a write runs share the next one, whose
  // snapshot is taken after they were asked, so the last change always
  // lands last. done runs on the writer thread once a write that holds
  // every change made before this call has ended, written or not.
  void save(std::function<void()> done = nullptr);
  // Waits until every save asked so far is written; false after limit.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Writes done so far (each may have served several saves).
  std::uint64_t writes() const;

  std::vector<OpenWindow> snapshot();
  std::optional<Geometry> saved_geometry(std::string_view kind);
  void record_open_window(const std::string& label, const std::string& kind, const std::string& query,
                          const std::string& title);
  void set_open_window_title(const std::string& label, const std::string& title);

  std::optional<std::filesystem::path> path(std::string_view file) const;

 private:
  void load();
  void write_loop();
  void serve(std::unique_lock<std::mutex>& l);
  void write_file();

  std::function<std::optional<std::filesystem::path>()> folder_;
  std::mutex mu_;
  std::optional<State> state_;

  // The writer: asks are numbered; written_ is the highest number a
  // finished write served.
  mutable std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::uint64_t asked_ = 0, written_ = 0, writes_ = 0;
  bool stop_ = false;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
  std::thread writer_;
};

}  // namespace qdx::app::windows
