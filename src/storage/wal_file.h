// The log file wal.log, its header and frames as format/wal_frame.h lays them out.
//
// WalWriter appends frames (the LogSink of a directory database); WalReader reads them
// back in large sequential blocks for replay. A run of zero bytes to the end of the file
// ends the log like the end of the file does (the writer fills ahead with zeros).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_sink.h"
#include "format/wal_frame.h"
#include "util/file_system.h"
#include "util/posix_file.h"
#include "util/result.h"

namespace qd {

// Whether the file starts with "QDWB"; false for "QDWJ", anything else or under 4 bytes.
Result<bool> detect_wal_format(const std::string& path);

class WalWriter final : public LogSink {
 public:
  // Opens `path` for appending. A log of 8 bytes or more keeps its own format (its header,
  // or JSON frames when it has none); a missing or shorter log is started afresh (cut to
  // zero, so stray bytes of a torn header are never read) with the header of `binary`; a
  // missing one is staged beside under `path`.tmp and renamed into place whole.
  // Every write, force and cut of the file goes through `fs`, which must outlive the writer
  // and every deferred force it hands out.
  // A new log gets `tie` in its header (kWalUntied: tied to no checkpoint). A link at `path`
  // is refused, not written through. With `cut_to`, a longer log is cut back to that length
  // (where a replay's last good frame ends) once it is open and read: the cut is the last
  // step that can fail. `before_change`, when given, runs once the log is open and read,
  // before it is cut or started; its error fails the open with the log unchanged.
  static Result<std::unique_ptr<WalWriter>> open(const std::string& path, bool binary, uint32_t tie = kWalUntied,
                                                 FileSystem& fs = posix_file_system(),
                                                 std::optional<uint64_t> cut_to = std::nullopt,
                                                 const std::function<Status()>& before_change = {});
  // A new log created afresh at `staged` (what lies there goes first; a link is never
  // written through), its header with `tie` forced to disk, for a caller that renames it to
  // `path` later: the writer keeps the descriptor of the file it made, so what stands at
  // `path` by then never receives its frames. `path` names the log in refusals.
  static Result<std::unique_ptr<WalWriter>> start(const std::string& staged, std::string path, bool binary,
                                                  uint32_t tie, FileSystem& fs);
  ~WalWriter() override;

  Status append(std::span<const WalEntry> records, bool hold, const LogFailureTexts& texts) override;
  void flush(const LogFailureTexts& texts) override;
  void force(const LogFailureTexts& texts) override;
  std::function<void()> deferred_force(const LogFailureTexts& texts) override;
  void set_sync_mode(uint8_t mode) override;
  bool binary() const override { return binary_; }
  uint64_t size() const override { return end_ + held_.size(); }
  void begin_unit() override;
  bool seal_unit() override;
  void end_unit(bool take_back) override;

 private:
  // open() of a log that is not there.
  static Result<std::unique_ptr<WalWriter>> start_missing(const std::string& path, bool binary, uint32_t tie,
                                                          FileSystem& fs, const std::function<Status()>& before_change);
  // What the waiting threads share: the descriptor and how far the file is known to be on
  // disk. It outlives the writer while a deferred force still waits on it.
  struct Disk {
    std::mutex mu;
    std::condition_variable cv;
    FileSystem* fs = nullptr;
    int fd = -1;
    uint64_t written = 0;  // end of the frames handed to the operating system
    uint64_t durable = 0;  // end of the frames forced to disk
    bool forcing = false;
    bool no_flush = false;  // sync mode os
    std::string path;  // of the log, for the refusals after a failed force
    std::optional<std::string> failed;  // why every force fails since one failed
    ~Disk();
    // Throws Fatal with `text` and the OS error when the force fails.
    void force_to(uint64_t upto, const char* text);
    // Notes a failed flush of the file (the first one's error stays); `mu` held.
    void fail_with(const std::string& os_error);
  };

  WalWriter(FileSystem& fs, std::string path, int fd, bool binary, uint64_t end);
  // Writes `bytes` at the end of the file; on failure cuts the file back and throws Fatal
  // with `texts.write`, poisoning the writer when the cut fails or `poison` is set.
  void write_out(std::string_view bytes, const LogFailureTexts& texts, bool poison);
  void check_usable(const LogFailureTexts& texts) const;
  // Takes back the first `written` bytes of a failed write: zeros over them inside the
  // zero-filled part, else a cut back to the end of the frames. False when that fails.
  bool undo_write(size_t written);
  // Zero-fills the file ahead of `need` bytes of frames, and makes that length durable. A
  // failed zero write leaves the file growing frame by frame; a failed flush is a failed
  // force (Fatal with `texts.force`, every later write refused).
  void extend_for(uint64_t need, const LogFailureTexts& texts);

