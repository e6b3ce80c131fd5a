// NeverDestroyed<T>: a process-lifetime object built in static storage and never destroyed.
//
//   std::map<std::string, int>& Held() {
//     static platform::NeverDestroyed<std::map<std::string, int>> held;
//     return *held;
//   }
//
// exit() destroys statics while other threads may still run: an object they use (a factory, a
// cache, a setting, a table) must then stay intact, so its destructor never runs. A library that
// holds such an object is kept loaded from then on (KeepCodeLoaded): unloading it would lose
// what the object holds at every load, and leave the object's memory unreachable.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "Module.h"

namespace platform {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    KeepCodeLoaded();
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
