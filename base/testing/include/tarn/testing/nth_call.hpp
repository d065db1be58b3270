// The counter behind test doubles that fail on purpose: it counts the calls
// a double passes on and says which of them is to fail instead, so a test
// can run an operation once to count its calls and then again with each
// one failing in turn. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::testing {

class NthCall {
 public:
  // Call `n` (from 1, counted from now on; 0: none) is to fail, and with
  // `sticky` every call after it too, as a disk that stays broken.
  void arm(int n, bool sticky = false);
  // Counts a call named `what`; whether it is to fail.
  bool next(std::string_view what);

  // The calls counted since the last arm(), and their names in order.
  int calls() const;
  std::vector<std::string> names() const;
  // Whether a call was picked to fail since the last arm().
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  int at_ = 0;
  bool sticky_ = false;
  bool fired_ = false;
  std::vector<std::string> names_;
};

}  // namespace tarn::testing
