// RefusingLog: the log of a database that must take no more writes (opened read-only, or
// left by a checkpoint that could not put its new log in place). Every write path logs
// before it changes anything, so refusing the record refuses the write.
#pragma once
#include <string>
#include <utility>

#include "core/log_sink.h"

namespace qd {

class RefusingLog final : public LogSink {
 public:
  // `read_only`: the database takes no writes at all, its checkpoint included.
  explicit RefusingLog(std::string why, bool read_only = true) : why_(std::move(why)), read_only_(read_only) {}
  Status append(std::span<const WalEntry>, bool, const LogFailureTexts&) override {
    return fail(read_only_ ? Error::read_only(why_) : Error::io(why_));
  }
  void flush(const LogFailureTexts&) override {}
  void force(const LogFailureTexts&) override {}
  std::function<void()> deferred_force(const LogFailureTexts&) override { return {}; }
  void set_sync_mode(uint8_t) override {}
  bool binary() const override { return true; }
  uint64_t size() const override { return 0; }
  bool writable() const override { return !read_only_; }

 private:
  std::string why_;
  bool read_only_;
};

}  // namespace qd
