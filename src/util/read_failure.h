// ReadFailure: the first failed read since the last take, for reads that answer none (an
// optional) rather than an error: a damaged record, a payload that does not decode, a block
// that could not be fetched. The caller of such a read tells "absent" from "failed" by
// taking the failure after its work; any answer built meanwhile is not to be trusted.
// Readers on many threads note into one slot.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qd {

class ReadFailure {
 public:
  // Keeps `what` unless a failure is already waiting.
  void note(std::string what) const {
    std::lock_guard lock(mu_);
    if (!what_) what_ = std::move(what);
  }
  bool waiting() const {
    std::lock_guard lock(mu_);
    return what_.has_value();
  }
  std::optional<std::string> take() const {
    std::lock_guard lock(mu_);
    return std::exchange(what_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> what_;
};

}  // namespace qd
