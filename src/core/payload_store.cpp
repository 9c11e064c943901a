#include "core/payload_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "format/binary_payload.h"
#include "util/json_raw.h"

namespace qd {

// The buffer is an anonymous mapping grown with mremap: growth never copies the bytes
// already stored, and pages are only backed once written.
namespace {
uint64_t page_size() {
  static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  return page;
}
uint64_t page_round(uint64_t n) { return (n + page_size() - 1) / page_size() * page_size(); }
}  // namespace

MemoryPayloads::~MemoryPayloads() {
  if (data_) munmap(data_, cap_);
}

void MemoryPayloads::grow(uint64_t need) {
  uint64_t cap = cap_ < 65536 ? 65536 : cap_;
  while (cap < need) cap += cap / 2;
  cap = page_round(cap);
  void* p = data_ ? mremap(data_, cap_, cap, MREMAP_MAYMOVE) : mmap(nullptr, cap, PROT_READ | PROT_WRITE,
                                                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatal("quendal: out of memory for payload store");
  data_ = static_cast<char*>(p);
  cap_ = cap;
}

char* MemoryPayloads::prepare(size_t extra) {
  if (cap_ - size_ < extra) grow(size_ + extra);
  if (extra >= kPopulateFrom) populate(size_, extra);
  return data_ + size_;
}

bool MemoryPayloads::holds(std::string_view bytes) const {
  if (!data_ || bytes.empty()) return false;
  // Compared as addresses: the bytes may belong to any other object.
  const auto p = reinterpret_cast<uintptr_t>(bytes.data()), b = reinterpret_cast<uintptr_t>(data_);
  return p >= b && p < b + cap_;
}

void MemoryPayloads::populate([[maybe_unused]] uint64_t from, [[maybe_unused]] uint64_t n) {
#ifdef MADV_POPULATE_WRITE
  // Backs the pages a large write is about to fill in one call: a fault per page costs
  // about a third more. A kernel without it refuses, and the writes fault as before.
  const uint64_t begin = from / page_size() * page_size();
  (void)madvise(data_ + begin, page_round(from + n) - begin, MADV_POPULATE_WRITE);
#endif
}

uint64_t MemoryPayloads::commit(size_t n) {
  uint64_t off = size_;
  size_ += n;
  return off;
}

uint64_t MemoryPayloads::append(std::string_view bytes) {
  // Bytes read back from this buffer would move with it when it grows.
  if (holds(bytes) && cap_ - size_ < bytes.size()) {
    std::string copy(bytes);
    return append(copy);
  }
  char* dst = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  return commit(bytes.size());
}

void MemoryPayloads::repack(
    absl::FunctionRef<void(absl::FunctionRef<void(uint64_t& offset, uint32_t length)>)> each_live, uint64_t room) {
  // Slid down in place rather than copied to a fresh mapping: the pages already backed take
  // the next appends, so a store rewritten over and over stops faulting in new memory.
  struct Live {
    uint64_t offset;
    uint32_t length;
    size_t visit;
  };
  std::vector<Live> live;
  each_live([&](uint64_t& offset, uint32_t length) { live.push_back({offset, length, live.size()}); });
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
  });
  // Overlapping locations form one region that moves whole, so each keeps its bytes.
  std::vector<uint64_t> moved(live.size(), UINT64_MAX);  // a location outside the bytes stays none
  uint64_t cursor = 0, region_old = 0, region_end = 0, region_new = 0;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    if (region_new != region_old) std::memmove(data_ + region_new, data_ + region_old, region_end - region_old);
    cursor = region_new + (region_end - region_old);
  };
  for (const Live& l : live) {
    if (l.offset > size_ || l.length > size_ - l.offset) continue;
    if (!open || l.offset > region_end) {
      close();
      open = true;
      region_old = l.offset;
      region_end = l.offset + l.length;
      region_new = cursor;
    } else {
      region_end = std::max(region_end, l.offset + l.length);
    }
    moved[l.visit] = region_new + (l.offset - region_old);
  }
  close();
  size_ = cursor;
  size_t k = 0;
  each_live([&](uint64_t& offset, uint32_t) { offset = moved[k++]; });
  const uint64_t keep = page_round(cursor + std::min(room, kMaxRoom));
  if (keep == 0) {
    MemoryPayloads().swap(*this);
    return;
  }
  if (cap_ > keep && mremap(data_, cap_, keep, 0) != MAP_FAILED) {
    cap_ = keep;  // shrinking in place never moves the mapping; on failure the room stays
  }
  // The kernel may take the room's pages back when memory runs short; until then the next
  // appends write them without a fault.
  const uint64_t used = page_round(cursor);
  if (cap_ > used) (void)madvise(data_ + used, cap_ - used, MADV_FREE);
}

