// Opening a file by descriptor together with its length, the first step of every reader and
// writer of the database's files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/result.h"

namespace qd {

struct OpenedFile {
  int fd = -1;        // owned by the caller
  uint64_t size = 0;  // the file's length when it was opened
};

// `e` with its text naming the file at `path` ("<path>: <text>"), unless it names it already.
Error naming_file(const std::string& path, Error e);

// open(2) with O_CLOEXEC added to `flags`, then fstat; the descriptor is closed again when
// fstat fails. Errors: the OS error (Error::from_errno, so os_code tells ENOENT apart).
Result<OpenedFile> open_file(const std::string& path, int flags, mode_t mode = 0644);

// The bytes of the file read into memory (not mapped: a file cut short under a mapping
// faults), stopping once more than `limit` bytes are in. Errors: the OS error.
Result<std::string> read_file_bytes(const std::string& path, size_t limit = SIZE_MAX);

// fdatasync(2), retried when a signal interrupts it. Errors: the OS error.
Status force_data(int fd);

// `line` and a line break to standard error in one whole write (retried when interrupted);
// a failing write is dropped.
void write_stderr_line(std::string_view line);

}  // namespace qd
