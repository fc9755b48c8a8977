// The declarations of a set (flags, arguments, commands) in declaration
// order: a list threaded through the clauses themselves, which live in the
// App's clause store (store.h), so that declaring allocates nothing per
// clause.
//
// Thread safety: not synchronised; declare and parse on one thread.
#pragma once

#include <cstddef>
#include <iterator>

namespace core::cli {

namespace detail {
class Store;
}  // namespace detail

// REQUIRES: T has a `T* next_` member that ClauseList may use.
template <class T>
class ClauseList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    Iterator() = default;
    explicit Iterator(T* at) : at_(at) {}
    T& operator*() const { return *at_; }
    T* operator->() const { return at_; }
    Iterator& operator++() {
      at_ = at_->next_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      at_ = at_->next_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    T* at_ = nullptr;
  };

  Iterator begin() const { return Iterator(head_); }
  Iterator end() const { return Iterator(); }
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  // Appends `clause`, which belongs to no list.
  void PushBack(T* clause) {
    clause->next_ = nullptr;
    if (tail_ == nullptr) {
      head_ = clause;
    } else {
      tail_->next_ = clause;
    }
    tail_ = clause;
    size_++;
  }
  T* Front() const { return head_; }
  T* Back() const { return tail_; }
  // Forgets every clause; the caller hands them back to the store.
  void Reset() {
    head_ = tail_ = nullptr;
    size_ = 0;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace core::cli
