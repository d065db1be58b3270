#include "tarn/testing/nth_call.hpp"

namespace tarn::testing {

void NthCall::arm(int n, bool sticky) {
  std::lock_guard g(mutex_);
  calls_ = 0;
  at_ = n;
  sticky_ = sticky;
  fired_ = false;
  names_.clear();
}

bool NthCall::next(std::string_view what) {
  std::lock_guard g(mutex_);
  names_.emplace_back(what);
  ++calls_;
  if (at_ == 0 || calls_ < at_ || (calls_ > at_ && !sticky_)) return false;
  fired_ = true;
  return true;
}

int NthCall::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}

std::vector<std::string> NthCall::names() const {
  std::lock_guard g(mutex_);
  return names_;
}

bool NthCall::fired() const {
  std::lock_guard g(mutex_);
  return fired_;
}

}  // namespace tarn::testing
