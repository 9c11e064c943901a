// DbSettings: the plain settings of one open database, as the binding's options and the
// SET statements leave them. Run state (bulk scopes, replay, the batch clock) is not here.
#pragma once
#include <cstdint>
#include <optional>

namespace qd {

struct DbSettings {
  std::optional<uint64_t> hnsw_ef_search;  // DB.set_hnsw_ef_search; none = the index's own
  uint64_t wal_size_limit = 67108864;      // log bytes that make an automatic checkpoint due
  uint64_t node_count_limit = 200000;      // topology-view nodes that make one due
  bool checkpoint_on_close = false;
  uint8_t wal_format = 0;       // SET wal_format: 0 json, 1 binary
  uint8_t wal_mode = 0;         // SET wal_mode: 0 physical, 1 logical
  uint8_t auto_checkpoint = 0;  // 2: tested after every 64 writes
  bool no_fsync = false;        // the log is never synced
  uint8_t wal_sync_mode = 0;    // SET wal_sync: 0 full, 1 barrier, 2 os
  // Walk steps and rows one MATCH query may hold before it fails instead of exhausting
  // memory (a ranged hop over a dense cyclic graph grows without bound).
  uint64_t max_match_rows = 5000000;
  // A SET MAX_MATCH_ROWS ran: its cap then also bounds the walks a count steps, which holds
  // none of them (a count of 10^8 walks costs no memory for them, so the default leaves it be).
  bool max_match_rows_set = false;
};

}  // namespace qd
