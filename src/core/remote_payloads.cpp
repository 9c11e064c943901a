/*
 * RemotePayloads serves the payload reads of a remote database through a RemoteBlockReader and
 * refuses every write. All state lives in a heap-held Guarded block: the defaulted moves work
 * because only the pointer moves, and std::mutex cannot. Every method here except prepare locks
 * that mutex. A failed read keeps its reason until take_read_failure clears it. A reader that
 * throws poisons the store for good. The decoded set stays valid only while the reader's block
 * count is unchanged.
 */
#include "core/remote_payloads.h"

#include <utility>

#include "util/result.h"

namespace qd {

namespace {
constexpr const char* kRemoteStoreRefusal = "quendal: cannot write to remote payload store (read-only)";
constexpr const char* kPoisonedFailure =
    "fetching payloads.bin: an earlier read stopped part-way; no payload is read from it any more";
}  // namespace

RemotePayloads::RemotePayloads(std::unique_ptr<RemoteBlockReader> reader, uint64_t total_len)
    : g_(std::make_unique<Guarded>()), total_len_(total_len) {
  g_->reader = std::move(reader);
}

uint64_t RemotePayloads::append(std::string_view) { fatal(kRemoteStoreRefusal); }
// Takes no lock. Each call resizes the one shared buffer, so a pointer from an earlier call may no
// longer be valid.
char* RemotePayloads::prepare(size_t n) {
  g_->scratch.resize(n);
  return g_->scratch.data();
}
uint64_t RemotePayloads::commit(size_t) { fatal(kRemoteStoreRefusal); }

std::optional<std::string_view> RemotePayloads::read(uint64_t offset, uint32_t length, std::string& scratch) const {
  // Answers before locking, so even a poisoned store gives an empty view here.
  if (length == 0) return std::string_view{};
  std::lock_guard lock(g_->mu);
  if (!g_->reader) return std::nullopt;
  if (g_->poisoned) {
    // Sets the reason again after a take, so the next caller still learns why the read gave none.
    if (!g_->failure) g_->failure = kPoisonedFailure;
    return std::nullopt;
  }
  // A fetch that failed past its retries ends the call: each later read of the call would
  // spend a full round of retries on the same outage before the call could raise.
  if (g_->failure) return std::nullopt;
  std::optional<std::string> got;
  std::string failure;
  try {
    got = g_->reader->read(offset, length, &failure);
  } catch (...) {
    // The cache's tables may be half updated: nothing read through them is trusted again.
    g_->poisoned = true;
    if (!g_->failure) g_->failure = kPoisonedFailure;
    return std::nullopt;
  }
  // Only the first reason is kept. A miss without a reason, such as a range starting past the end,
  // reads as absent.
  if (!got && !failure.empty() && !g_->failure) g_->failure = std::move(failure);
  // A short read, for example 60 bytes back for length 100 at the file's end, is treated as
  // absent.
  if (!got || got->size() != length) return std::nullopt;
  scratch = std::move(*got);
  return std::string_view(scratch);
}

void RemotePayloads::hold(bool on) const {
  std::lock_guard lock(g_->mu);
  if (g_->reader && !g_->poisoned) g_->reader->hold(on);
}

void RemotePayloads::read_ahead(std::span<const PayloadRange> ranges) const {
  std::lock_guard lock(g_->mu);
  if (!g_->reader || g_->poisoned || g_->failure || ranges.empty()) return;
  try {
    std::optional<std::string> failure = g_->reader->read_ahead(ranges);
    if (failure && !g_->failure) g_->failure = std::move(*failure);
  } catch (...) {
    g_->poisoned = true;
    if (!g_->failure) g_->failure = kPoisonedFailure;
  }
}

bool RemotePayloads::Guarded::decoded_current() {
  std::optional<uint64_t> taken = reader ? reader->blocks_taken_in() : std::nullopt;
  if (!taken) return false;
  // Example: the count is now 5 and decoded_at is 3, so the set is emptied and decoded_at becomes
  // 5.
  if (*taken != decoded_at) {
    decoded.clear();
    decoded_at = *taken;
  }
  return true;
}

bool RemotePayloads::known_to_decode(uint64_t offset, uint32_t length) const {
  std::lock_guard lock(g_->mu);
  return g_->decoded_current() && g_->decoded.contains({offset, length});
}

void RemotePayloads::note_decodes(uint64_t offset, uint32_t length) const {
  std::lock_guard lock(g_->mu);
  if (g_->decoded_current()) g_->decoded.insert({offset, length});
}

bool RemotePayloads::poisoned() const {
  std::lock_guard lock(g_->mu);
  return g_->poisoned;
}

bool RemotePayloads::has_read_failure() const {
  std::lock_guard lock(g_->mu);
  return g_->failure.has_value();
}

std::optional<std::string> RemotePayloads::take_read_failure() const {
  std::lock_guard lock(g_->mu);
  // Leaves no reason behind, so reads and read-aheads make requests again.
  return std::exchange(g_->failure, std::nullopt);
}

}  // namespace qd
