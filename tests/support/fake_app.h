// A qdx::shell::App without windows for tests and benchmarks: GUI jobs run at
// once, events are recorded, and windows can be put in by label.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/api.h"

namespace qdx::test {

// A window that does nothing but carry its label.
class FakeWindow : public qdx::shell::Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void set_focus() override {}
  void set_theme(std::optional<qdx::shell::Theme>) override {}
  void navigate(std::string) override {}
  void set_spellcheck(bool, std::vector<std::string>) override {}
  void allow_audio_capture() override {}
  std::optional<std::string> set_title(std::string) override { return std::nullopt; }

 private:
  std::string label_;
};

class FakeApp : public qdx::shell::App {
 public:
  struct Event {
    std::string target;  // empty: to all windows
    std::string name;
    qdx::shell::Json payload;
  };

  std::shared_ptr<qdx::shell::Window> window(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<qdx::shell::Window>> windows() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<qdx::shell::Window>> out;
    for (auto& [l, w] : windows_) out.push_back(w);
    return out;
  }
  void emit(std::string_view event, const qdx::shell::Json& payload) override {
    if (on_emit) on_emit(event, payload);
    std::lock_guard lock(mu_);
    events_.push_back({"", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const qdx::shell::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  bool run_on_gui(std::function<void()> fn) override {
    fn();
    return true;
  }
  void exit(int) override {}
  qdx::shell::StateMap& state() override { return state_; }

  // Called on every emit to all windows, on the emitting thread, before the
  // event is recorded (a benchmark stamps the arrival time here). Set it
  // before the first event can come.
  std::function<void(std::string_view event, const qdx::shell::Json& payload)> on_emit;

  void put_window(std::string label, std::shared_ptr<qdx::shell::Window> w) {
    std::lock_guard lock(mu_);
    windows_[std::move(label)] = std::move(w);
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<qdx::shell::Window>> windows_;
  std::vector<Event> events_;
  qdx::shell::StateMap state_;
};

}  // namespace qdx::test
