// The "op" name of each log record kind and its fields, in their fixed order, with their
// JSON member names. This one table drives the binary form (wal_record.cpp, which looks
// only at the field types) and the JSON form (wal_record_json.cpp, which uses the names
// and codecs), so the two cannot disagree on a kind's fields.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "format/json_members.h"
#include "format/wal_entry.h"

namespace qd::walrec {

using namespace planjson;

// now_ms: an integer of the i64 range, no fraction and no exponent (1.0 and 1e3 refused).
struct I64 {
  void write(int64_t v, std::string& out) const { out += std::to_string(v); }
  template <class T>
  R<T> read(JsonReader& r) const { return r.read_i64(); }
};

// PutVector data: numbers read to the nearest f32; NaN and the infinities travel as the
// strings "NaN", "Infinity" and "-Infinity" so a vector holding them survives a JSON log.
struct F32Data {
  void write(const std::vector<float>& v, std::string& out) const;
  R<std::vector<float>> read_list(JsonReader& r) const;
  template <class T>
  R<T> read(JsonReader& r) const { return read_list(r); }
};

// The "op" of each kind by variant index, for the writer and the reader alike.
inline constexpr std::array<const char*, std::variant_size_v<WalEntry>> kWalOpNames = {
    "put",        "remove",       "link",       "link_meta",  "unlink",      "unlink_where",
    "update_edge", "create_table", "put_vector", "create_index", "drop_table", "drop_index",
    "alter_table", "update",       "txn_begin",  "txn_end",    "unknown"};
inline constexpr uint8_t kWalOpUnknown = std::variant_size_v<WalEntry> - 1;
static_assert(std::is_same_v<std::variant_alternative_t<kWalOpUnknown, WalEntry>, wal::Unknown>);

// The kind index of a log record's "op" tag: "put" 0 ... "txn_end" 15, any other string
// kWalOpUnknown. Refuses a value that is not a JSON string ("variant identifier").
R<uint8_t> parse_wal_op_tag(JsonReader& r);

template <class T>
constexpr auto fields() {
  using namespace wal;
  if constexpr (std::is_same_v<T, Put>) {
    return members(member("slug", &T::slug, Str{}), member("payload", &T::payload, Str{}));
  } else if constexpr (std::is_same_v<T, Remove>) {
    return members(member("slug", &T::slug, Str{}));
  } else if constexpr (std::is_same_v<T, Link> || std::is_same_v<T, Unlink>) {
    return members(member("from", &T::from, Str{}), member("to", &T::to, Str{}),
                   member("edge_type", &T::edge_type, Str{}));
  } else if constexpr (std::is_same_v<T, LinkMeta>) {
    return members(member("from", &T::from, Str{}), member("to", &T::to, Str{}),
                   member("edge_type", &T::edge_type, Str{}), member("meta", &T::meta, Str{}));
  } else if constexpr (std::is_same_v<T, UnlinkWhere>) {
    return members(member("from", &T::from, Str{}), member("to", &T::to, Str{}),
                   member("edge_type", &T::edge_type, Str{}), member("props", &T::props, Str{}));
  } else if constexpr (std::is_same_v<T, UpdateEdge>) {
    return members(member("from", &T::from, Str{}), member("to", &T::to, Str{}),
                   member("edge_type", &T::edge_type, Str{}), member("props", &T::props, Str{}),
                   member("sets", &T::sets, Str{}));
  } else if constexpr (std::is_same_v<T, CreateTable>) {
    return members(member("collection", &T::collection, Str{}), member("schema_json", &T::schema_json, Str{}));
  } else if constexpr (std::is_same_v<T, PutVector>) {
    return members(member("slug", &T::slug, Str{}), member("field", &T::field, Str{}),
                   member("data", &T::data, F32Data{}));
  } else if constexpr (std::is_same_v<T, CreateIndex>) {
    return members(member("collection", &T::collection, Str{}), member("method", &T::method, Str{}),
                   member("fields", &T::fields, list_of(Str{})));
  } else if constexpr (std::is_same_v<T, DropTable>) {
    return members(member("collection", &T::collection, Str{}));
  } else if constexpr (std::is_same_v<T, DropIndex>) {
    return members(member("collection", &T::collection, Str{}), member("method", &T::method, Str{}),
                   member("field", &T::field, Str{}));
  } else if constexpr (std::is_same_v<T, AlterTable>) {
    return members(member("collection", &T::collection, Str{}), member("op_json", &T::op_json, Str{}));
  } else if constexpr (std::is_same_v<T, Update>) {
    return members(member("steps_json", &T::steps_json, Str{}), member("updates_json", &T::updates_json, Str{}),
                   member("now_ms", &T::now_ms, I64{}));
  } else {
    static_assert(std::is_same_v<T, TxnBegin> || std::is_same_v<T, TxnEnd> || std::is_same_v<T, Unknown>);
    return members();
  }
}

// The JSON form of a record (wal_record_json.cpp).
void write_json(const WalEntry& e, std::string& out);

template <size_t I>
using Kind = std::variant_alternative_t<I, WalEntry>;

}  // namespace qd::walrec
