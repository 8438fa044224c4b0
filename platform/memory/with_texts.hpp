// An object and its texts in one allocation.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace platform::memory {

// A base for an object that keeps a few short texts right behind itself, in the one allocation
// Make gives it, instead of an allocation for each: for what is kept a while by the thousand,
// such as the access record owed for a connection taken over. T derives from WithTexts<T>, is
// made by Make only (a T of its own is too small for the texts), and reads the texts back from
// Texts(); the sizes of the pieces are its own to keep. Deleting a T, through a base whose
// destructor is virtual too, frees the allocation whole.
template <typename T>
class WithTexts {
 public:
  // A T made from args with the pieces copied behind it, one after the other.
  template <typename... Args>
  static std::unique_ptr<T> Make(std::initializer_list<std::string_view> pieces, Args&&... args) {
    std::size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    void* mem = ::operator new(sizeof(T) + size);
    T* made = nullptr;
    try {
      made = new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    char* at = static_cast<WithTexts*>(made)->Texts();
    for (std::string_view p : pieces) {
      if (!p.empty()) std::memcpy(at, p.data(), p.size());
      at += p.size();
    }
    return std::unique_ptr<T>(made);
  }

  // The allocation is larger than a T, so the sized form, which would be told sizeof(T), is
  // never used.
  static void operator delete(void* p) { ::operator delete(p); }

 protected:
  WithTexts() = default;
  char* Texts() { return reinterpret_cast<char*>(static_cast<T*>(this) + 1); }
  const char* Texts() const { return reinterpret_cast<const char*>(static_cast<const T*>(this) + 1); }
};

}  // namespace platform::memory
