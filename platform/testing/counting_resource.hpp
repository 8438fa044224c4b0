#pragma once

#include <cstddef>
#include <memory_resource>

namespace platform::testing {

// A memory resource that counts the bytes it has handed out and not yet taken back.
class CountingResource final : public std::pmr::memory_resource {
 public:
  std::size_t live = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    live += n;
    return std::pmr::new_delete_resource()->allocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    live -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace platform::testing
