// The index kinds' files as storage handles them: a database directory as the kinds read it at
// open, and the staging of what they hand a checkpoint. What the files hold is each kind's.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/index_set.h"
#include "storage/file_commit.h"
#include "storage/snapshot.h"
#include "util/file_system.h"
#include "util/result.h"

namespace qd {

// The files of a database directory. Writes go through `fs` and only when `writable`. With
// `committed` (which must outlive it), the files as that set has them.
class DirIndexFiles final : public IndexFileReader {
 public:
  DirIndexFiles(std::string dir, bool writable, FileSystem& fs = posix_file_system(),
                const CommittedFiles* committed = nullptr)
      : dir_(std::move(dir)), writable_(writable), fs_(&fs), committed_(committed) {}

  std::vector<std::string> names() const override;
  std::string path(std::string_view name) const override;
  std::optional<ByteImage> read(std::string_view name) const override;
  bool exists(std::string_view name) const override;
  bool writable() const override { return writable_; }
  // Written where a checkpoint's set would write it.
  void write_back(std::string_view name, const std::string& bytes) const override;
  // From now on write_back() only notes what it would write, and write_held() writes it: an
  // open holds its writes until every check passed, so that a refused open changes nothing.
  void hold_writes() { hold_ = true; }
  void write_held() const;

 private:
  void write_now(std::string_view name, const std::string& bytes) const;

  std::string dir_;
  bool writable_;
  FileSystem* fs_;
  const CommittedFiles* committed_;
  bool hold_ = false;
  mutable std::vector<std::pair<std::string, std::string>> held_;
};

// Lets the set reach the files of the kinds that install themselves on first use before they
// do; every open and checkpoint calls it first.
void keep_index_files(Database& db);

// The kinds' files of `group` for a checkpoint, in the set's order.
IndexSaveFiles index_files_of(const Database& db, IndexFileGroup group, const IndexSave& how);
// Stages them into `set` one by one and retires what they retire with its commit; a file
// that `recorded` (the snapshot's record of its data files) lists keeps the check summed
// there. Errors: the OS error of a staged write.
Status stage_index_files(const IndexSaveFiles& files, FileCommit& set, const std::vector<SnapFile>* recorded = nullptr);

}  // namespace qd
