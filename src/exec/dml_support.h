// Shared pieces of the data statements: the statement write scope, the statement clock,
// store errors as QueryError and the node selection.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/vector_index.h"
#include "query/step.h"
#include "sql/statement.h"
#include "sql/token.h"
#include "util/json.h"
#include "util/query_error.h"
#include "util/result.h"

namespace qd {

// A store error as the statement's error: "invalid value: {message}" (JSON reader errors
// already carry their " at line L column C"); the refusal of a read-only database says what
// the methods' refusal says.
inline QueryError store_error(const Error& e) {
  return e.kind == ErrorKind::ReadOnly ? QueryError::verbatim(e.message) : QueryError::invalid_value(e.message);
}

// Logs a statement's record before its change; a record the log refuses is the statement's
// error and nothing changes.
inline QResult<void> log_statement(Database& db, WalEntry record) {
  if (auto st = db.wal_append(std::move(record)); !st) return std::unexpected(store_error(st.error()));
  return {};
}

// The refusals put_vector makes (another length than the field's, NaN, infinite or beyond
// f32), made for every vector of a statement before the statement writes anything, in the
// order it writes them. A field takes the length of the vectors it keeps: those the store
// holds for nodes the statement has not written yet (a vector a row replaces fixes nothing),
// and every vector the statement writes, so two rows of one statement cannot disagree either.
class VectorChecks {
 public:
  // `held`: also against the lengths of the vectors the store holds. A statement queued in a
  // transaction is checked without them: the statements queued before it may change them.
  explicit VectorChecks(const Database& db, bool held = true) : db_(db), held_(held) {}
  // A list written as a vector of node `id`: also each number as given must fit a 32-bit
  // float (1e-300 would be stored as 0), on every write road, as a literal and put_vector
  // hold it. The numbers as given first: one beyond the float range is refused in the words
  // every road uses for it, not as the infinity it narrows to.
  QResult<void> check(const PendingVector& v, NodeId id) {
    for (double x : v.exact)
      if (!fits_f32_component(x)) return std::unexpected(QueryError::invalid_value(f32_component_refusal(x)));
    return check(v.field, v.data, id);
  }
  QResult<void> check(const std::string& field, std::span<const float> data, NodeId id) {
    if (Status st = VectorIndexes::check_vector_values(field, data); !st) return std::unexpected(store_error(st.error()));
    Field& f = fields_[field];
    size_t held = 0;
    if (held_) {
      // The store's vectors left standing once this one is written.
      const VectorStore* store = vector_indexes(db_).vector_store(field);
      if (store && store->slot_of(id)) f.replaced.insert(id);
      if (store && store->slots() > f.replaced.size()) held = store->dim();
    }
    if (data.empty()) return {};
    const size_t length = held ? held : f.length ? f.length : data.size();
    if (!f.length) f.length = data.size();
    if (length == data.size() && f.length == data.size()) return {};
    return std::unexpected(QueryError::invalid_value("vector field '" + field + "' holds vectors of length " +
                                                     std::to_string(length == data.size() ? f.length : length) +
                                                     "; a vector of length " + std::to_string(data.size()) +
                                                     " does not fit"));
  }

 private:
  struct Field {
    size_t length = 0;                       // of the vectors written so far (0: none yet)
    absl::flat_hash_set<NodeId> replaced;    // nodes written so far whose stored vector goes
  };
  const Database& db_;
  bool held_;
  absl::flat_hash_map<std::string, Field> fields_;
};

// One batch writes each key once: a second item naming a key an earlier one names would be
// counted, then replace the first. The batches (an INSERT's rows, an edge INSERT's keyed
// edges, put_many's pairs) refuse it naming both items, in one set of words.
enum class BatchItems { Rows, Edges, Pairs };
class KeysOnce {
 public:
  KeysOnce(BatchItems items, size_t count) : items_(items) { first_.reserve(count); }
  // Notes that item `i` (counted from 0) writes `key`, which must outlive this; the refusal
  // when an earlier item wrote it, naming it as `shown()` gives it: "rows 1 and 2 both write
  // 't/2': one INSERT writes each key once; give each row its own _key". `shown` runs only
  // for a repeat, so a batch of fresh keys builds no text per item.
  template <class Shown>
  std::optional<std::string> repeat(std::string_view key, size_t i, Shown&& shown) {
    auto [it, fresh] = first_.try_emplace(key, i);
    if (fresh) return std::nullopt;
    return refusal(it->second, i, shown());
  }

 private:
  std::string refusal(size_t first, size_t i, std::string_view shown) const;
  BatchItems items_;
  absl::flat_hash_map<std::string_view, size_t> first_;
};

// The write scope of a statement that writes many records: the bulk flag (and, when asked,
// the text-index deferral flag) raised for its length. Closing puts both flags back to what
// they were before, so a statement run inside COMMIT leaves the transaction's flags alone;
// the log is synced and the deferred text indexes are rebuilt only by the outermost owner
// of each flag. The destructor closes a scope left open (an early return); a Fatal passing
// through only restores the flags.
class StatementScope {
 public:
  StatementScope(Database& db, bool defer_text)
      : db_(db), prev_bulk_(db.bulk()), prev_defer_(db.text_indexes_deferred()), defer_(defer_text) {
    db.set_bulk(true);
    if (defer_text) db.set_defer_text_indexes(true);
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;
  ~StatementScope() {
    if (closed_) return;
    if (std::uncaught_exceptions() > 0) {
      db_.set_bulk(prev_bulk_);
      if (defer_) db_.set_defer_text_indexes(prev_defer_);
      return;
    }
    close();
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    db_.set_bulk(prev_bulk_);
    if (!prev_bulk_) db_.wal_sync();
    if (defer_ && !prev_defer_) db_.flush_pending_text_indexes();
    db_.dispatch_pending_changes();
  }

 private:
  Database& db_;
  bool prev_bulk_, prev_defer_, defer_;
  bool closed_ = false;
};

// The log's failure texts of one write path (an INSERT's, an UPDATE's rewrite), for as long
// as the path runs; the texts before are put back at its end.
class LogTextsScope {
 public:
  LogTextsScope(Database& db, const LogFailureTexts& texts) : db_(db), prev_(db.set_log_texts(texts)) {}
  LogTextsScope(const LogTextsScope&) = delete;
  LogTextsScope& operator=(const LogTextsScope&) = delete;
  ~LogTextsScope() { db_.set_log_texts(prev_); }

 private:
  Database& db_;
  const LogFailureTexts& prev_;
};

// One time for every node a statement stamps: the database's batch clock when it is set
// (a COMMIT or an outer batch), else the wall clock read once. Restores the batch clock on
// exit.
class StatementClock {
 public:
  explicit StatementClock(Database& db) : db_(db) {
    if (!db.batch_now_ms()) {
      db.set_batch_now_ms(db.write_time_ms());
      filled_ = true;
    }
  }
  StatementClock(const StatementClock&) = delete;
  StatementClock& operator=(const StatementClock&) = delete;
  ~StatementClock() {
    if (filled_) db_.set_batch_now_ms(std::nullopt);
  }
  int64_t now() const { return *db_.batch_now_ms(); }

 private:
  Database& db_;
  bool filled_ = false;
};

// The nodes a statement's steps select, each once, in pipeline order, with their entries
// (valid until the next node is added or removed). A step the store cannot run is an error.
struct Selection {
  std::vector<NodeId> ids;
  std::vector<const NodeData*> nodes;
  std::deque<NodeRef> owned;  // entries built from topology files, which `nodes` points into
};
QResult<Selection> select_nodes(const Database& db, const StepList& steps);

}  // namespace qd
