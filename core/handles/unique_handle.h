#pragma once

#include <utility>

namespace Tarnel::Utils {

// Sole owner of one handle of the platform (a descriptor, a directory stream):
// released by `Traits::Release` when the owner goes, on every path out, an
// exception included. Header-only, so that each platform's code and the host
// tools use the one type with traits of their own:
//   struct Traits {
//     using Handle = ...;
//     static constexpr Handle kNone = ...;  // the value that owns nothing
//     static void Release(Handle handle);   // never called with kNone
//   };
template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle owned) : handle(owned) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle Get() const { return handle; }
  bool IsValid() const { return handle != Traits::kNone; }
  // Gives the handle up without releasing it; afterwards this owns nothing.
  Handle Release() { return std::exchange(handle, Traits::kNone); }
  // Releases the handle held, if any, and takes `owned` instead.
  void Reset(Handle owned = Traits::kNone) {
    const Handle old = std::exchange(handle, owned);
    if (old != Traits::kNone) {
      Traits::Release(old);
    }
  }

 private:
  Handle handle = Traits::kNone;
};

}  // namespace Tarnel::Utils
