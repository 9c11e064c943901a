#include "storage/wal_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "format/wal_record.h"
#include "storage/atomic_file.h"
#include "util/byte_order.h"
#include "util/crc.h"
#include "util/posix_file.h"

namespace qd {

namespace {

// Frames of a bulk scope are written once this many bytes are held.
constexpr size_t kHoldLimit = size_t(1) << 20;
constexpr size_t kReadBlock = size_t(4) << 20;
// The file is zero-filled ahead of the frames in steps of this size.
constexpr uint64_t kExtendStep = uint64_t(4) << 20;

// Writes zeros over [from, to) of the file; false when a write fails.
bool write_zeros(FileSystem& fs, int fd, uint64_t from, uint64_t to) {
  static const std::string zeros(size_t(1) << 16, '\0');
  while (from < to) {
    size_t n = size_t(std::min<uint64_t>(zeros.size(), to - from));
    Result<size_t> w = fs.write_at(fd, std::string_view(zeros.data(), n), from);
    if (!w || *w == 0) return false;
    from += *w;
  }
  return true;
}

std::string os_text(int code) { return Error::from_errno(code).message; }

[[noreturn]] void throw_fatal(const std::string& message) { throw Fatal{message}; }

// A fresh log's header at offset 0, forced: the file then reads as an empty log.
Status write_fresh_header(FileSystem& fs, int fd, bool binary, uint32_t tie) {
  QD_TRY(write_all_at(fs, fd, wal_header(binary, tie), 0));
  return fs.sync(fd);
}

}  // namespace

// The first N bytes of the file: how many there are (fewer in a short file), or the read's
// error.
template <size_t N>
Result<size_t> read_magic(int fd, char (&head)[N]) {
  size_t got = 0;
  while (got < N) {
    ssize_t n = ::pread(fd, head + got, N - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

Result<bool> detect_wal_format(const std::string& path) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, open_file(path, O_RDONLY));
  char head[4];
  auto n = read_magic(file.fd, head);
  ::close(file.fd);
  QD_TRY(n);
  return wal_magic(std::string_view(head, *n)) == WalMagic::Binary;
}

// ---------------- WalWriter ----------------

WalWriter::Disk::~Disk() {
  if (fd >= 0) (void)fs->close(fd);
}

void WalWriter::Disk::force_to(uint64_t upto, const char* text) {
  std::unique_lock lock(mu);
  while (true) {
    if (failed) throw_fatal(std::string(text) + ": " + *failed);
    if (durable >= upto || no_flush) return;
    if (forcing) {
      cv.wait(lock);
      continue;
    }
    // This thread flushes for everyone: every frame written so far is covered.
    forcing = true;
    uint64_t target = written;
    lock.unlock();
    Status forced = fs->sync(fd);
    lock.lock();
    forcing = false;
    // After a failed flush the kernel may have dropped the dirty pages: nothing written
    // since can be trusted to reach the disk, so every later force fails as well, until a
    // checkpoint writes memory into new files and a fresh log. A flush that failed on
    // another road meanwhile (the room extension) vouches for nothing either.
    if (!forced) {
      fail_with(forced.error().message);
    } else if (!failed && target > durable) {
      durable = target;
    }
    cv.notify_all();
  }
}

void WalWriter::Disk::fail_with(const std::string& os_error) {
  if (failed) return;
  failed = os_error + "; `" + path +
           "` refuses every write from now on, since frames the failed flush covered may be lost: reopen "
           "the database or call compact()";
}

WalWriter::WalWriter(FileSystem& fs, std::string path, int fd, bool binary, uint64_t end)
    : disk_(std::make_shared<Disk>()), fs_(&fs), fd_(fd), binary_(binary), end_(end), physical_(end) {
  disk_->fs = &fs;
  disk_->path = std::move(path);
  disk_->fd = fd;
  disk_->written = end;
  disk_->durable = end;
}

WalWriter::~WalWriter() {
  try {
    flush(kRecordLogTexts);
  } catch (const Fatal&) {
  }
  if (physical_ > end_ && fs_->truncate(fd_, end_)) physical_ = end_;
}

void WalWriter::extend_for(uint64_t need, const LogFailureTexts& texts) {
  if (!extend_ || need <= physical_) return;
  // A large write (a bulk scope's) grows the file itself: its one flush pays the journal
  // once, and zeros written ahead of it would only double the bytes.
  if (need - end_ >= kExtendStep / 4) return;
  uint64_t target = (need + kExtendStep - 1) / kExtendStep * kExtendStep;
  if (!write_zeros(*fs_, fd_, physical_, target)) {
    // No room ahead (a full disk, a file-size limit): grow frame by frame from now on.
    extend_ = false;
    if (Status cut = fs_->truncate(fd_, physical_); !cut) {
      poisoned_ = on_file(cut.error().message) +
                  " (zeros written ahead of the frames could not be cut off); writes are refused until "
                  "compact() or a reopen";
    }
    return;
  }
  physical_ = target;
  // This flush also covers frames written before it and not yet forced (other threads'
  // under group commit): its failure is a failed force of the log like any other.
  if (Status synced = fs_->sync(fd_); !synced) {
    std::lock_guard lock(disk_->mu);
    disk_->fail_with(synced.error().message);
    disk_->cv.notify_all();
    throw_fatal(std::string(texts.force) + ": " + *disk_->failed);
  }
}

Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& path, bool binary, uint32_t tie,
                                                   FileSystem& fs, std::optional<uint64_t> cut_to,
                                                   const std::function<Status()>& before_change) {
  // A link at the log's name would have the frames written into whatever it names.
  auto opened = fs.open(path, O_RDWR | O_NOFOLLOW);
  if (!opened && opened.error().os_code == ENOENT) return start_missing(path, binary, tie, fs, before_change);
  if (!opened) return fail(std::move(opened.error()));
  int fd = opened->fd;
  uint64_t size = opened->size;
  auto refuse = [&](Error error) -> Result<std::unique_ptr<WalWriter>> {
    (void)fs.close(fd);
    return fail(std::move(error));
  };
  char head[4];
  if (size >= kWalHeaderSize) {
    auto n = read_magic(fd, head);
    if (!n || *n != 4) return refuse(n ? Error::from_errno(EIO) : std::move(n.error()));
  }
  if (before_change) {
    if (Status ready = before_change(); !ready) return refuse(std::move(ready.error()));
  }
  // Also a log of 1 to 7 bytes (a torn header) goes: it starts afresh below.
  if (cut_to && size > *cut_to) {
    if (Status cut = fs.truncate(fd, *cut_to); !cut) return refuse(std::move(cut.error()));
    size = *cut_to;
  }
  if (size >= kWalHeaderSize) {
    bool is_binary = wal_magic(std::string_view(head, 4)) == WalMagic::Binary;
    return std::unique_ptr<WalWriter>(new WalWriter(fs, path, fd, is_binary, size));
  }
  // The stray bytes of a header an older build's crash tore: start afresh at offset 0.
  Status started = size == 0 ? Status() : fs.truncate(fd, 0);
  if (started) started = write_fresh_header(fs, fd, binary, tie);
  if (!started) return refuse(std::move(started.error()));
  return std::unique_ptr<WalWriter>(new WalWriter(fs, path, fd, binary, kWalHeaderSize));
}

Result<std::unique_ptr<WalWriter>> WalWriter::start_missing(const std::string& path, bool binary, uint32_t tie,
                                                            FileSystem& fs,
                                                            const std::function<Status()>& before_change) {
  // Staged with its header and renamed in whole, as a checkpoint starts its log: no crash
  // leaves a log shorter than its header, which beside a checkpoint is damage. The log is in
  // place before the caller's change, so that a crash between the two leaves a database
  // that opens. A refused open takes away what it made (the caller holds db.lock: no other
  // writer makes one meanwhile).
  const std::string staged = path + ".tmp";
  auto started = start(staged, path, binary, tie, fs);
  Status placed = started ? fs.rename(staged, path) : fail(std::move(started.error()));
  if (started && !placed) placed = fail(naming_file(staged, std::move(placed.error())));
  bool renamed = started && placed;
  if (placed) {
    size_t slash = path.rfind('/');
    placed = sync_directory(slash == std::string::npos ? std::string(".") : path.substr(0, slash), fs);
  }
  if (placed && before_change) placed = before_change();
  if (!placed) {
    started = fail(Error::io("dropped"));  // closes the log before it is removed
    (void)fs.remove(renamed ? path : staged);
    return fail(std::move(placed.error()));
  }
  return started;
}

Result<std::unique_ptr<WalWriter>> WalWriter::start(const std::string& staged, std::string path, bool binary,
                                                    uint32_t tie, FileSystem& fs) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, create_fresh_file(staged, fs));
  Status started = write_fresh_header(fs, file.fd, binary, tie);
  if (!started) {
    (void)fs.close(file.fd);
    return fail(naming_file(staged, std::move(started.error())));
  }
  return std::unique_ptr<WalWriter>(new WalWriter(fs, std::move(path), file.fd, binary, kWalHeaderSize));
}

