/*
 * Encodes the snapshot file and reads it back. Writing runs write_json over the kRoot member
 * table, then reopens the root object to append the members that only the object form holds; the
 * header is written with a zero checksum and seal_snapshot_file fills it in last. Reading runs
 * through decode_snapshot_file: it checks the header checksum, then the header version, then
 * parses with from_reader (which picks the array form's or the object form's key list), then
 * checks the root version and looks for repeated entries. read_snapshot_file_kept maps the file
 * and turns each refusal into an invalid_data error.
 */
#include "storage/snapshot.h"

#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include <sys/stat.h>
#include <absl/container/flat_hash_set.h>

#include "exec/schema_json.h"
#include "format/json_members.h"
#include "util/byte_image.h"
#include "util/byte_order.h"
#include "util/crc.h"

namespace qd {

using namespace planjson;

namespace {

// This trait lets Records serve both the required vectors (nodes, edges) and the optional lists
// with one template.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A list of records with their own writer and list reader (snapshot_records.h); an
// optional list is left out when absent.
template <class T>
struct Records {
  // An absent optional list is left out; a required vector is never left out, even when it is
  // empty.
  template <class L>
  bool omit(const L& list) const {
    if constexpr (kIsOptional<L>) {
      return !list.has_value();
    } else {
      return false;
    }
  }
  // Expects a present list: an optional is dereferenced without a check, so omit must be asked
  // first.
  template <class L>
  void write(const L& list, std::string& out) const {
    const std::vector<T>* v;
    if constexpr (kIsOptional<L>) {
      v = &*list;
    } else {
      v = &list;
    }
    out += '[';
    for (size_t i = 0; i < v->size(); ++i) {
      if (i) out += ',';
      (*v)[i].to_json(out);
    }
    out += ']';
  }
  // Hands the whole list to the record's own from_reader. For nodes and edges that is a plain
  // vector; for vectors, HNSW indexes and B-trees it is a Nullable list, where null reads as
  // absent.
  template <class L>
  R<L> read(JsonReader& r) const { return T::from_reader(r); }
};

// The static_cast picks the overload of table_schema_to_json with this signature. OmitNone leaves
// an absent schemas list out of the text.
constexpr auto kSchemas =
    OmitNone{list_of(Via<TableSchema>{static_cast<void (*)(const TableSchema&, std::string&)>(table_schema_to_json),
                                      read_table_schema})};

// Every member but gin_indexes, which only to_file_bytes(generation) writes.
constexpr auto kRoot = members(
    member("version", &Snapshot::version, kU32), member("is_disk_backed", &Snapshot::is_disk_backed, Bool{}),
    member("has_vector_files", &Snapshot::has_vector_files, Bool{}),
    member("topology_in_files", &Snapshot::topology_in_files, Bool{}),
    member("nodes", &Snapshot::nodes, Records<SnapNode>{}), member("edges", &Snapshot::edges, Records<SnapEdge>{}),
    member("schemas", &Snapshot::schemas, kSchemas), member("vectors", &Snapshot::vectors, Records<SnapVector>{}),
    member("hnsw_indexes", &Snapshot::hnsw_indexes, Records<SnapHnsw>{}),
    member("btree_indexes", &Snapshot::btree_indexes, Records<SnapBtree>{}));

// Each data file is an object of name, size and crc32c.
constexpr auto kDataFiles = list_of(object_of(
    members(member("name", &SnapFile::name, Str{}), member("size", &SnapFile::size, kU64),
            member("crc32c", &SnapFile::crc32c, kU32)),
    "struct SnapFile"));

// kRoot has ten members, so gin_indexes sits at index 10, data_files at 11, wal_tie at 12,
// view_columns at 13 and other_prefix_tables at 14.
constexpr size_t kGinIndexes = kMemberCount<decltype(kRoot)>;
constexpr size_t kDataFilesAt = kGinIndexes + 1;
constexpr size_t kWalTieAt = kDataFilesAt + 1;
constexpr size_t kViewColumnsAt = kWalTieAt + 1;
constexpr size_t kOtherPrefixesAt = kViewColumnsAt + 1;
// The object form's names: the array form's eleven, then data_files, wal_tie, view_columns
// and other_prefix_tables.
constexpr std::array<const char*, kOtherPrefixesAt + 1> kObjectKeys = [] {
  // This is built at compile time: kRoot's ten written names, then the five names that kRoot does
  // not write.
  std::array<const char*, kOtherPrefixesAt + 1> keys{};
  auto written = member_keys(kRoot);
  for (size_t i = 0; i < written.size(); ++i) keys[i] = written[i];
  keys[kGinIndexes] = "gin_indexes";
  keys[kDataFilesAt] = "data_files";
  keys[kWalTieAt] = "wal_tie";
  keys[kViewColumnsAt] = "view_columns";
  keys[kOtherPrefixesAt] = "other_prefix_tables";
  return keys;
}();
constexpr auto kNames = list_of(Str{});
// Holds the first eleven names, through gin_indexes. An array root therefore cannot hold
// data_files or the later members.
constexpr std::span<const char* const> kRootKeys(kObjectKeys.data(), kDataFilesAt);

// Object form: version, nodes and edges required. Array form: a missing flag can only come
// with a missing `nodes`, so every array needs the first ten values; the eleventh may go.
constexpr StructRules kRootRules{0b110001, 10};

}  // namespace

std::string newer_snapshot_format_error(uint32_t version) {
  return "this database was written by a newer quendal (snapshot format v" + std::to_string(version) +
         "; this build supports up to v" + std::to_string(kSnapshotFormat) +
         "). Your data is intact \xE2\x80\x94 this is a version check, not corruption.\n"
         "  \xE2\x86\x92 Upgrade quendal to the version that wrote it, then open normally.\n"
         "  \xE2\x86\x92 Or open it with that newer quendal and run `quendal migrate <db>` to rewrite it in a format "
         "this build can read.";
}

// The object-only members go after kRoot's text by dropping its closing brace and reopening the
// object. to_file_bytes(generation) then appends gin_indexes after all of them.
void Snapshot::write_json(std::string& out) const {
  write_object(*this, kRoot, out);
  // With none of them present, the text is exactly write_object's output.
  if (!data_files && !wal_tie && !view_columns && !other_prefix_tables) return;
  out.pop_back();  // the root object's closing brace; the root always has members
  if (data_files) {
    out += ",\"data_files\":";
    kDataFiles.write(*data_files, out);
  }
  if (wal_tie) {
    out += ",\"wal_tie\":";
    // Written as a bare decimal, which the reader takes back as a u32.
    out += std::to_string(*wal_tie);
  }
  if (view_columns) {
    out += ",\"view_columns\":";
    // The optional itself is passed, as kSchemas takes it for `schemas`.
    kSchemas.write(view_columns, out);
  }
  if (other_prefix_tables) {
    out += ",\"other_prefix_tables\":";
    kNames.write(*other_prefix_tables, out);
  }
  out += '}';
}

std::string unchecked_snapshot_version_error(std::string_view file, uint32_t version) {
  std::string v = std::to_string(version);
  return "quendal: the version field of `" + std::string(file) + "` reads " + v + " (snapshot format v" + v +
         "; this build supports up to v" + std::to_string(kSnapshotFormat) +
         "): a newer quendal wrote it, or the field is damaged; the file has no checksum to tell which.\n"
         "  \xE2\x86\x92 If a newer quendal wrote it, open it with that version, or run its `quendal migrate <db>` "
         "to rewrite it in a format this build can read.\n"
         "  \xE2\x86\x92 Otherwise the file is damaged: restore it from a copy. Nothing in the directory was changed.";
}

std::string Snapshot::to_json() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

// The checksum covers the text, so seal_snapshot_file must run after write_json.
std::string Snapshot::to_file_bytes() const {
  std::string out;
  write_snapshot_header(out);
  write_json(out);
  seal_snapshot_file(out);
  return out;
}

// Reopening works because write_json always ends with the root's '}'. from_reader skips
// gin_indexes, so the generation changes the bytes and not the record.
std::string Snapshot::to_file_bytes(uint64_t generation) const {
  std::string out;
  write_snapshot_header(out);
  write_json(out);
  out.pop_back();  // the root object's closing brace; the root always has members
  out += ",\"gin_indexes\":";
  out += std::to_string(generation);
  out += '}';
  seal_snapshot_file(out);
  return out;
}

JsonResult<Snapshot> Snapshot::from_reader(JsonReader& r) {
  Snapshot s;
  // A record without `version` is refused, so the preset 3 never stands for a missing one.
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  // An object root may use all fifteen names; an array root only the first eleven.
  std::span<const char* const> keys = t == JsonToken::Object ? std::span<const char* const>(kObjectKeys) : kRootKeys;
  QD_TRY(read_struct_fields(
      r, "struct Snapshot", keys,
      [&](size_t i) -> R<void> {
        // Skipped whatever its value is, so any generation number reads.
        if (i == kGinIndexes) return r.skip_value();
        if (i == kDataFilesAt) {
          // Nullable makes a null read the same as a missing member: absent.
          QD_ASSIGN_OR_RETURN(s.data_files, (Nullable{kDataFiles}.read<std::optional<std::vector<SnapFile>>>(r)));
          return {};
        }
        if (i == kWalTieAt) {
          QD_ASSIGN_OR_RETURN(s.wal_tie, (Nullable{kU32}.read<std::optional<uint32_t>>(r)));
          return {};
        }
        if (i == kViewColumnsAt) {
          QD_ASSIGN_OR_RETURN(s.view_columns, kSchemas.read<std::optional<std::vector<TableSchema>>>(r));
          return {};
        }
        if (i == kOtherPrefixesAt) {
          QD_ASSIGN_OR_RETURN(s.other_prefix_tables, (Nullable{kNames}.read<std::optional<std::vector<std::string>>>(r)));
          return {};
        }
        // Indices 0 through 9 are kRoot's own members.
        return read_member_at(r, s, kRoot, i);
      },
      kRootRules));
  // The line breaks that seal_snapshot_file may append are white space, which finish accepts.
  QD_TRY(r.finish());
  return s;
}

JsonResult<Snapshot> Snapshot::from_slice(std::string_view text) {
  JsonReader r(text);
  return from_reader(r);
}

namespace {

// The checksum sits where older files hold the zero upper half of a u64 version, which
// every reader of the format skips.
constexpr size_t kChecksumAt = 12;

// The CRC-32C of the magic, the version and the text: the header but for the checksum.
uint32_t snapshot_checksum(std::string_view file_bytes) {
  // The CRC runs over bytes 0 through 11, then continues from byte 16 over the text, stepping over
  // the checksum's own four bytes. The bytes must hold a full header: decode_snapshot_file calls
  // this only when read_snapshot_header found a non-zero checksum, which needs at least 16 bytes.
  uint32_t crc = crc32c(file_bytes.data(), kChecksumAt);
  return crc32c(file_bytes.data() + kSnapshotHeaderSize, file_bytes.size() - kSnapshotHeaderSize, crc);
}

}  // namespace

// The version goes in as eight bytes. Its upper four, at byte 12, are the checksum slot, so the
// header reads unchecked until it is sealed.
void write_snapshot_header(std::string& out, uint32_t version) {
  out += kSnapshotMagic;
  put_u64(out, version);
}

void seal_snapshot_file(std::string& file) {
  uint32_t crc = snapshot_checksum(file);
  // 0 stands for "no checksum"; white space after the root is part of the format.
  while (crc == 0) {
    file += '\n';
    crc = snapshot_checksum(file);
  }
  // Overwrites the four zero bytes at 12 through 15.
  store_u32(file.data() + kChecksumAt, crc);
}

// A file that is too short or has a wrong magic gets the defaults: no version, checksum 0, text at
// byte 0.
SnapshotHeader read_snapshot_header(std::string_view file_bytes) {
  if (file_bytes.size() < kSnapshotHeaderSize || file_bytes.substr(0, kSnapshotMagic.size()) != kSnapshotMagic) {
    return {};
  }
  // Reads only the low half of the u64 version at byte 8; the upper half is the checksum.
  return {load_u32(file_bytes, kSnapshotMagic.size()), load_u32(file_bytes, kChecksumAt), kSnapshotHeaderSize};
}

std::string SnapshotReadError::message(std::string_view file) const {
  // A repeated entry also sets `damaged`, with its description in `unwritten`. An empty
  // `unwritten` means the checksum differed.
  if (damaged) {
    return "quendal: `" + std::string(file) + "` is damaged: " +
           (unwritten.empty() ? std::string("its checksum differs from the one in its header") : unwritten);
  }
  if (newer_version) {
    return version_checked ? newer_snapshot_format_error(*newer_version)
                           : unchecked_snapshot_version_error(file, *newer_version);
  }
  return parse.full_message();
}

namespace {

// A section naming one thing twice: a checkpoint writes each table, view, vector and data
// file once, and a reader taking either entry would lose the other without a word.
std::string repeated_entry(const Snapshot& s) {
  // Returns the first key seen twice, or empty when there is none.
  auto first_repeat = [](const auto& entries, auto key, const char* what) -> std::string {
    absl::flat_hash_set<std::string> seen;
    for (const auto& e : entries)
      if (std::string k = key(e); !seen.insert(k).second) return std::string(what) + " " + k + " twice";
    return {};
  };
  // Keys are shown in JSON quoting, so a name with quotes or control characters reads
  // unambiguously.
  auto quoted = [](const std::string& t) { return JsonValue(t).to_json(); };
  std::string found;
  if (s.schemas)
    found = first_repeat(*s.schemas, [&](const TableSchema& t) { return quoted(t.collection); }, "it declares the table");
  if (found.empty() && s.view_columns)
    found = first_repeat(*s.view_columns, [&](const TableSchema& t) { return quoted(t.collection); },
                         "it records the materialized view");
  if (found.empty() && s.vectors)
    found = first_repeat(*s.vectors, [&](const SnapVector& v) { return quoted(v.slug) + " field " + quoted(v.field); },
                         "it holds a vector of");
  if (found.empty() && s.data_files)
    found = first_repeat(*s.data_files, [&](const SnapFile& f) { return quoted(f.name); }, "data_files lists");
  return found;
}

}  // namespace

std::expected<Snapshot, SnapshotReadError> decode_snapshot_file(std::string_view file_bytes) {
  SnapshotHeader header = read_snapshot_header(file_bytes);
  SnapshotReadError refused;
  // Only a header with a non-zero checksum vouches for its version.
  refused.version_checked = header.checksum != 0;
  if (refused.version_checked && snapshot_checksum(file_bytes) != header.checksum) {
    refused.damaged = true;
    return std::unexpected(std::move(refused));
  }
  // A header version of 4 or more is refused before parsing, so a newer format's text is never
  // parsed.
  if (header.version && *header.version > kSnapshotFormat) {
    refused.newer_version = header.version;
    return std::unexpected(std::move(refused));
  }
  auto snap = Snapshot::from_slice(file_bytes.substr(header.text_offset));
  if (!snap) {
    refused.parse = std::move(snap.error());
    return std::unexpected(std::move(refused));
  }
  // Still needed for a headerless file, whose only version is the root record's.
  if (snap->version > kSnapshotFormat) {
    refused.newer_version = snap->version;
    return std::unexpected(std::move(refused));
  }
  // The sections are checked in this order: schemas, view_columns, vectors, data_files. The first
  // repeat found is reported, as damage.
  if (std::string repeat = repeated_entry(*snap); !repeat.empty()) {
    refused.damaged = true;
    refused.unwritten = std::move(repeat);
    return std::unexpected(std::move(refused));
  }
  return std::move(*snap);
}

Result<std::optional<Snapshot>> read_snapshot_file(const std::string& path) {
  QD_ASSIGN_OR_RETURN(std::optional<SnapshotFile> file, read_snapshot_file_kept(path));
  if (!file) return std::optional<Snapshot>();
  return std::optional<Snapshot>(std::move(file->snapshot));
}

Result<std::optional<SnapshotFile>> read_snapshot_file_kept(const std::string& path) {
  QD_ASSIGN_OR_RETURN(bool there, file_exists(path));
  // A missing file is no snapshot, not an error.
  if (!there) return std::optional<SnapshotFile>();
  SnapshotFile file;
  QD_ASSIGN_OR_RETURN(file.image, ByteImage::map_file(path, file.identity));
  auto snap = decode_snapshot_file(file.image.bytes());
  if (!snap) {
    // Damage and version refusals carry their own full text; only a parse error gets the "could
    // not read snapshot" prefix.
    if (snap.error().damaged || snap.error().newer_version) return fail(Error::invalid_data(snap.error().message(path)));
    return fail(Error::invalid_data("could not read snapshot `" + path + "`: " + snap.error().message(path)));
  }
  file.snapshot = std::move(*snap);
  return std::optional<SnapshotFile>(std::move(file));
}

}  // namespace qd