  std::shared_ptr<Disk> disk_;
  FileSystem* fs_;
  int fd_;
  bool binary_;
  uint64_t end_;        // end of the frames in the file
  // The file is kept longer than its frames, zero-filled ahead of them: overwriting blocks
  // in place lets a disk flush skip the file-system journal that growing the file needs.
  // Readers take a zero tail for the end of the log; closing cuts it off.
  uint64_t physical_;
  bool extend_ = true;  // off after an extension failed (the file then grows frame by frame)
  std::string held_;    // frames of a bulk scope not yet written
  std::string scratch_; // encoding buffer
  std::optional<std::string> poisoned_;  // why the log is unusable: the refusal of every write
  std::optional<uint64_t> unit_mark_;    // where the open write unit's frames begin
  // A unit's frames are held until seal_unit, then written in one write: a crash or a failed
  // write never leaves part of them in the file for a reopen to replay as the whole call. A
  // unit of more than one frame is logged between TxnBegin and TxnEnd, as a COMMIT is, so
  // that one too large to hold whole, written in blocks, replays none of it when cut short.
  size_t unit_frames_ = 0;
  bool unit_grouped_ = false;   // the unit's TxnBegin is logged (by the unit or by its COMMIT)
  bool unit_wraps_ = false;     // the TxnBegin is the writer's, whose TxnEnd seal_unit adds
  bool unit_sealed_ = false;    // seal_unit ran: the unit's frames may be written and forced
  const LogFailureTexts* unit_texts_ = nullptr;  // of the unit's last append: its frames' failure
  const LogFailureTexts* unit_force_ = nullptr;  // of a force asked inside the unit, made at its end
  // Puts the unit's TxnBegin before its frames, all still held.
  void group_unit();
  // How many held bytes a flush may write: all, but before seal_unit none of the unit's own.
  size_t writable_held() const;
  // Writes the first `upto` held bytes; on failure inside a unit they stay held.
  void write_held(size_t upto, const LogFailureTexts& texts);
  // The OS error of a failed step on the log, naming the file.
  std::string on_file(const std::string& os_error) const;
};

// Reads frames from a log file front to back.
class WalReader {
 public:
  // Opens the log; positions after the header, or at 0 for a legacy log. Without
  // `follow_link` a link at `path` is refused (ELOOP) before anything is read.
  static Result<WalReader> open(const std::string& path, bool follow_link = true);
  WalReader(WalReader&&) noexcept;
  WalReader& operator=(WalReader&&) = delete;
  ~WalReader();

  bool binary() const { return binary_; }
  // The header's tie (wal_frame.h); none for a legacy log or a file under 8 bytes.
  std::optional<uint32_t> tie() const { return tie_; }
  // The file's length when it was opened.
  uint64_t size() const { return size_; }
  // The file opened (the name may stand for another file by now).
  const FileIdentity& identity() const { return identity_; }
  enum class Next { Frame, End, Damaged, Failed };
  // The next frame's payload (valid until the next call). End: the file ends before a
  // whole frame header. Damaged: a length over the limit, a short payload or a CRC
  // mismatch. Failed: a read of the file failed (read_failure() says how): bytes that
  // were never read are no torn tail.
  Next next(std::string_view& payload);
  // The OS error of the first read of the file that failed, any call since the open; none
  // while every read succeeded.
  std::optional<Error> read_failure() const;
  // File offset where the last frame returned starts / where the next one starts.
  uint64_t frame_start() const { return frame_start_; }
  uint64_t position() const { return pos_; }

  // For a reader beside a live writer (a read-only open, which takes no lock): the writer
  // may be appending while the file is read, so bytes read once vouch for nothing later.
  // Every frame is checked each time it is read, and after find_middle_damage() the frames
  // end where its read-through found the last whole one: what the writer appends later, or
  // was appending then, is not this open's.
  void beside_writer() { live_ = true; }
  // Whether find_middle_damage() ended at a frame that fails its check however often it is
  // read, with none after it that passes: a torn last write, or one a writer is appending.
  bool torn_tail() const { return torn_tail_; }

  // A damaged frame with a frame after it that passes its checks: no crash tears a log
  // anywhere but at its end, so this is damage, and the writes after it would be lost.
  struct MiddleDamage {
    uint64_t at;            // where the damaged frame starts
    uint64_t intact_after;  // where the first intact frame after it starts
  };
  // Reads the frames from the current position to the end once, then goes back to it (the
  // frames read then are not checked again, unless beside_writer()). None when they all pass
  // their checks, when only the last ones fail (a torn write), when the damaged frame passes
  // its check read again (a writer was appending it; read again also once a whole frame was
  // seen after it, since the writer finished it before it began that one), or when a read
  // failed (read_failure()).
  std::optional<MiddleDamage> find_middle_damage();
  // Where the first frame after `from` starts that passes its checks, looking at every
  // offset to the end of the file (a damaged length field hides where the next frame is).
  // None also when a read failed (read_failure()).
  std::optional<uint64_t> intact_frame_after(uint64_t from);

 private:
  WalReader(int fd, bool binary, uint64_t pos, uint64_t size, FileIdentity identity);
  // Makes `n` bytes available at buf_[at_]; false at end of file (or a read error, noted).
  bool fill(size_t n);
  // Whether every byte from the current position to the end of the file is zero.
  bool zero_to_end();
  // The bytes from `from` to the length at open, read afresh (fewer where a read fails,
  // noted).
  std::string read_from(uint64_t from);

  int fd_;
  bool binary_;
  uint64_t pos_;          // file offset of buf_[at_]
  uint64_t size_;         // file length at open: the buffer never grows past what is there
  uint64_t frame_start_ = 0;
  std::string buf_;
  size_t at_ = 0;
  size_t len_ = 0;        // valid bytes in buf_
  bool read_error_ = false;  // the last fill() failed to read
  int read_errno_ = 0;       // of the first read that failed; 0 while none has
  uint64_t checked_end_ = 0;  // frames ending here or before passed find_middle_damage
  bool scanned_ = false;
  bool live_ = false;       // beside_writer()
  bool torn_tail_ = false;  // torn_tail()
  FileIdentity identity_;
  std::optional<uint32_t> tie_;
};

}  // namespace qd
