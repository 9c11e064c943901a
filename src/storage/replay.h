// Replay of wal.log at open: every intact record is applied in file order, the records of
// a transaction only when its TxnEnd is read; the first damaged frame ends the replay.
#pragma once
#include <cstdint>
#include <optional>

#include "core/database.h"
#include "format/wal_entry.h"
#include "storage/wal_file.h"

namespace qd {

struct ReplayOutcome {
  bool damaged = false;         // stopped at a damaged frame or one that did not decode
  bool undecodable = false;     // the frame it stopped at passed its check and did not decode
  bool txn_open = false;        // the log ended inside a transaction (its records dropped)
  bool nodes_replayed = false;  // a Put, Remove, PutVector, Update, DROP TABLE or ALTER TABLE was applied
  uint64_t good_end = 0;        // end of the last intact frame
  uint64_t txn_start = 0;       // start of the TxnBegin left open, when txn_open
  // A record that decodes but cannot be applied (a put whose payload does not read, a kind
  // this build does not know, a statement the engine refuses): the replay stops there, at
  // the frame starting at byte `refused_at`, since going on would drop an acknowledged write.
  std::optional<Error> refused;
  uint64_t refused_at = 0;
};

// Replays the reader's frames into `db` (whose log must not be installed yet).
ReplayOutcome replay_wal(Database& db, WalReader& reader);

// Applies one replayed record through the engine's own operations, logging nothing. A
// record whose texts do not read, or that the engine refuses, changes nothing and is the
// error (why it cannot be applied).
Status apply_wal_entry(Database& db, WalEntry& record);

}  // namespace qd
