// Native objects that pages hold as numeric ids (images, menus, menu
// entries, tray icons) until plugin:resources|close releases them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "shell/shell.h"

namespace qdx::shell {

class Resource {
 public:
  virtual ~Resource() = default;
  // "an image", "a menu", "a menu item", "a tray icon"
  virtual std::string_view resource_kind() const = 0;
};

class Resources {
 public:
  std::uint64_t add(std::shared_ptr<Resource> r) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_++;
    table_.emplace(id, std::move(r));
    return id;
  }
  // The id under which r is kept, or 0.
  std::uint64_t find(const Resource* r) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, v] : table_)
      if (v.get() == r) return id;
    return 0;
  }
  std::shared_ptr<Resource> get(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
  }
  // The object of one kind under args[key]; a clear text otherwise.
  template <class T>
  qdx::Result<std::shared_ptr<T>, std::string> get_as(const Json& args, std::string_view key,
                                                       std::string_view want) const {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned())
      return qdx::err(fmt::format("`{}` must be a resource id", key));
    const auto id = it->get<std::uint64_t>();
    auto r = get(id);
    if (!r) return qdx::err(fmt::format("resource id {} not found", id));
    auto t = std::dynamic_pointer_cast<T>(r);
    if (!t) return qdx::err(fmt::format("resource id {} is not {} (it is {})", id, want, r->resource_kind()));
    return t;
  }
  // The object goes when its last holder lets go (a menu keeps its entries).
  bool close(std::uint64_t id) {
    std::shared_ptr<Resource> gone;
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    gone = std::move(it->second);
    table_.erase(it);
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return table_.size();
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Resource>> table_;
};

struct Core;
// plugin:resources|close
bool resources_module(Core& core, ModuleCall& call);

}  // namespace qdx::shell