std::string WalWriter::on_file(const std::string& os_error) const { return "`" + disk_->path + "`: " + os_error; }

void WalWriter::check_usable(const LogFailureTexts& texts) const {
  if (poisoned_) throw_fatal(std::string(texts.write) + ": " + *poisoned_);
  std::lock_guard lock(disk_->mu);
  if (disk_->failed) throw_fatal(std::string(texts.force) + ": " + *disk_->failed);
}

void WalWriter::write_out(std::string_view bytes, const LogFailureTexts& texts, bool poison) {
  extend_for(end_ + bytes.size(), texts);
  size_t done = 0;
  while (done < bytes.size()) {
    Result<size_t> n = fs_->write_at(fd_, bytes.substr(done), end_ + done);
    if (n && *n > 0) {
      done += *n;
      continue;
    }
    // No half frame may stay for later frames to hide behind: cut back to where this write
    // began. Frames held outside a write unit describe changes already made in memory, so
    // after losing them the log can no longer follow memory: refuse every later write (a
    // unit takes its changes back instead). Inside the zero-filled part, zeros go back over
    // the torn bytes. The cut comes first even when the writer is poisoned, so that the torn
    // bytes are not read as damage.
    std::string cause = on_file(n ? os_text(EIO) : std::move(n.error().message));
    bool undone = undo_write(done);
    if (!undone) {
      poisoned_ = cause + " (and the torn frame could not be cut off); writes are refused until compact() or a reopen";
    } else if (poison) {
      poisoned_ = cause + " (frames of writes already made were lost); writes are refused until compact() or a reopen";
    }
    throw_fatal(std::string(texts.write) + ": " + cause);
  }
  end_ += bytes.size();
  physical_ = std::max(physical_, end_);
  std::lock_guard lock(disk_->mu);
  disk_->written = end_;
}

