#include "storage/replay.h"

#include <optional>
#include <utility>
#include <vector>

#include "catalog/declaration_rules.h"
#include "core/edge_keys.h"
#include "core/vector_index.h"
#include "exec/ddl_exec.h"
#include "exec/declared_put.h"
#include "exec/schema_json.h"
#include "exec/statement_exec.h"
#include "exec/views.h"
#include "index/index_decl.h"
#include "format/names.h"
#include "format/wal_record.h"
#include "query/step_json.h"
#include "sql/statement_parser.h"
#include "util/json.h"
#include "util/variant_list.h"

namespace qd {

namespace {

// [[field, value], ...] of an Update record, read with the reader the live values pass;
// none when the text is anything else, the reader's error when it refuses the text.
Result<std::optional<std::vector<Assignment>>> read_assignments(std::string_view text) {
  QD_ASSIGN_OR_RETURN(JsonValue parsed, parse_stored_json(text));
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Assignment> out;
  for (JsonValue& pair : parsed.as_array()) {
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

Result<IndexMethod> logged_method(const std::string& name) {
  if (std::optional<IndexMethod> m = index_method_from_name(name)) return *m;
  return fail(Error::invalid_data("an index of the unknown method '" + name + "'"));
}

}  // namespace

Status apply_wal_entry(Database& db, WalEntry& record) {
  return std::visit(
      Overloaded{
          [&](wal::Put& r) -> Status {
            QD_TRY(check_logged_put(db, r.slug, r.payload));
            QD_TRY(db.apply_logged_put(r.slug, r.payload, r.stored, /*checked=*/true, r.in_place));
            note_replayed_put(db, r.slug);
            return {};
          },
          [&](wal::Remove& r) -> Status {
            if (std::optional<std::string> refused = slug_refusal(r.slug)) return fail(Error::text(*refused));
            db.apply_remove(r.slug);
            return {};
          },
          // The ends an added edge may join are the live link's (an empty key, `t/`, no node).
          [&](wal::Link& r) -> Status {
            QD_TRY(check_link_names(r.from, r.to, r.edge_type, /*adds=*/true));
            db.note_edge_type(r.edge_type);
            db.apply_link(r.from, r.to, r.edge_type);
            return {};
          },
          [&](wal::LinkMeta& r) -> Status {
            QD_ASSIGN_OR_RETURN(JsonValue meta, parse_stored_json(r.meta));
            QD_TRY(db.check_link_meta_write(r.from, r.to, r.edge_type, meta));
            return db.apply_link_meta(r.from, r.to, r.edge_type, r.meta);
          },
          [&](wal::Unlink& r) -> Status {
            QD_TRY(check_link_names(r.from, r.to, r.edge_type));
            db.note_edge_type(r.edge_type);
            db.apply_unlink(r.from, r.to, r.edge_type);
            return {};
          },
          [&](wal::UnlinkWhere& r) -> Status {
            QD_TRY(db.apply_unlink_where(r.from, r.to, r.edge_type, r.props));
            return {};
          },
          [&](wal::UpdateEdge& r) -> Status {
            QD_TRY(db.apply_update_edge(r.from, r.to, r.edge_type, r.props, r.sets));
            return {};
          },
          [&](wal::CreateTable& r) -> Status {
            auto schema = table_schema_from_json_str(r.schema_json);
            if (!schema) return fail(Error::invalid_data("a table declaration that does not read"));
            if (schema->collection != r.collection)
              return fail(Error::invalid_data("a table declaration under another name than its record's"));
            // What CREATE TABLE refuses, a replay refuses, rows already there included; a view's
            // record is its CREATE's or REFRESH's, whose kinds are its query's.
            if (schema->view_columns) {
              QD_TRY(check_view_record(db, *schema));
              QD_TRY(check_replayed_view_rows(db, *schema));
              load_view_record(db, std::move(*schema));
              return {};
            }
            QD_TRY(check_create_table(db, *schema));
            db.mutable_catalog().load(std::move(*schema));
            return {};
          },
          [&](wal::PutVector& r) -> Status {
            QD_TRY(check_put_vector(db, r.slug, r.field, r.data));
            // Stored only: the open rebuilds the declared graphs after the replay.
            vector_indexes(db).apply_put_vector(node_id_of(r.slug), r.field, std::move(r.data));
            return {};
          },
          [&](wal::CreateIndex& r) -> Status {
            QD_ASSIGN_OR_RETURN(IndexMethod m, logged_method(r.method));
            QD_TRY(check_index_declaration(db, r.collection, m, r.fields, r.name));
            create_index(db, r.collection, m, r.fields, r.name);
            return {};
          },
          [&](wal::DropTable& r) -> Status {
            QD_TRY(execute_drop_table(db, stmt::DropTable{r.collection, /*if_exists=*/false}));
            return {};
          },
          [&](wal::DropIndex& r) -> Status {
            QD_ASSIGN_OR_RETURN(IndexMethod m, logged_method(r.method));
            QD_TRY(execute_drop_index(db, stmt::DropIndex{r.collection, r.field, m, /*if_exists=*/false}));
            return {};
          },
          [&](wal::AlterTable& r) -> Status {
            auto op = alter_table_op_from_json(r.op_json);
            if (!op) return fail(Error::invalid_data("an ALTER TABLE whose operation does not read"));
            QD_TRY(check_alter_op(*op));
            QD_TRY(execute_alter_table(db, stmt::AlterTable{r.collection, std::move(*op)}));
            return {};
          },
          [&](wal::Update& r) -> Status {
            auto steps = steps_from_json_text(r.steps_json);
            QD_ASSIGN_OR_RETURN(auto sets, read_assignments(r.updates_json));
            if (!steps || !sets) return fail(Error::invalid_data("an UPDATE whose steps or SET list does not read"));
            SeenNameCopies assigned;
            for (const Assignment& a : *sets) QD_TRY(check_update_field(assigned, a.field));
            QD_TRY(run_update(db, *steps, *sets, r.now_ms));
            return {};
          },
          [&](wal::Unknown&) -> Status { return fail(Error::invalid_data("a record of a kind this build does not know")); },
          [&](auto&) -> Status { return {}; },  // the transaction markers are the replay loop's
      },
      record);
}

ReplayOutcome replay_wal(Database& db, WalReader& reader) {
  ReplayOutcome out;
  out.good_end = reader.position();
  // The records of an open transaction, each with the start of its frame.
  std::optional<std::vector<std::pair<uint64_t, WalEntry>>> txn;
  std::string_view payload;
  WalEntry record;
  // Applies one record; false once one cannot be applied, which ends the replay.
  auto apply = [&](uint64_t at, WalEntry& r) {
    out.nodes_replayed |= changes_nodes(r);
    if (Status st = apply_wal_entry(db, r); !st) {
      out.refused = std::move(st.error());
      out.refused_at = at;
      return false;
    }
    return true;
  };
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
    // No write nests a unit or ends one it did not begin (a unit taken back is cut or zeroed
    // out of the log): a replay that took such a marker would drop or split acknowledged
    // writes without a word.
    const bool begins = std::holds_alternative<wal::TxnBegin>(record);
    if ((begins && txn) || (std::holds_alternative<wal::TxnEnd>(record) && !txn)) {
      out.refused = Error::invalid_data(begins ? "a transaction's start inside an unfinished transaction, which no write logs"
                                               : "a transaction's end outside any transaction, which no write logs");
      out.refused_at = reader.frame_start();
      return out;
    }
    if (begins) {
      txn.emplace();
      out.txn_start = reader.frame_start();
      continue;
    }
    if (std::holds_alternative<wal::TxnEnd>(record)) {
      std::vector<std::pair<uint64_t, WalEntry>> records = std::move(*txn);
      txn.reset();
      for (auto& [at, r] : records)
        if (!apply(at, r)) return out;
      continue;
    }
    if (txn) {
      txn->emplace_back(reader.frame_start(), std::move(record));
      record = wal::Unknown{};
      continue;
    }
    if (!apply(reader.frame_start(), record)) return out;
  }
  out.txn_open = txn.has_value();
  return out;
}

}  // namespace qd
