// client_name_budget.cc -- the names a minute that every report about clients draws from.
#include "foundation/client_name_budget.h"

bool ClientNameBudget::Take(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (startedAt_ == INT64_MIN || now - startedAt_ >= interval_) {
    startedAt_ = now;
    used_ = 0;
  }
  if (used_ >= names_) return false;
  ++used_;
  return true;
}

ClientNameBudget& ClientNameBudget::Shared() {
  static ClientNameBudget budget;
  return budget;
}