bool WalWriter::undo_write(size_t written) {
  if (end_ + written <= physical_ && physical_ > end_) return write_zeros(*fs_, fd_, end_, end_ + written);
  if (!fs_->truncate(fd_, end_)) return false;
  physical_ = end_;
  return true;
}

namespace {

// Appends `e` as one frame; its payload's size in bytes.
size_t encode_frame(const WalEntry& e, bool binary, std::string& out) {
  size_t at = out.size();
  out.resize(at + 8);
  encode_wal_entry(e, binary, out);
  size_t n = out.size() - at - 8;
  if (n <= kWalMaxPayload) seal_wal_frame(out, at);
  return n;
}

std::string txn_frame(const WalEntry& e, bool binary) {
  std::string out;
  (void)encode_frame(e, binary, out);
  return out;
}

}  // namespace

void WalWriter::begin_unit() {
  unit_mark_ = size();
  unit_frames_ = 0;
  unit_grouped_ = unit_wraps_ = unit_sealed_ = false;
  unit_texts_ = unit_force_ = nullptr;
}

void WalWriter::group_unit() {
  // The unit's frames are all still held (a flush leaves a lone frame of it held), so the
  // TxnBegin goes in front of them where they begin.
  held_.insert(size_t(*unit_mark_ - end_), txn_frame(wal::TxnBegin{}, binary_));
  unit_grouped_ = unit_wraps_ = true;
}

