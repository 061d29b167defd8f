// A temporary home for desktop tests: HOME and the XDG folders point into
// it, the desktop's own variables are cleared, and all is put back after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "commands/dispatch.h"

namespace qdx::test {

// Base fixture that gives each test its own root_ and sends environment changes through set and
// unset, which note the earlier value in saved_ before changing it. TearDown writes those values
// back. A variable changed by a plain setenv is not noted, so it outlives the test unless its name
// was saved before.
class DesktopEnv : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel out of each
    // other's folder.
    root_ = std::filesystem::temp_directory_path() /
            ("qdx-desk-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(root_);
    for (const char* d : {"home", "data", "config", "sys/applications", "bin"})
      std::filesystem::create_directories(root_ / d);
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_CONFIG_DIRS", root_ / "sysconfig");
    set("XDG_DATA_DIRS", root_ / "sys");
    set("PATH", (root_ / "bin").string() + ":" + saved("PATH").value_or("/usr/bin:/bin"));
    // The desktop session the tests happen to run under must not show through in their results.
    for (const char* v : {"APPIMAGE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
      unset(v);
  }
  void TearDown() override {
    // An empty optional stands for a variable that did not exist, so it is removed again rather
    // than set to an empty text.
    for (auto& [k, v] : saved_)
      v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    std::filesystem::remove_all(root_);
  }

  std::optional<std::string> saved(const std::string& k) {
    // The environment is read on the first request for a name only. Were it read again, a second
    // set of HOME would make TearDown restore the test's own path.
    if (!saved_.count(k)) {
      const char* v = std::getenv(k.c_str());
      saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    return saved_[k];
  }
  void set(const std::string& k, const std::filesystem::path& v) {
    saved(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    saved(k);
    ::unsetenv(k.c_str());
  }

  // A script in the test's bin folder, found first on PATH.
  std::filesystem::path tool(const std::string& name, const std::string& body) {
    auto p = root_ / "bin" / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode changes and it can be run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    // A missing file reads as an empty string, the same as an empty one.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // "ok <json>" or "err <text>" of one call through a table of rows.
  template <class Rows>
  static std::string call(Rows rows, const std::string& name, qdx::shell::Json args = qdx::shell::Json::object(),
                          std::shared_ptr<qdx::shell::App> app = nullptr) {
    qdx::CommandTable table;
    for (const auto& r : rows) table.add(r);
    // This stays if nothing answers. The handler below writes into this local, so a row called
    // here has to answer before dispatch returns.
    std::string out = "unanswered";
    qdx::shell::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.app = std::move(app);
    inv.respond = [&](qdx::shell::Answer a) {
      out = a.kind == qdx::shell::Answer::Kind::Ok ? "ok " + a.json_text()
                                                    : "err " + (a.value.is_string() ? a.value.get<std::string>()
                                                                                     : a.json_text());
    };
    table.dispatch(inv);
    return out;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qdx::test
