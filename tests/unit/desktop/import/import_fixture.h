// A fixture home in a temporary folder, HOME and XDG_CONFIG_HOME pointed
// at it, and calls through the import commands' own table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "desktop/import/commands.h"

namespace qdx::test {

namespace fs = std::filesystem;

class ImportHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
    std::string t = (fs::temp_directory_path() / "qdx-import-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    root_ = fs::canonical(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes a file below the home folder (parents made as needed).
  fs::path put(const fs::path& rel, std::string_view content) {
    fs::path p = rel.is_absolute() ? rel : home_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A file of exactly size bytes, holes for the rest after its head.
  fs::path put_sized(const fs::path& rel, std::uint64_t size, std::string_view head = "x") {
    fs::path p = put(rel, head.substr(0, std::min<std::uint64_t>(head.size(), size)));
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    return p;
  }

  struct Reply {
    std::string kind;  // "ok", "raw", "err"
    std::string text;  // JSON text, raw bytes or the failure text
  };
  static Reply call(const std::string& name, shell::Json args = shell::Json::object()) {
    static const CommandTable table = [] {
      CommandTable t;
      for (const CommandRow& r : desktop::import::command_rows()) t.add(r);
      return t;
    }();
    shell::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    Reply out{"none", ""};
    inv.respond = [&](shell::Answer a) {
      if (a.kind == shell::Answer::Kind::Raw) out = {"raw", std::string(a.raw.begin(), a.raw.end())};
      else if (a.kind == shell::Answer::Kind::Err) out = {"err", a.value.is_string() ? a.value.get<std::string>() : a.json_text()};
      else out = {"ok", a.json_text()};
    };
    EXPECT_TRUE(table.dispatch(inv)) << name;
    return out;
  }
  static shell::Json ok_json(const Reply& r) {
    EXPECT_EQ(r.kind, "ok") << r.text;
    return r.kind == "ok" ? shell::Json::parse(r.text) : shell::Json();
  }

  fs::path root_, home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace qdx::test
