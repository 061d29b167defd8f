// A fresh folder in the system's temporary folder, removed with everything
// in it when its owner goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qdx::test {

struct TempDir {
  // tag starts the folder's name, so that a leftover names its test.
  explicit TempDir(const std::string& tag = "qdx") : path(make(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path path;

 private:
  static std::filesystem::path make(const std::string& tag) {
    std::string t = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("no temporary folder for " + tag);
    return t;
  }
};

}  // namespace qdx::test
