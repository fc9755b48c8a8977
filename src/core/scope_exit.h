// ScopeExit: runs a function when the scope that holds it ends, however it
// ends (the end of the block, a return, an exception passing through).
//
//   core::ScopeExit close_file([&] { file.Close(); });
//   auto release = core::ScopeExit(hold->unlock);
//
// The function runs from a destructor, which is noexcept: an exception
// escaping it ends the program (std::terminate), as it would from any
// destructor. A clean-up whose failure does not matter catches it itself,
// in the function, and says why:
//
//   core::ScopeExit close_quietly([&] {
//     try { w.Close(); } catch (const core::Error&) { /* why it may fail */ }
//   });
//
// Thread safety: none; one ScopeExit belongs to the scope that made it.
#pragma once

#include <type_traits>
#include <utility>

namespace core {

template <class F>
class ScopeExit {
 public:
  // Takes (a copy of) the function to run at the end of the scope.
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The function will not run: the work it would undo is kept.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace core
