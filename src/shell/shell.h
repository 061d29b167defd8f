// Our web-view application shell on GTK 3 and WebKitGTK 4.1: builder, run
// loop, windows, embedded assets, the call bridge with its permission check,
// events and single instance. GTK and WebKit stay inside the .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "base/result.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/desktop.h"
#include "shell/api/state.h"

namespace qdx::shell {

enum class RunEvent { Ready, ExitRequested, Exit };

// One page shown in a window: from the start of its load to the start of
// the next load (a navigation or a reload) or the window's end. Modules tie
// what a page started to it, so that it ends with the page.
class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // fn runs once when the page ends, on the thread that ends it (the GUI
  // thread); at once on the calling thread, answering 0, when it has ended
  // already. The id takes fn back.
  std::uint64_t on_end(std::function<void()> fn);
  void forget(std::uint64_t id);
  bool ended() const;
  // The shell's: the page has gone.
  void end();

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> on_end_;
};

// One call of a module command ("plugin:NAME|COMMAND") that passed the check.
struct ModuleCall {
  std::string command;
  Json args;
  std::shared_ptr<Window> window;
  std::vector<config::CommandGrant> grants;
  std::shared_ptr<App> app;
  Responder respond;
  // The scope records the kept grants name, in grant order.
  std::vector<config::ScopeRecord> scopes;
  // The calling page; null when the caller is not a window's page.
  std::shared_ptr<Page> page;
};
// Answers false when the module has no such command.
using ModuleHandler = std::function<bool(ModuleCall&)>;

class WindowBuilder {
 public:
  // From a configured window entry.
  explicit WindowBuilder(const config::WindowConfig& cfg);
  // A window with one web view showing url, everything else at defaults.
  WindowBuilder(std::string label, std::string url);

  WindowBuilder& title(std::string t);
  WindowBuilder& inner_size(int w, int h);
  WindowBuilder& min_inner_size(int w, int h);
  WindowBuilder& visible(bool v);
  WindowBuilder& theme(std::optional<Theme> t);
  WindowBuilder& centered(bool c);
  // Called with the URL of every navigation; false cancels it.
  WindowBuilder& on_navigation(std::function<bool(const std::string&)> filter);

  qdx::Result<std::shared_ptr<Window>, std::string> build(App& app);

  config::WindowConfig cfg;
  std::optional<Theme> theme_;
  std::function<bool(const std::string&)> navigation;
};

class Application;

class Builder {
 public:
  Builder();
  ~Builder();
  // Second starts hand over argv and cwd to this callback (GUI thread).
  Builder& single_instance(std::function<void(std::vector<std::string>, std::string)> on_second_start);
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    state_->manage<T>(std::forward<Args>(args)...);
    return *this;
  }
  Builder& module(std::string name, ModuleHandler handler);
  // A list of states and modules: fn manages states in the builder's map and
  // adds modules, in its own order, as module() does.
  using AddModule = std::function<void(std::string name, ModuleHandler handler)>;
  Builder& parts(const std::function<void(StateMap&, const AddModule&)>& fn);
  Builder& on_window_event(std::function<void(App&, WindowEvent&)> handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(std::function<qdx::Result<qdx::Unit, std::string>(App&)> hook);

  // Takes the context; fails with the shell's description.
  qdx::Result<std::unique_ptr<Application>, std::string> build(config::AppContext ctx);

 private:
  friend class Application;
  std::shared_ptr<StateMap> state_;
  std::vector<std::pair<std::string, ModuleHandler>> modules_;
  std::function<void(std::vector<std::string>, std::string)> second_start_;
  bool single_instance_ = false;
  std::function<void(App&, WindowEvent&)> window_event_;
  InvokeHandler invoke_;
  std::function<qdx::Result<qdx::Unit, std::string>(App&)> setup_;
};

class Application {
 public:
  ~Application();
  std::shared_ptr<App> handle();
  // Runs the main loop; returns the exit code once the loop has ended.
  int run(std::function<void(App&, RunEvent)> on_run_event);

  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The embedded front end of this build.
std::unique_ptr<config::AssetProvider> embedded_asset_provider();
// The page lookup rule: path, path.html, path/index.html, then index.html.
std::optional<std::string> serve_page(const config::AssetProvider& assets, std::string path,
                                      std::string* served_path = nullptr);

}  // namespace qdx::shell
