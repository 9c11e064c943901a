#include "storage/replay.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/vector_index.h"
#include "exec/schema_json.h"
#include "exec/statement_exec.h"
#include "index/index_decl.h"
#include "format/wal_record.h"
#include "query/step_json.h"
#include "util/json.h"
#include "util/variant_list.h"

namespace qd {

namespace {

// [[field, value], ...] of an Update record; none when the text is anything else.
std::optional<std::vector<Assignment>> read_assignments(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Assignment> out;
  for (JsonValue& pair : parsed->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return std::nullopt;
    out.push_back({std::move(pair.as_array()[0].as_string()), std::move(pair.as_array()[1])});
  }
  return out;
}

// Records after which the text indexes cannot be taken from their files: those that write
// or remove nodes, and the table statements that do so for a whole table (DROP TABLE
// removes its nodes, ALTER TABLE rewrites their payloads).
bool changes_nodes(const WalEntry& e) {
  return wal_entry_changes_nodes(e) || std::holds_alternative<wal::DropTable>(e) ||
         std::holds_alternative<wal::AlterTable>(e);
}

}  // namespace

void apply_wal_entry(Database& db, WalEntry& record) {
  std::visit(
      Overloaded{
          [&](wal::Put& r) { (void)db.apply_logged_put(r.slug, r.payload, r.stored); },
          [&](wal::Remove& r) { db.apply_remove(r.slug); },
          [&](wal::Link& r) {
            db.note_edge_type(r.edge_type);
            db.apply_link(r.from, r.to, r.edge_type);
          },
          [&](wal::LinkMeta& r) { (void)db.apply_link_meta(r.from, r.to, r.edge_type, r.meta); },
          [&](wal::Unlink& r) {
            db.note_edge_type(r.edge_type);
            db.apply_unlink(r.from, r.to, r.edge_type);
          },
          [&](wal::UnlinkWhere& r) { (void)db.apply_unlink_where(r.from, r.to, r.edge_type, r.props); },
          [&](wal::UpdateEdge& r) { (void)db.apply_update_edge(r.from, r.to, r.edge_type, r.props, r.sets); },
          [&](wal::CreateTable& r) {
            // Stored under the schema's own name, whatever the record's collection says.
            if (auto schema = table_schema_from_json_str(r.schema_json)) {
              std::string name = schema->collection;
              db.mutable_catalog().put(name, std::move(*schema));
            }
          },
          [&](wal::PutVector& r) {
            // Stored only: the open rebuilds the declared graphs after the replay.
            vector_indexes(db).apply_put_vector(node_id_of(r.slug), r.field, std::move(r.data));
          },
          [&](wal::CreateIndex& r) {
            if (auto m = index_method_from_name(r.method)) {
              create_index(db, r.collection, *m, r.fields);
            }
          },
          [&](wal::DropTable& r) { (void)execute_drop_table(db, stmt::DropTable{r.collection, true}); },
          [&](wal::DropIndex& r) {
            if (auto m = index_method_from_name(r.method)) {
              drop_index(db, r.collection, *m, r.field);
            }
          },
          [&](wal::AlterTable& r) {
            if (auto op = alter_table_op_from_json(r.op_json)) {
              (void)execute_alter_table(db, stmt::AlterTable{r.collection, std::move(*op)});
            }
          },
          [&](wal::Update& r) {
            auto steps = steps_from_json_text(r.steps_json);
            auto sets = read_assignments(r.updates_json);
            if (steps && sets) (void)run_update(db, *steps, *sets, r.now_ms);
          },
          [&](auto&) {},  // markers and unknown kinds are the replay loop's
      },
      record);
}

ReplayOutcome replay_wal(Database& db, WalReader& reader) {
  ReplayOutcome out;
  out.good_end = reader.position();
  std::optional<std::vector<WalEntry>> txn;
  std::string_view payload;
  WalEntry record;
  while (true) {
    WalReader::Next next = reader.next(payload);
    if (next == WalReader::Next::End) break;
    if (next == WalReader::Next::Damaged) {
      out.damaged = true;
      break;
    }
    if (!decode_wal_entry(payload, reader.binary(), record)) {
      out.damaged = out.undecodable = true;
      break;
    }
    out.good_end = reader.position();
    if (std::holds_alternative<wal::Unknown>(record)) continue;
    if (std::holds_alternative<wal::TxnBegin>(record)) {
      // A TxnBegin inside an open transaction drops the records of the unfinished one.
      txn.emplace();
      out.txn_start = reader.frame_start();
      continue;
    }
    if (std::holds_alternative<wal::TxnEnd>(record)) {
      if (!txn) continue;
      std::vector<WalEntry> records = std::move(*txn);
      txn.reset();
      for (WalEntry& r : records) {
        out.nodes_replayed |= changes_nodes(r);
        apply_wal_entry(db, r);
      }
      continue;
    }
    if (txn) {
      txn->push_back(std::move(record));
      record = wal::Unknown{};
      continue;
    }
    out.nodes_replayed |= changes_nodes(record);
    apply_wal_entry(db, record);
  }
  out.txn_open = txn.has_value();
  return out;
}

}  // namespace qd
