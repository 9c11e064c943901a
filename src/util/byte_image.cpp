/*
 * Keeps a file's bytes as a private read-only mapping, alongside owned_, and unmaps it on release,
 * move-assignment and destruction. map_file opens the file, maps its whole length, records its
 * identity and closes the descriptor. Moves hand the mapping over and leave the source with none,
 * so its release unmaps nothing.
 */
#include "util/byte_image.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "util/posix_file.h"

namespace qd {

ByteImage::ByteImage(ByteImage&& o) noexcept
    : owned_(std::move(o.owned_)), map_(std::exchange(o.map_, nullptr)), map_len_(std::exchange(o.map_len_, 0)) {}

ByteImage& ByteImage::operator=(ByteImage&& o) noexcept {
  // A self-move would otherwise unmap the mapping it then keeps.
  if (this != &o) {
    release();
    owned_ = std::move(o.owned_);
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
  }
  return *this;
}

ByteImage::~ByteImage() { release(); }

void ByteImage::release() {
  if (map_) munmap(const_cast<char*>(map_), map_len_);
  map_ = nullptr;
  map_len_ = 0;
}

Result<ByteImage> ByteImage::map_file(const std::string& path) {
  // For callers that need no identity of the file opened.
  FileIdentity unused;
  return map_file(path, unused);
}

Result<ByteImage> ByteImage::map_file(const std::string& path, FileIdentity& identity) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, open_file(path, O_RDONLY));
  identity = file.identity;
  ByteImage image;
  int err = 0;
  // An empty file is left unmapped (mmap refuses a zero length), so release skips munmap.
  if (file.size > 0) {
    void* p = mmap(nullptr, size_t(file.size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      image.map_ = static_cast<const char*>(p);
      image.map_len_ = size_t(file.size);
    }
  }
  // The mapping outlives the descriptor.
  ::close(file.fd);
  // errno was saved before close, which may change it; the descriptor is closed on both paths.
  if (err != 0) return fail(Error::from_errno(err));
  return image;
}

void ByteImage::drop_resident() const {
  // The mapping is read-only: dropping its pages loses nothing.
  if (map_) (void)::madvise(const_cast<char*>(map_), map_len_, MADV_DONTNEED);
}

}  // namespace qd
