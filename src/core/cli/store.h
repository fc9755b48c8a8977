// Where an App's clauses live: blocks of many clauses each, so that
// declaring the ~60 commands and their flags costs a few allocations, not
// one per clause. Flags and arguments dropped by a declaration made again
// (every script line declares the commands again) are reused, so the store
// does not grow with the lines.
//
// Private to core/cli. Thread safety: not synchronised.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/cli/command.h"
#include "core/cli/flag.h"

namespace core::cli::detail {

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A fresh clause, valid until handed back or the store is destroyed.
  FlagClause* NewFlag(Literal name, Literal help) { return flags_.Make(name, help); }
  ArgClause* NewArg(Literal name, Literal help) { return args_.Make(name, help); }
  CommandClause* NewCommand(Literal name, Literal help) { return commands_.Make(name, help, this); }

  // Takes back every clause of `list` for reuse.
  void Free(ClauseList<FlagClause>& list) { flags_.Free(list); }
  void Free(ClauseList<ArgClause>& list) { args_.Free(list); }

 private:
  template <class T, std::size_t N>
  class Blocks {
   public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
      for (std::size_t b = 0; b < blocks_.size(); b++) {
        std::size_t made = b + 1 == blocks_.size() ? used_ : N;
        for (std::size_t i = 0; i < made; i++) Slot(b, i)->~T();
      }
    }

    template <class... A>
    T* Make(A&&... args) {
      if (free_ != nullptr) {
        T* t = free_;
        free_ = t->next_;
        t->~T();
        return ::new (t) T(std::forward<A>(args)...);
      }
      if (used_ == N) {
        blocks_.emplace_back(new Block);  // default-initialised: no zeroing
        used_ = 0;
      }
      return ::new (Slot(blocks_.size() - 1, used_++)) T(std::forward<A>(args)...);
    }

    void Free(ClauseList<T>& list) {
      if (T* last = list.Back()) {
        last->next_ = free_;
        free_ = list.Front();
      }
      list.Reset();
    }

   private:
    struct Block {
      alignas(T) std::byte bytes[N * sizeof(T)];
    };
    T* Slot(std::size_t b, std::size_t i) {
      return std::launder(reinterpret_cast<T*>(blocks_[b]->bytes + i * sizeof(T)));
    }

    std::vector<std::unique_ptr<Block>> blocks_;
    std::size_t used_ = N;  // slots made in the last block
    T* free_ = nullptr;     // handed back, chained through next_
  };

  Blocks<FlagClause, 64> flags_;
  Blocks<ArgClause, 32> args_;
  Blocks<CommandClause, 32> commands_;
};

}  // namespace core::cli::detail
