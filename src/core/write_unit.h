// WriteUnit: one store call or statement as a unit of all or nothing. Every write road opens
// one around its whole work; when the road returns an error or throws (a refused item, a
// record over the log's limit, a failed write of the log), the unit puts memory back as it
// was before the road began and takes the road's frames out of the log, so neither reads
// nor a reopen see any part of it. A unit opened inside another joins the outer one.
#pragma once
#include <exception>

#include "core/database.h"

namespace qd {

class WriteUnit {
 public:
  explicit WriteUnit(Database& db) : db_(db), outer_(db.begin_unit()) {}
  ~WriteUnit() {
    if (!outer_ || done_) return;
    try {
      db_.end_unit(false);
    } catch (...) {
      // The rollback itself only restores memory and cuts the log; nothing is left to do.
    }
  }
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;

  // Ends the unit with the road's outcome, which it hands back: a success keeps the writes
  // (the log's frames are written first, and a failure there throws with them undone), an
  // error undoes them.
  template <class R>
  R finish(R outcome) {
    if (outer_ && !done_) {
      done_ = true;
      db_.end_unit(bool(outcome));
    }
    return outcome;
  }

 private:
  Database& db_;
  bool outer_;
  bool done_ = false;
};

}  // namespace qd
