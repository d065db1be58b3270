// A file system that fails on purpose: it passes every call to the file
// system it wraps, and the Nth call (counted over the file system, the
// files it opened and the listings it made) fails with a system error
// instead, as if the disk had run full (ENOSPC), broken (EIO) or refused
// (EACCES). The failing call does not reach the wrapped file system.
// Without `rename` it answers every rename NotImplemented (uncounted), as a
// file system whose folders lie on several devices may, so that the
// handler moves by copying and deleting.
#pragma once

#include "tarn/dav/fs.hpp"
#include "tarn/testing/nth_call.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

namespace tarn::dav::testing {

class FaultPlan : public tarn::testing::NthCall {
 public:
  // Fails call number `n` (from 1, counted from now on) with `err`, and
  // every call after it too when `sticky` (a disk that stays broken).
  void arm(int n, int err, bool sticky = false);
  // Counts calls from now on without failing any.
  void count_only() { arm(0, 0); }

  // The error for the next call, named `what`, if it is to fail.
  std::optional<FsError> next(std::string_view what);

 private:
  std::atomic<int> err_{0};
};

std::shared_ptr<FileSystem> faulty_fs(std::shared_ptr<FileSystem> inner,
                                      std::shared_ptr<FaultPlan> plan, bool rename = true);

}  // namespace tarn::dav::testing
