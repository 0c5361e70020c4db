// ScopeExit -- runs a function when a scope ends, also by an exception.
#pragma once

#include <utility>

// Runs `fn` once when the guard is destroyed. `fn` must not throw.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};
