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
  explicit RefusingLog(std::string why) : why_(std::move(why)) {}
  Status append(std::span<const WalEntry>, bool, const LogFailureTexts&) override { return fail(Error::io(why_)); }
  void flush(const LogFailureTexts&) override {}
  void force(const LogFailureTexts&) override {}
  std::function<void()> deferred_force(const LogFailureTexts&) override { return {}; }
  void set_sync_mode(uint8_t) override {}
  bool binary() const override { return true; }
  uint64_t size() const override { return 0; }
  bool writable() const override { return false; }

 private:
  std::string why_;
};

}  // namespace qd
