// Managed state: one value per type, owned for the life of the process.
#pragma once

#include <any>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/app/panic.h"

namespace lumora::platform {

class ManagedState {
 public:
  // Putting a second value of the same type in is a programming error.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) panic("state for type '" + std::string(typeid(T).name()) + "' is already managed");
    return *std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // A missing state is a programming error.
  template <class T>
  T& get() const {
    if (T* v = try_get<T>()) return *v;
    panic("state not managed for type '" + std::string(typeid(T).name()) + "'");
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace lumora::platform