bool WalWriter::seal_unit() {
  if (!unit_mark_) return false;
  if (unit_wraps_) held_ += txn_frame(wal::TxnEnd{}, binary_);
  unit_wraps_ = false;
  unit_sealed_ = true;
  return unit_force_ != nullptr;
}

Status WalWriter::append(std::span<const WalEntry> records, bool hold, const LogFailureTexts& texts) {
  check_usable(texts);
  // No frame: nothing to write, and the unit's count stays as it is.
  if (records.empty()) return {};
  if (unit_mark_ && !unit_grouped_) {
    if (unit_frames_ == 0 && std::holds_alternative<wal::TxnBegin>(records.front())) {
      unit_grouped_ = true;  // a COMMIT's own
    } else if (unit_frames_ + records.size() > 1) {
      group_unit();
    }
  }
  // A unit's frames are held until it ends, and written then in one write.
  hold = hold || unit_mark_.has_value();
  std::string local;
  std::string& out = hold ? held_ : local;
  size_t mark = out.size();
  for (const WalEntry& e : records) {
    size_t n = encode_frame(e, binary_, out);
    if (n > kWalMaxPayload) {
      out.resize(mark);
      return fail(Error::invalid_data("quendal: a log record of " + std::to_string(n) +
                                      " bytes is over the log's limit of 67108864 bytes; nothing was written"));
    }
  }
  if (unit_mark_) {
    unit_frames_ += records.size();
    unit_texts_ = &texts;
  }
  if (hold) {
    // Grouped, a large unit goes out in blocks: a replay drops a TxnBegin left without its TxnEnd.
    if (held_.size() >= kHoldLimit) write_held(unit_grouped_ ? held_.size() : writable_held(), texts);
    return {};
  }
  flush(texts);  // frames held before these go first
  write_out(local, texts, /*poison=*/false);
  return {};
}

size_t WalWriter::writable_held() const {
  if (!unit_mark_ || unit_sealed_) return held_.size();
  return *unit_mark_ > end_ ? size_t(*unit_mark_ - end_) : 0;
}

void WalWriter::flush(const LogFailureTexts& texts) { write_held(writable_held(), texts); }

void WalWriter::write_held(size_t upto, const LogFailureTexts& texts) {
  if (upto == 0) return;
  // A unit's frames fail with the texts of the road that logged them, also when they are
  // written at the unit's end.
  const LogFailureTexts& t = unit_mark_ && unit_texts_ ? *unit_texts_ : texts;
  std::string taken;
  if (upto == held_.size()) {
    taken = std::move(held_);
    held_.clear();
  } else {
    taken = held_.substr(0, upto);
    held_.erase(0, upto);
  }
  if (!unit_mark_) {
    write_out(taken, t, /*poison=*/true);
    return;
  }
  // The open unit takes back its own frames; those held before it stay held for a retry.
  try {
    write_out(taken, t, /*poison=*/false);
  } catch (const Fatal&) {
    held_.insert(0, taken);
    throw;
  }
}

void WalWriter::end_unit(bool take_back) {
  std::optional<uint64_t> mark = std::exchange(unit_mark_, std::nullopt);
  unit_wraps_ = unit_sealed_ = false;
  unit_texts_ = unit_force_ = nullptr;
  if (!take_back || !mark || *mark >= size()) return;
  if (*mark >= end_) {
    held_.resize(size_t(*mark - end_));
    return;
  }
  held_.clear();
  const uint64_t written = end_ - *mark;
  end_ = *mark;
  // Zeros over the unit's frames, or a cut, then a flush: frames that reached the disk would
  // otherwise come back at the next open.
  bool undone = undo_write(size_t(written));
  bool no_flush;
  {
    std::lock_guard lock(disk_->mu);
    disk_->written = end_;
    disk_->durable = std::min(disk_->durable, end_);
    no_flush = disk_->no_flush;
  }
  if (!undone) {
    poisoned_ = on_file("the frames of a write that failed could not be taken back") +
                "; writes are refused until compact(), which writes the database without them";
    return;
  }
  if (no_flush) return;
  if (Status synced = fs_->sync(fd_); !synced) {
    std::lock_guard lock(disk_->mu);
    disk_->fail_with(synced.error().message);
    disk_->cv.notify_all();
  }
}

