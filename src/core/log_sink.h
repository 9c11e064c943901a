// LogSink: where the write paths put their records before they change memory. The
// write-ahead log of a directory database implements it (storage/); an in-memory database
// has none.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "format/wal_entry.h"
#include "util/result.h"

namespace qd {

// The refusal of every write to a database opened read-only.
inline constexpr const char* kReadOnlyRefusal = "quendal: this database was opened read-only; writes are refused";

// The texts a write path stops with when the log fails it: a failed write of its frames, a
// failed force to disk. The operating system's error follows after ": ".
struct LogFailureTexts {
  const char* write;
  const char* force;
};
// Single records and the scopes that gather them (bulk scopes, put_many, link_many, COMMIT).
inline constexpr LogFailureTexts kRecordLogTexts{"quendal: WAL write failed \xE2\x80\x94 disk error",
                                                 "quendal: WAL fsync failed \xE2\x80\x94 disk error"};
// The rows of an INSERT.
inline constexpr LogFailureTexts kInsertLogTexts{"quendal: WAL batch append failed", "quendal: WAL fsync failed"};
// The rewritten nodes of an UPDATE that logs their new texts.
inline constexpr LogFailureTexts kRewriteLogTexts{"quendal: WAL batch write failed", "quendal: WAL fsync failed"};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Appends the records as frames, in order, and hands them to the operating system before
  // returning; with `hold`, frames may wait in the sink's buffer for the next flush (bulk
  // scopes write in large blocks), and inside a write unit they wait for its end. A record
  // that the log's reader would refuse (a frame over its size limit) is an error and nothing
  // of the batch is written. A failed write throws Fatal with `texts.write` and leaves no
  // part of a frame in the log (or the sink refuses every later call).
  virtual Status append(std::span<const WalEntry> records, bool hold, const LogFailureTexts& texts) = 0;
  // Hands held frames to the operating system, those of an open write unit only once it is
  // sealed; throws Fatal with `texts.write` (the unit's road's) on failure.
  virtual void flush(const LogFailureTexts& texts) = 0;
  // Flushes, then forces every frame appended so far to the disk, as the sync mode asks;
  // throws Fatal with the text of the failing step. Concurrent forces share one disk flush.
  // Inside a write unit not yet sealed the force waits for the unit's frames: seal_unit
  // says it is due.
  virtual void force(const LogFailureTexts& texts) = 0;
  // force() as a call that may run later, on any thread, without the interpreter lock: it
  // covers the frames appended before it was made.
  virtual std::function<void()> deferred_force(const LogFailureTexts& texts) = 0;
  // 0 full, 1 barrier, 2 os (no disk flush: the operating system holds the frames).
  virtual void set_sync_mode(uint8_t mode) = 0;
  // The frame format: true binary, false JSON.
  virtual bool binary() const = 0;
  // Bytes in the log file.
  virtual uint64_t size() const = 0;
  // False for the log of a read-only database: its checkpoint is refused too.
  virtual bool writable() const { return true; }
  // A write unit (core/write_unit.h) begins: a frame whose write fails from now on is the
  // unit's to take back, and no reason to refuse the writes after it.
  virtual void begin_unit() {}
  // The unit ends. With `take_back`, every frame appended since begin_unit goes, held or
  // written, so that no reopen applies a write that raised; a log that cannot cut them off
  // refuses every later write, saying why.
  virtual void end_unit(bool take_back) { (void)take_back; }
  // The unit is to be kept: its closing frames are appended (held), and from now on its
  // frames go out with the next flush, in one write. True when a force was asked inside it:
  // the caller forces once they are written.
  virtual bool seal_unit() { return false; }
};

}  // namespace qd
