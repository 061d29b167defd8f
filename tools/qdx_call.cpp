// qdx-call: runs command calls from standard input through the program's
// dispatcher without a GUI, one answer line per call. See docs/qdx-call.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/registrations.h"
#include "base/base64.h"
#include "base/json_text.h"
#include "base/worker_pool.h"
#include "desktop/dictation/transcribe.h"
#include "shell/api/answer.h"
#include "shell/api/app.h"
#include "shell/api/state.h"
#include "shell/desktop_services.h"

namespace {

using OJson = nlohmann::ordered_json;

std::string base64_encode(const qdx::shell::Bytes& in) {
  return qdx::base64_encode(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

std::optional<qdx::shell::Bytes> base64_decode(std::string_view in) {
  auto text = qdx::base64_decode(in, qdx::Base64Padding::Optional);
  if (!text) return std::nullopt;
  return qdx::shell::Bytes(text->begin(), text->end());
}

// Output lines come from the main thread and from runtime workers.
std::mutex out_mu;
void print_line(const OJson& j) {
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

OJson ordered(const qdx::shell::Json& v) {
  return OJson::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The main thread's job queue: qdx-call's stand-in for the GUI loop.
class Loop {
 public:
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  void call_started() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void call_answered() {
    std::lock_guard lock(mu_);
    --pending_;
    cv_.notify_all();
  }
  void input_ended() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void stop(int code) {
    std::lock_guard lock(mu_);
    exit_code_ = code;
    cv_.notify_all();
  }

  // Runs jobs until input has ended, every call is answered and no job is
  // left, or until exit was asked for.
  int run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        return exit_code_ || !jobs_.empty() || (eof_ && pending_ == 0);
      });
      if (exit_code_) break;
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    stopped_ = true;
    return exit_code_.value_or(0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t pending_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
  std::optional<int> exit_code_;
};

class HeadlessApp : public qdx::shell::App {
 public:
  explicit HeadlessApp(Loop& loop) : loop_(loop) {}
  std::shared_ptr<qdx::shell::Window> window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<qdx::shell::Window>> windows() override { return {}; }
  void emit(std::string_view event, const qdx::shell::Json& payload) override {
    OJson line;
    line["event"] = event;
    line["payload"] = ordered(payload);
    print_line(line);
  }
  void emit_to(std::string_view label, std::string_view event,
               const qdx::shell::Json& payload) override {
    OJson line;
    line["event"] = event;
    line["target"] = label;
    line["payload"] = ordered(payload);
    print_line(line);
  }
  bool run_on_gui(std::function<void()> fn) override { return loop_.post(std::move(fn)); }
  void exit(int code) override { loop_.stop(code); }
  qdx::shell::StateMap& state() override { return state_; }
  // The program's own services: the opener and the updater work without a
  // window, as they do in the program.
  qdx::shell::DesktopServices& desktop() override { return desktop_; }

 private:
  Loop& loop_;
  qdx::shell::StateMap state_;
  qdx::shell::NativeDesktop desktop_{*this};
};

OJson answer_line(const std::optional<std::string>& id) {
  OJson line = OJson::object();
  if (id) line["id"] = *id;
  return line;
}

void print_error(const std::optional<std::string>& id, std::string text) {
  OJson line = answer_line(id);
  line["err"] = std::move(text);
  print_line(line);
}

struct Request {
  std::optional<std::string> id;
  std::string name;
  std::variant<qdx::shell::Json, qdx::shell::Bytes> payload;
  qdx::shell::Headers headers;
  std::vector<qdx::RepeatedKey> repeated_keys;
};

std::string_view next_token(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find_first_of(" \t");
  std::string_view tok = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return tok;
}

std::string_view trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The whole file, in one buffer of its size (one more byte to see the
// end), so that a large body is never held twice while it is read.
std::variant<qdx::shell::Bytes, std::string> read_file(const std::string& path) {
  auto fail = [&path](int e) { return "qdx-call: cannot read " + path + ": " + std::strerror(e); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  qdx::shell::Bytes out(size + 1);
  std::size_t at = 0;
  for (;;) {
    if (at == out.size()) out.resize(out.size() + out.size() / 2 + 64 * 1024);
    ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(at);
  return out;
}

// "[#ID] NAME [JSON | @BASE64 | @<PATH [header=value ...]]"; the error is the text of
// the answer line for a malformed line.
std::variant<Request, std::string> parse_line(std::string_view line, std::optional<std::string>& id) {
  std::string_view rest = trim(line);
  Request req;
  std::string_view tok = next_token(rest);
  if (tok.size() > 1 && tok[0] == '#') {
    id = std::string(tok.substr(1));
    req.id = id;
    tok = next_token(rest);
  }
  if (tok.empty()) return std::string("qdx-call: no command name");
  req.name = std::string(tok);
  rest = trim(rest);
  if (rest.empty()) {
    req.payload = qdx::shell::Json::object();
  } else if (rest[0] == '@') {
    rest.remove_prefix(1);
    std::string_view body = next_token(rest);
    if (body.starts_with('<')) {
      auto bytes = read_file(std::string(body.substr(1)));
      if (auto* e = std::get_if<std::string>(&bytes)) return std::move(*e);
      req.payload = std::move(std::get<qdx::shell::Bytes>(bytes));
    } else {
      auto bytes = base64_decode(body);
      if (!bytes) return std::string("qdx-call: invalid base64 payload");
      req.payload = std::move(*bytes);
    }
    for (std::string_view h = next_token(rest); !h.empty(); h = next_token(rest)) {
      std::size_t eq = h.find('=');
      if (eq == std::string_view::npos || eq == 0)
        return "qdx-call: invalid header " + std::string(h);
      std::string name(h.substr(0, eq));
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      req.headers.emplace_back(std::move(name), std::string(h.substr(eq + 1)));
    }
  } else {
    qdx::ParsedJson j = qdx::parse_json_text(rest);
    if (j.value.is_discarded()) return std::string("qdx-call: invalid JSON payload");
    req.payload = std::move(j.value);
    req.repeated_keys = std::move(j.repeated);
  }
  return req;
}

void run_line(const std::string& text, Loop& loop, const std::shared_ptr<HeadlessApp>& app) {
  std::optional<std::string> id;
  auto parsed = parse_line(text, id);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    print_error(id, *e);
    return;
  }
  Request& req = std::get<Request>(parsed);

  loop.call_started();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  qdx::shell::Invocation inv;
  inv.name = req.name;
  inv.payload = std::move(req.payload);
  inv.headers = std::move(req.headers);
  inv.repeated_keys = std::move(req.repeated_keys);
  inv.app = app;
  inv.respond = [id = req.id, answered, &loop](qdx::shell::Answer a) {
    if (answered->exchange(true)) return;
    OJson line = answer_line(id);
    switch (a.kind) {
      case qdx::shell::Answer::Kind::Ok:
        line["ok"] = a.text ? OJson::parse(*a.text) : a.ordered ? *a.ordered : ordered(a.value);
        break;
      case qdx::shell::Answer::Kind::Err:
        line["err"] = a.ordered ? *a.ordered : ordered(a.value);
        break;
      case qdx::shell::Answer::Kind::Raw:
        line["bytes"] = base64_encode(a.raw);
        break;
    }
    print_line(line);
    loop.call_answered();
  };
  if (!qdx::dispatch_command(inv)) {
    inv.respond = nullptr;
    print_error(req.id, "Command " + req.name + " not found");
    loop.call_answered();
  }
}

}  // namespace

int main(int argc, char** argv) {
  qdx::desktop::dictation::drop_wait_policy_from_environment();
  if (argc > 1 && std::string_view(argv[1]) == "--commands") {
    for (const auto& name : qdx::command_table().names()) std::printf("%s\n", name.c_str());
    return 0;
  }
  Loop loop;
  auto app = std::make_shared<HeadlessApp>(loop);
  // The program's own states and modules, so that every command that needs
  // no window behaves as in the program; the modules only have to exist
  // (features reach the updater through them), nobody calls them here.
  qdx::config::AppContext ctx = qdx::build_program_context();
  std::vector<qdx::shell::ModuleHandler> modules;
  qdx::register_program_parts(
      app->state(), [&modules](std::string, qdx::shell::ModuleHandler h) { modules.push_back(std::move(h)); },
      ctx.config);

  // Lines are read off the main thread so that the main thread stays free
  // for sync commands and posted GUI jobs while input is pending.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (trim(line).empty()) continue;
      loop.post([line, &loop, app] { run_line(line, loop, app); });
    }
    loop.post([&loop] { loop.input_ended(); });
  });
  reader.detach();

  int code = loop.run();
  // Blocking work ends first, as at the program's end.
  qdx::shared_workers().stop();
  std::fflush(stdout);
  // Runtime workers stay parked in the detached pool; leave without
  // running static destructors under them.
  std::_Exit(code);
}