void WalWriter::force(const LogFailureTexts& texts) {
  if (unit_mark_ && !unit_sealed_) {
    // Inside a unit the frames wait for its end: the force is made there, after them.
    unit_force_ = &texts;
    flush(texts);
    return;
  }
  const LogFailureTexts& t = unit_mark_ && unit_force_ ? *unit_force_ : texts;
  flush(t);
  disk_->force_to(end_, t.force);
}

std::function<void()> WalWriter::deferred_force(const LogFailureTexts& texts) {
  flush(texts);
  return [disk = disk_, upto = end_, text = texts.force] { disk->force_to(upto, text); };
}

void WalWriter::set_sync_mode(uint8_t mode) {
  std::lock_guard lock(disk_->mu);
  disk_->no_flush = mode == 2;
}

// ---------------- WalReader ----------------

WalReader::WalReader(int fd, bool binary, uint64_t pos, uint64_t size, FileIdentity identity)
    : fd_(fd), binary_(binary), pos_(pos), size_(size), identity_(identity) {}

WalReader::WalReader(WalReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      binary_(o.binary_),
      pos_(o.pos_),
      size_(o.size_),
      frame_start_(o.frame_start_),
      buf_(std::move(o.buf_)),
      at_(o.at_),
      len_(o.len_),
      read_error_(o.read_error_),
      read_errno_(o.read_errno_),
      checked_end_(o.checked_end_),
      scanned_(o.scanned_),
      live_(o.live_),
      torn_tail_(o.torn_tail_),
      identity_(o.identity_),
      tie_(o.tie_) {}

WalReader::~WalReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WalReader> WalReader::open(const std::string& path, bool follow_link) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, open_file(path, follow_link ? O_RDONLY : O_RDONLY | O_NOFOLLOW));
  char head[kWalHeaderSize];
  auto n = read_magic(file.fd, head);
  if (!n) {
    ::close(file.fd);
    return fail(std::move(n.error()));
  }
  std::string_view read(head, *n);
  WalMagic magic = wal_magic(read);
  bool binary = magic == WalMagic::Binary;
  bool header = magic != WalMagic::None;
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  WalReader reader(file.fd, binary, header ? kWalHeaderSize : 0, file.size, file.identity);
  reader.tie_ = wal_header_tie(read);
  return reader;
}