void MemoryPayloads::shrink_to_fit() {
  if (!data_) return;
  if (size_ == 0) {
    MemoryPayloads().swap(*this);
    return;
  }
  uint64_t cap = page_round(size_);
  // Shrinking in place never moves the mapping; on failure the room simply stays.
  if (cap < cap_ && mremap(data_, cap_, cap, 0) != MAP_FAILED) cap_ = cap;
}

uint64_t PayloadStore::end_offset() const {
  return std::visit([](const auto& k) { return k.size(); }, kind_);
}

uint64_t PayloadStore::capacity_bytes() const {
  if (const auto* disk = std::get_if<DiskPayloads>(&kind_)) return disk->buffer_capacity();
  if (std::holds_alternative<RemotePayloads>(kind_)) return 0;
  return std::get<MemoryPayloads>(kind_).capacity();
}

bool PayloadStore::compaction_due() const {
  const auto* mem = std::get_if<MemoryPayloads>(&kind_);
  return mem && dead_ >= kCompactionFloor && dead_ > mem->size() - std::min(dead_, mem->size());
}

void PayloadStore::compact(LiveLocations each_live, bool keep_room) {
  auto* mem = std::get_if<MemoryPayloads>(&kind_);
  if (!mem) return;
  // The bytes written since the first of these dead ones are what the same writes will
  // want again: rewrites keep that much backed room, removals none.
  const uint64_t end = mem->size();
  const uint64_t room = keep_room && end > end_at_first_dead_ ? end - end_at_first_dead_ : 0;
  if (dead_) mem->repack(each_live, room);
  if (!keep_room) mem->shrink_to_fit();
  dead_ = 0;
}

Status PayloadStore::sync() {
  if (auto* disk = std::get_if<DiskPayloads>(&kind_)) return disk->sync();
  return {};
}

int PayloadStore::flush_for_force() {
  if (auto* disk = std::get_if<DiskPayloads>(&kind_)) return disk->flush_for_force();
  return -1;
}

PayloadLocation PayloadStore::append(std::string_view bytes) {
  uint64_t off = std::visit([&](auto& k) { return k.append(bytes); }, kind_);
  return {off, static_cast<uint32_t>(bytes.size())};
}

char* PayloadStore::prepare_append(size_t n) {
  return std::visit([&](auto& k) { return k.prepare(n); }, kind_);
}

PayloadLocation PayloadStore::commit_append(size_t n) {
  uint64_t off = std::visit([&](auto& k) { return k.commit(n); }, kind_);
  return {off, static_cast<uint32_t>(n)};
}

bool PayloadStore::holds(std::string_view bytes) const {
  if (const auto* disk = std::get_if<DiskPayloads>(&kind_)) return disk->holds(bytes);
  if (std::holds_alternative<RemotePayloads>(kind_)) return false;
  return std::get<MemoryPayloads>(kind_).holds(bytes);
}

std::vector<PayloadLocation> PayloadStore::append_batch(const std::vector<std::string_view>& items) {
  std::vector<PayloadLocation> locs;
  if (items.empty()) return locs;
  locs.reserve(items.size());
  // Room for the whole batch first, unless an item is read from the buffer (growing would
  // move it): a large batch then backs its pages at once.
  if (auto* mem = std::get_if<MemoryPayloads>(&kind_)) {
    size_t total = 0;
    bool own = false;
    for (auto item : items) {
      total += item.size();
      own = own || mem->holds(item);
    }
    if (!own) mem->prepare(total);
  }
  for (auto item : items) locs.push_back(append(item));
  return locs;
}

