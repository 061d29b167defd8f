// One instance per user over the D-Bus session bus.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qdx::shell {

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // The first instance keeps the bus name and gets the second starts'
  // argument lists on the GUI thread. A second start hands its own over and
  // ends the process with 0. Without a session bus the program runs alone.
  static qdx::Result<std::unique_ptr<SingleInstance>, std::string> claim(const std::string& app_id,
                                                                          Callback on_second_start,
                                                                          std::chrono::milliseconds hand_over_limit);
  ~SingleInstance();

  // Gives the name up, so that a later start runs on its own instead of
  // handing over to a process that is ending.
  void release();

  struct State;
  explicit SingleInstance(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

// The D-Bus name and object path derived from the application identifier.
std::string single_instance_bus_name(const std::string& app_id);
std::string single_instance_object_path(const std::string& app_id);

}  // namespace qdx::shell
