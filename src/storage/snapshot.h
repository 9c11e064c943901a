// snapshot.json: a 16-byte header ("QDSNAP" and two zero bytes, the format version as a
// u32 little-endian, then the file's checksum as a u32) and the compact JSON text of one
// root record, Snapshot. The checksum is the CRC-32C of bytes 0 to 11 followed by the text;
// it is never 0 (the writer appends a line break to the text until it is not), so 0 there
// marks a file written before the checksum, which reads unchecked. A file whose first 16
// bytes are not the magic and a version is headerless: its text starts at byte 0, unchecked.
// Writers always write the header.
//
// Root members in declared order (also the order of the array form, which needs at least
// the first ten values): version, is_disk_backed, has_vector_files, topology_in_files,
// nodes, edges, schemas, vectors, hnsw_indexes, btree_indexes, gin_indexes. The object form
// may also hold data_files (the checkpoint's file checks, see SnapFile), wal_tie (the tie
// in the header of the log the checkpoint started, format/wal_frame.h), view_columns and
// other_prefix_tables, which have no place
// in the array form. `version`,
// `nodes` and `edges` are required; missing flags read false; an optional list that is
// missing or null is absent, written only when present (an empty one as []); gin_indexes is
// never written and read with any value, then dropped. Arrays and objects nest at most 127
// deep, the root counting as 1. The records of the lists are in snapshot_records.h.
//
// The reader parses straight into the records (only node payloads and edge attributes
// become JsonValue trees); a file is mapped, not copied, so a snapshot of hundreds of MB
// costs its records and not its text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema_types.h"
#include "storage/snapshot_records.h"
#include "util/byte_image.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace qd {

// The newest snapshot format this build reads and the one it writes.
inline constexpr uint32_t kSnapshotFormat = 3;
inline constexpr size_t kSnapshotHeaderSize = 16;
inline constexpr std::string_view kSnapshotMagic{"QDSNAP\0\0", 8};

// One data file of a checkpoint's set as the checkpoint left it: its name in the directory,
// its length and the CRC-32C of those bytes. payloads.bin grows after the checkpoint; its
// entry covers the part written by then, which the checkpoint's nodes point into.
struct SnapFile {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32c = 0;
  bool operator==(const SnapFile&) const = default;
};

struct Snapshot {
  uint32_t version = kSnapshotFormat;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // The root member data_files, after the others: written when present, read from the
  // object form only, skipped by readers that do not know it.
  std::optional<std::vector<SnapFile>> data_files;
  // The root member wal_tie, after data_files, likewise: the tie that wal.log must carry to
  // be the log of this checkpoint. Absent in a snapshot of an older build, whose log is
  // taken as it is.
  std::optional<uint32_t> wal_tie;
  // The root member view_columns, after wal_tie, likewise: the column kinds of materialized
  // views (Catalog::view_columns), kept apart from the tables of `schemas`.
  std::optional<std::vector<TableSchema>> view_columns;
  // The root member other_prefix_tables, after view_columns, likewise: with the topology in
  // files, the tables some of whose rows' slugs begin with another name than the table's
  // (Database::keeps_other_prefixes), so a paged open answers a `_key` lookup without reading
  // every slug first. Absent in a snapshot of an older build: the open reads the slugs.
  std::optional<std::vector<std::string>> other_prefix_tables;

  // The root record's compact text, without the header. Cannot fail.
  std::string to_json() const;
  void write_json(std::string& out) const;
  // The whole file: header with version 3 and the checksum, then the text.
  std::string to_file_bytes() const;
  // The same with the root member gin_indexes holding `generation`, a number drawn for this
  // one file: readers skip the member, and the bytes, whose hash stamps the text index files
  // written beside them, differ from every other snapshot's.
  std::string to_file_bytes(uint64_t generation) const;

  // The root record at the reader's position; only white space may follow it. The reader
  // must bound nesting at 127 levels (JsonReadOptions' default). The version rule is the
  // caller's (see decode_snapshot_file).
  static JsonResult<Snapshot> from_reader(JsonReader& r);
  // The same over the text alone (no header).
  static JsonResult<Snapshot> from_slice(std::string_view text);

  bool operator==(const Snapshot&) const = default;
};

// The refusal of a snapshot format newer than this build reads, for a file whose checksum
// holds (so the version is the one its writer wrote): "this database was written by a
// newer quendal (snapshot format v<version>; ...)" and two lines of advice.
std::string newer_snapshot_format_error(uint32_t version);
// The same refusal for a file without a checksum, whose version may as well be damaged:
// "quendal: the version field of `<file>` reads <version> (snapshot format v<version>;
// ...)" and what to do in either case.
std::string unchecked_snapshot_version_error(std::string_view file, uint32_t version);

// Appends the 16 header bytes for `version`, the checksum left 0 (a file without one).
void write_snapshot_header(std::string& out, uint32_t version = kSnapshotFormat);
// Puts the checksum into the header of a whole file that starts with one, first appending
// line breaks to its text while the checksum would be 0.
void seal_snapshot_file(std::string& file);

// Where a file's text starts (16 or 0), the header's version and its checksum, from its
// first bytes.
struct SnapshotHeader {
  std::optional<uint32_t> version;  // none for a headerless file
  uint32_t checksum = 0;            // 0: none (a headerless file or one written before it)
  size_t text_offset = 0;
};
SnapshotHeader read_snapshot_header(std::string_view file_bytes);

// Why a snapshot file was refused: a checksum that differs (`damaged`), a format newer
// than this build (its version, and whether the checksum vouched for it), or text that
// does not parse (with the reader's message and position).
struct SnapshotReadError {
  bool damaged = false;
  // With `damaged`, what the record holds that no checkpoint writes (empty: the checksum).
  std::string unwritten;
  std::optional<uint32_t> newer_version;
  bool version_checked = false;
  JsonError parse;
  // The text for a file named `file`: "quendal: `<file>` is damaged: ...", one of the two
  // version refusals, or the reader's message with its position.
  std::string message(std::string_view file = "snapshot.json") const;
};

// A whole snapshot file in memory (the directory open maps it; the remote open has its
// bytes): the header and its checksum, the root record, then the version rule. A checksum
// that differs is refused first, then a version of 4 or more in the header before the text
// is read, then one in the root record.
std::expected<Snapshot, SnapshotReadError> decode_snapshot_file(std::string_view file_bytes);

// Reads the snapshot file at `path`. None when its metadata cannot be read (no snapshot).
// Errors: the OS error of a file that exists but cannot be opened or mapped; a checksum
// that differs and the refusal of a newer format (Error::invalid_data with
// SnapshotReadError's text for `path`); text that does not parse (Error::invalid_data
// "could not read snapshot `<path>`: <message> at line L column C").
Result<std::optional<Snapshot>> read_snapshot_file(const std::string& path);

// The same, keeping the mapped file (its bytes) and the identity of the file read.
struct SnapshotFile {
  Snapshot snapshot;
  ByteImage image;
  FileIdentity identity;
};
Result<std::optional<SnapshotFile>> read_snapshot_file_kept(const std::string& path);

}  // namespace qd
