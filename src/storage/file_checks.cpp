#include "storage/file_checks.h"

#include "util/crc.h"

namespace qd {

Error damaged_file(const std::string& path, const std::string& why) {
  return Error::invalid_data("quendal: `" + path + "` is damaged: " + why);
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

Error missing_file(const std::string& path, uint64_t written) {
  return Error::invalid_data("quendal: `" + path + "` is missing: the checkpoint wrote " + bytes_text(written) +
                             " there");
}

std::string held_where_written(uint64_t held, uint64_t written) {
  return "it holds " + bytes_text(held) + " where the checkpoint wrote " + bytes_text(written);
}

const SnapFile* recorded(const std::vector<SnapFile>& files, std::string_view name) {
  for (const SnapFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

void check_file_bytes(const std::string& path, std::string_view bytes, const SnapFile& want, bool size_only,
                      std::vector<FileMismatch>& found) {
  if (bytes.size() != want.size) {
    found.push_back({want.name, path, held_where_written(bytes.size(), want.size)});
  } else if (!size_only && crc32c(bytes.data(), bytes.size()) != want.crc32c) {
    found.push_back({want.name, path, std::string(kChecksumDiffers)});
  }
}

Status blame_mismatches(const std::vector<FileMismatch>& found, const std::string& snapshot_path) {
  if (found.empty()) return {};
  if (found.size() == 1) return fail(found.front().error());
  // One damaged file rarely comes with another; files that fit together and all differ from
  // the record are a set the snapshot was not written with. Restoring the file named first
  // would only break the set.
  std::string names;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) names += i + 1 == found.size() ? " and " : ", ";
    names += "`" + found[i].name + "`";
  }
  const FileMismatch& first = found.front();
  return fail(Error::invalid_data("quendal: `" + snapshot_path +
                                  "` and the data files beside it come from different checkpoints: " + names +
                                  " fit together but differ from what the snapshot records of them (`" + first.name +
                                  "`: " + first.why + ")"));
}

}  // namespace qd