std::optional<std::string_view> PayloadStore::read_view(uint64_t offset, uint32_t length,
                                                        std::string& scratch) const {
  if (length == 0) return std::string_view{};
  if (const auto* disk = std::get_if<DiskPayloads>(&kind_)) return disk->read(offset, length, scratch);
  if (const auto* remote = std::get_if<RemotePayloads>(&kind_)) return remote->read(offset, length, scratch);
  const auto& mem = std::get<MemoryPayloads>(kind_);
  uint64_t end = offset + length;
  if (end < offset || end > mem.size()) return std::nullopt;
  return std::string_view(mem.data() + offset, length);
}

std::optional<std::string> PayloadStore::read_bytes(uint64_t offset, uint32_t length) const {
  std::string scratch;
  auto v = read_view(offset, length, scratch);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> PayloadStore::read_payload(uint64_t offset, uint32_t length,
                                                           std::string& scratch) const {
  return checked_payload(offset, length, read_view(offset, length, scratch));
}

std::optional<std::string_view> PayloadStore::checked_payload(uint64_t offset, uint32_t length,
                                                              std::optional<std::string_view> v) const {
  if (!check_reads_ || length == 0) return v;
  const auto* remote = std::get_if<RemotePayloads>(&kind_);
  if (v && remote && remote->known_to_decode(offset, length)) return v;
  if (std::optional<std::string> why = payload_damage(offset, length, v)) {
    failure_->note(std::move(*why));
    return std::nullopt;
  }
  if (remote) remote->note_decodes(offset, length);
  return v;
}

std::optional<std::string> PayloadStore::payload_damage(uint64_t offset, uint32_t length,
                                                        std::optional<std::string_view> v) {
  if (length == 0) return std::nullopt;
  bool decodes = false;
  if (v) {
    switch (payload_form(*v)) {
      case PayloadForm::Binary: decodes = binary_record_checks_out(*v); break;
      // The writer never stores the no-payload mark: a longer one is a flipped first byte.
      case PayloadForm::None: decodes = v->size() == 1; break;
      case PayloadForm::Text: decodes = json_text_valid(*v); break;
    }
  }
  if (decodes) return std::nullopt;
  // Where a payload lies comes from a node's record: either file may hold the damage.
  return "payloads.bin or the nodes.bin record pointing into it: the payload at byte " + std::to_string(offset) + " (" +
         std::to_string(length) + " bytes) " + (v ? "does not decode as its form says" : "lies past the end of the file");
}

std::optional<JsonValue> PayloadStore::read_value(uint64_t offset, uint32_t length) const {
  std::string scratch;
  auto v = read_payload(offset, length, scratch);
  if (!v) return std::nullopt;
  return value_of(*v);
}

std::optional<JsonValue> PayloadStore::value_of(std::string_view stored) const {
  PayloadForm form = payload_form(stored);
  if (form == PayloadForm::Binary) return decode_binary_payload(stored, key_dict_);
  if (form == PayloadForm::None) return std::nullopt;
  auto parsed = parse_json(stored);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string_view> PayloadStore::read_json_text_view(uint64_t offset, uint32_t length,
                                                                  std::string& scratch) const {
  auto v = read_payload(offset, length, scratch);
  if (!v) return std::nullopt;
  return json_text_of(*v, scratch);
}

std::optional<std::string_view> PayloadStore::json_text_of(std::string_view stored, std::string& scratch) const {
  PayloadForm form = payload_form(stored);
  if (form == PayloadForm::Binary) {
    auto value = decode_binary_payload(stored, key_dict_);
    if (!value) return std::nullopt;
    scratch = value->to_json();
    return std::string_view(scratch);
  }
  if (form == PayloadForm::None) return std::nullopt;
  return stored;
}

std::optional<std::string> PayloadStore::read_json_text(uint64_t offset, uint32_t length) const {
  std::string scratch;
  auto v = read_json_text_view(offset, length, scratch);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace qd
