// Managed state: what features keep for the program's life, one value per
// type, reached from the application handle.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace qdx::shell {

// Managed state: one value per type, registered before the first call.
class StateMap {
 public:
  template <class T, class... Args>
  void manage(Args&&... args) {
    std::lock_guard lock(mu_);
    values_.try_emplace(std::type_index(typeid(T)),
                        std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Null when the state was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qdx::shell
