// A list that is nearly always of one entry, kept at the size of that entry and one pointer.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::memory {

// Entries in the order in which they were appended. The first one sits in the list itself; the
// others in a vector allocated when a second one joins, so that a list of one entry, the common
// case, costs no allocation: sizeof(T) and one pointer in all. Entries are never removed. T is
// default-constructible and movable. Neither copied nor moved. Not synchronised.
template <class T>
class InlineFirstList {
 public:
  InlineFirstList() = default;
  ~InlineFirstList() {
    if (rest != oneEntry()) delete rest;
  }
  InlineFirstList(const InlineFirstList&) = delete;
  InlineFirstList& operator=(const InlineFirstList&) = delete;

  std::size_t size() const { return rest ? 1 + rest->size() : 0; }
  bool empty() const { return rest == nullptr; }
  // i below size().
  const T& operator[](std::size_t i) const { return i == 0 ? first : (*rest)[i - 1]; }

  // Throws what T's copy or the vector's growth throws; the list is then unchanged.
  void push_back(T t) {
    if (!rest) {
      first = std::move(t);
      rest = oneEntry();
    } else if (rest == oneEntry()) {
      auto* more = new std::vector<T>;
      try {
        more->push_back(std::move(t));
      } catch (...) {
        delete more;
        throw;
      }
      rest = more;
    } else {
      rest->push_back(std::move(t));
    }
  }

 private:
  // What `rest` points to while `first` is the only entry: an empty vector that no list owns
  // and none changes. Null: no entry at all.
  static std::vector<T>* oneEntry() { return &none; }
  inline static std::vector<T> none;

  T first{};
  std::vector<T>* rest = nullptr;
};

}  // namespace platform::memory