bool WalReader::fill(size_t n) {
  if (len_ - at_ >= n) return true;
  if (at_ > 0) {
    std::memmove(buf_.data(), buf_.data() + at_, len_ - at_);
    len_ -= at_;
    at_ = 0;
  }
  // A frame that runs past the end of the file gets no room (a torn length field may claim
  // up to 64 MiB), and a short log no more than its own length.
  if (pos_ + n > size_) return false;
  size_t room = std::max(n, size_t(std::min<uint64_t>(kReadBlock, size_ - pos_)));
  if (buf_.size() < room) buf_.resize(room);
  while (len_ < n) {
    ssize_t r = ::pread(fd_, buf_.data() + len_, buf_.size() - len_, off_t(pos_ + len_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      read_error_ = true;
      if (read_errno_ == 0) read_errno_ = errno;
      return false;
    }
    if (r == 0) return false;
    len_ += size_t(r);
  }
  return true;
}

bool WalReader::zero_to_end() {
  while (true) {
    const char* p = buf_.data() + at_;
    if (std::any_of(p, static_cast<const char*>(buf_.data()) + len_, [](char c) { return c != 0; })) return false;
    pos_ += len_ - at_;
    at_ = len_ = 0;
    if (!fill(1)) return !read_error_;
  }
}

WalReader::Next WalReader::next(std::string_view& payload) {
  frame_start_ = pos_;
  if (live_ && scanned_ && pos_ >= checked_end_) return Next::End;
  if (!fill(8)) {
    if (read_error_) return Next::Failed;
    // Fewer than a frame header's 8 bytes left after a header or a frame: the start of a
    // frame a crash tore, unless they are the writer's zero fill. (At byte 0 of a log without
    // a header they are the start of a header, which the writer starts afresh.)
    if (pos_ == 0 || pos_ >= size_ || !fill(size_t(size_ - pos_))) return read_error_ ? Next::Failed : Next::End;
    return zero_to_end() ? Next::End : read_error_ ? Next::Failed : Next::Damaged;
  }
  const char* h = buf_.data() + at_;
  uint32_t crc = load_u32(std::string_view(h, 8), 0), n = load_u32(std::string_view(h, 8), 4);
  // No frame is all zeros (the CRC of a zero length is not zero): this is the writer's
  // zero-filled room ahead of its frames.
  if (crc == 0 && n == 0) return zero_to_end() ? Next::End : read_error_ ? Next::Failed : Next::Damaged;
  if (n > kWalMaxPayload) return Next::Damaged;
  if (!fill(size_t(8) + n)) return read_error_ ? Next::Failed : Next::Damaged;
  h = buf_.data() + at_;
  if ((live_ || pos_ + 8 + n > checked_end_) && wal_frame_crc(std::string_view(h + 4, size_t(4) + n)) != crc)
    return Next::Damaged;
  payload = std::string_view(h + 8, n);
  at_ += size_t(8) + n;
  pos_ += uint64_t(8) + n;
  return Next::Frame;
}

namespace {

// Whether the frame header at byte `p` of `bytes` claims a frame that ends within them (zero
// fill claims none).
bool frame_fits(std::string_view bytes, size_t p) {
  if (p + 8 > bytes.size()) return false;
  uint32_t crc = load_u32(bytes, p), n = load_u32(bytes, p + 4);
  return (crc | n) != 0 && n <= kWalMaxPayload && n <= bytes.size() - p - 8;
}

// Whether a frame that passes its check starts at byte `p` of `bytes`.
bool frame_passes(std::string_view bytes, size_t p) {
  return frame_fits(bytes, p) && wal_frame_crc(bytes.substr(p + 4, size_t(4) + load_u32(bytes, p + 4))) ==
                                     load_u32(bytes, p);
}

// Where the frame whose header starts at byte `p` of `bytes` claims to end (past the end of
// `bytes` for one a crash cut short); none where no whole header with a length a frame can
// have is there.
std::optional<size_t> declared_end(std::string_view bytes, size_t p) {
  if (p + 8 > bytes.size()) return std::nullopt;
  uint32_t crc = load_u32(bytes, p), n = load_u32(bytes, p + 4);
  if ((crc | n) == 0 || n > kWalMaxPayload) return std::nullopt;
  return p + 8 + size_t(n);
}

// The first offset after 0 of `bytes` (a damaged frame, then the rest of the log) where a real
// frame starts: one that passes its check, from which frames that pass theirs follow one
// another to where a log can end: the end of the bytes, the writer's zero fill, or a last
// write a crash tore (under a frame header's 8 bytes, or a header that reads and claims bytes
// past the end or into the zero fill; damage, intact frames, then a crash while appending is
// still damage). A frame found inside the bytes the damaged frame claims, where its header
// reads, is the torn write's own data (a slug may hold the bytes of a frame, and the tear can
// stop right after them), unless only the damaged frame's length was hit: then it passes its
// check with the length that ends it where that frame starts.
// Damage can put a length that fits at every offset (a run of 0x01 bytes claims 16 MiB at
// each): checksums come from the prefixes', and each frame start is followed once, so the
// search costs in proportion to `bytes`.
std::optional<uint64_t> first_real_frame(std::string_view bytes) {
  const size_t size = bytes.size();
  const size_t own_end = std::min(declared_end(bytes, 0).value_or(1), size);
  size_t zero_from = size;  // from here to the end every byte is zero
  while (zero_from > 0 && bytes[zero_from - 1] == 0) --zero_from;
  auto log_ends_at = [&](size_t q) {
    if (q >= zero_from || size - q < 8) return true;
    std::optional<size_t> end = declared_end(bytes, q);
    return end && *end >= zero_from;
  };
  std::optional<Crc32Ranges> crcs;
  auto passes_at = [&](size_t q) {
    if (!frame_fits(bytes, q)) return false;
    if (!crcs) crcs.emplace(bytes);
    return crcs->of(q + 4, q + 8 + size_t(load_u32(bytes, q + 4))) == load_u32(bytes, q);
  };
  auto ends_where_it_starts = [&](size_t p) {
    if (p < 8) return false;
    char len[4];
    store_u32(len, uint32_t(p - 8));
    uint32_t crc = uint32_t(::crc32_combine64(crc32(len, sizeof len), crcs->of(8, p), z_off64_t(p - 8)));
    return crc == load_u32(bytes, 0);
  };
  // Whether the chain from a frame start reaches an end of the log, kept for every start it
  // passes through.
  enum : uint8_t { Unknown, Broken, Ends };
  std::vector<uint8_t> chain;
  std::vector<size_t> walked;
  auto chain_ends = [&](size_t p) {
    if (chain.empty()) chain.assign(size, Unknown);
    walked.clear();
    size_t q = p;
    uint8_t end = Unknown;
    while (end == Unknown) {
      if (q < size && chain[q] != Unknown) {
        end = chain[q];
      } else if (q < zero_from && passes_at(q)) {
        walked.push_back(q);
        q += 8 + size_t(load_u32(bytes, q + 4));
      } else {
        end = log_ends_at(q) ? Ends : Broken;
      }
    }
    for (size_t w : walked) chain[w] = end;
    return end == Ends;
  };
  for (size_t p = 1; p + 8 <= size && p < zero_from; ++p) {
    if (passes_at(p) && chain_ends(p) && (p >= own_end || ends_where_it_starts(p))) return p;
  }
  return std::nullopt;
}

}  // namespace

std::string WalReader::read_from(uint64_t from) {
  uint64_t end = size_;
  // Beside a writer the file may have grown since the open: a frame the open's length cut
  // in two is read whole.
  struct stat st;
  if (live_ && fstat_retried(fd_, st) == 0 && uint64_t(st.st_size) > end) end = uint64_t(st.st_size);
  if (end <= from) return {};
  std::string rest(size_t(end - from), '\0');
  size_t got = 0;
  while (got < rest.size()) {
    ssize_t r = ::pread(fd_, rest.data() + got, rest.size() - got, off_t(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && read_errno_ == 0) read_errno_ = errno;
    if (r <= 0) break;
    got += size_t(r);
  }
  rest.resize(got);
  return rest;
}

std::optional<WalReader::MiddleDamage> WalReader::find_middle_damage() {
  if (scanned_) return std::nullopt;
  uint64_t start = pos_;
  std::string_view payload;
  Next next;
  while ((next = this->next(payload)) == Next::Frame) {
  }
  scanned_ = true;
  std::optional<MiddleDamage> damage;
  if (next == Next::Damaged) {
    std::string rest = read_from(frame_start_);
    // Whole when read again: a writer beside a read-only open was appending it as it was
    // read, which ends the log here. One read of the rest may still take the frame's bytes
    // before the writer finished them and the next frame's after it wrote them: a frame seen
    // whole after it means the writer is done with this one, so it is read once more.
    const bool whole = frame_passes(rest, 0);
    std::optional<uint64_t> after;
    if (!whole) after = first_real_frame(rest);
    if (after && !frame_passes(read_from(frame_start_), 0))
      damage = MiddleDamage{frame_start_, frame_start_ + *after};
    torn_tail_ = !whole && !after;
  }
  // Where the last whole frame ends (a zero fill after it may take the writer's next frames).
  checked_end_ = frame_start_;
  pos_ = start;
  at_ = len_ = 0;
  read_error_ = false;
  return damage;
}

std::optional<Error> WalReader::read_failure() const {
  if (read_errno_ == 0) return std::nullopt;
  return Error::from_errno(read_errno_);
}

std::optional<uint64_t> WalReader::intact_frame_after(uint64_t from) {
  std::optional<uint64_t> after = first_real_frame(read_from(from));
  if (!after) return std::nullopt;
  return from + *after;
}

}  // namespace qd
