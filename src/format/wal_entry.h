// WalEntry: one record of the write-ahead log, the vocabulary of changes that every write
// path builds before it changes memory. Plain data; its byte forms (binary and JSON) are in
// wal_record.h, the log file in storage/.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qd::wal {

// `stored` marks a payload logged exactly as it was stored (system fields included): replay
// stores it byte for byte instead of stamping it anew. `in_place` marks a rewrite of a node
// that stays in its collection (UPDATE, ALTER TABLE): the node keeps its place in the
// collection's scan order, where a put moves it to the end. Both byte forms carry the marks
// where other readers skip them (trailing bytes / extra members), so an older reader takes
// such a record as the stored put it was before.
struct Put {
  std::string slug, payload;
  bool stored = false;
  bool in_place = false;
  bool operator==(const Put&) const = default;
};
struct Remove {
  std::string slug;
  bool operator==(const Remove&) const = default;
};
struct Link {
  std::string from, to, edge_type;
  bool operator==(const Link&) const = default;
};
struct LinkMeta {
  std::string from, to, edge_type, meta;
  bool operator==(const LinkMeta&) const = default;
};
struct Unlink {
  std::string from, to, edge_type;
  bool operator==(const Unlink&) const = default;
};
struct UnlinkWhere {
  std::string from, to, edge_type, props;
  bool operator==(const UnlinkWhere&) const = default;
};
struct UpdateEdge {
  std::string from, to, edge_type, props, sets;
  bool operator==(const UpdateEdge&) const = default;
};
struct CreateTable {
  std::string collection, schema_json;
  bool operator==(const CreateTable&) const = default;
};
struct PutVector {
  std::string slug, field;
  std::vector<float> data;
  bool operator==(const PutVector& o) const;  // bitwise on data (NaN equals itself)
};
// `name`: the name CREATE INDEX gave the declaration, empty for none. Both byte forms carry it
// only when given (a trailing field, an extra member), so an unnamed record keeps its bytes.
struct CreateIndex {
  std::string collection, method;
  std::vector<std::string> fields;
  std::string name;
  bool operator==(const CreateIndex&) const = default;
};
struct DropTable {
  std::string collection;
  bool operator==(const DropTable&) const = default;
};
struct DropIndex {
  std::string collection, method, field;
  bool operator==(const DropIndex&) const = default;
};
struct AlterTable {
  std::string collection, op_json;
  bool operator==(const AlterTable&) const = default;
};
struct Update {
  std::string steps_json, updates_json;
  int64_t now_ms = 0;
  bool operator==(const Update&) const = default;
};
struct TxnBegin {
  bool operator==(const TxnBegin&) const = default;
};
struct TxnEnd {
  bool operator==(const TxnEnd&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

inline bool PutVector::operator==(const PutVector& o) const {
  if (slug != o.slug || field != o.field || data.size() != o.data.size()) return false;
  for (size_t i = 0; i < data.size(); ++i) {
    if (__builtin_memcmp(&data[i], &o.data[i], sizeof(float)) != 0) return false;
  }
  return true;
}

}  // namespace qd::wal

namespace qd {

// The 17 kinds in declaration order; the variant index is the kind index of the JSON form
// ("put" 0 ... "txn_end" 15, "unknown" 16). The binary tags are numbered differently.
using WalEntry = std::variant<wal::Put, wal::Remove, wal::Link, wal::LinkMeta, wal::Unlink, wal::UnlinkWhere,
                              wal::UpdateEdge, wal::CreateTable, wal::PutVector, wal::CreateIndex, wal::DropTable,
                              wal::DropIndex, wal::AlterTable, wal::Update, wal::TxnBegin, wal::TxnEnd, wal::Unknown>;

// The kinds that change node payloads or vectors (a replay of one rebuilds the text and
// vector indexes at open).
inline bool wal_entry_changes_nodes(const WalEntry& e) {
  return std::holds_alternative<wal::Put>(e) || std::holds_alternative<wal::Remove>(e) ||
         std::holds_alternative<wal::PutVector>(e) || std::holds_alternative<wal::Update>(e);
}

}  // namespace qd
