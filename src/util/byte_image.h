// ByteImage: the bytes of a file, either mapped read-only or held in memory. Readers of
// large files map them so that opening costs neither a copy nor resident memory beyond
// the pages a reader touches; tests and empty stand-ins hold their bytes in memory. A
// mapped file must not be cut short while mapped; files replaced by a rename over them
// are safe, as the mapping keeps the old file.
#pragma once
#include <string>
#include <string_view>

#include "util/posix_file.h"
#include "util/result.h"

namespace qd {

class ByteImage {
 public:
  ByteImage() = default;
  explicit ByteImage(std::string bytes) : owned_(std::move(bytes)) {}
  ByteImage(ByteImage&& o) noexcept;
  ByteImage& operator=(ByteImage&& o) noexcept;
  ByteImage(const ByteImage&) = delete;
  ByteImage& operator=(const ByteImage&) = delete;
  ~ByteImage();

  // Maps the whole file read-only (an empty file maps to no bytes). Errors: the OS error
  // of open, fstat or mmap, kind Io with its errno.
  static Result<ByteImage> map_file(const std::string& path);
  // The same, also giving the identity of the file mapped (a mapping holds its inode, so
  // the identity stays that file's while the image lives, unless the file is empty).
  static Result<ByteImage> map_file(const std::string& path, FileIdentity& identity);

  // The bytes; valid while this image lives (moving the image keeps mapped bytes in place,
  // not owned ones, so take the view again after a move).
  std::string_view bytes() const {
    return map_ ? std::string_view(map_, map_len_) : std::string_view(owned_);
  }
  // Lets go of the mapped pages read so far: the bytes stay as they are (in the OS's file
  // cache) and a later read maps them again. Nothing for bytes held in memory.
  void drop_resident() const;

 private:
  void release();
  std::string owned_;
  const char* map_ = nullptr;
  size_t map_len_ = 0;
};

}  // namespace qd
