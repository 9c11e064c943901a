// Whole-file replacement in a database directory: the new content goes to a temporary name,
// is forced to the disk and renamed over the target, so a crash leaves the old file or the
// new one, never a mix. The rename itself is made durable by forcing the directory.
//
// Every call goes through a FileSystem (the POSIX one unless given another), and every
// error names the file or directory it concerns ("<path>: <OS error>").
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/file_system.h"
#include "util/posix_file.h"
#include "util/result.h"

namespace qd {

// Writes `bytes` as the whole content of `dir`/`name` through `dir`/`temp_name` (by
// default `name` + ".tmp"): create anew, write all, fdatasync, rename. The first
// failure is returned; the target is then unchanged. The directory is not forced: a caller
// replacing several files forces it once with sync_directory.
Status write_file_atomically(const std::string& dir, std::string_view name, std::string_view bytes,
                             std::string_view temp_name = {}, FileSystem& fs = posix_file_system());
// Creates `path` anew for writing (and reading): what lies there is removed (a link, not its
// target) and the file is created exclusively, never through a link. Errors: the OS error
// naming it.
Result<OpenedFile> create_fresh_file(const std::string& path, FileSystem& fs = posix_file_system());
// Opens `path` for reading and writing, never through a link, creating it exclusively when
// it is not there; `created` says whether this call made it, so that a refusal can take it
// away again. A file made whose fstat then failed is removed before the error returns.
Result<OpenedFile> open_or_create(const std::string& path, bool& created, FileSystem& fs = posix_file_system());
// Creates `path` anew (create_fresh_file), writes `bytes`, forces them to the disk and closes it.
Status write_file_forced(const std::string& path, std::string_view bytes, FileSystem& fs = posix_file_system());
// Forces the directory's entries (renames, creations, removals) to the disk.
Status sync_directory(const std::string& dir, FileSystem& fs = posix_file_system());
// The names of the entries of `dir` ("." and ".." left out), in the system's order.
// Errors: the OS error of opening or reading the directory.
Result<std::vector<std::string>> list_directory(const std::string& dir, FileSystem& fs = posix_file_system());
// `dir` joined with `name` by one '/'.
std::string path_in(const std::string& dir, std::string_view name);

}  // namespace qd
