#include "remote/remote_open.h"

#include <openssl/sha.h>

#include "core/file_setup.h"
#include "core/topology_view.h"
#include "format/index_stamp.h"
#include "format/manifest.h"
#include "remote/block_cache.h"
#include "storage/atomic_file.h"
#include "storage/checkpoint.h"
#include "storage/file_checks.h"
#include "storage/index_files.h"
#include "storage/refusing_log.h"
#include "storage/snapshot.h"

namespace qd {

namespace {

// Index files of 12 bytes or fewer hold no index: their magic and count only.
constexpr uint64_t kEmptyIndexFileSize = 12;
// A manifest names each file of a database in a line: one far longer is no manifest, and is
// not read into memory whole.
constexpr uint64_t kManifestMostBytes = uint64_t(16) << 20;

struct Remote {
  std::shared_ptr<S3Client> store;
  std::string_view prefix;
  const Manifest& manifest;

  const Segment* listed(std::string_view name) const {
    for (const Segment& s : manifest.segments)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::optional<uint64_t> listed_size(std::string_view name) const {
    const Segment* s = listed(name);
    return s ? std::optional<uint64_t>(s->size) : std::nullopt;
  }
  struct Fetched {
    Result<std::string> bytes;
    bool damaged = false;  // the object never matched its listed size and CRC-32
    bool absent = false;   // the object is not there (see fetch_checked)
  };
  // A listed file must arrive at its listed size and CRC-32: another body is a failed
  // request. A file is absent when the store answers 404, or 403 when the manifest does not
  // list it (a caller that may not list the bucket is told 403 for a missing key).
  Fetched fetch_checked(std::string_view name) const {
    const Segment* s = listed(name);
    std::optional<ExpectedBody> expected;
    if (s) expected = ExpectedBody{s->size, s->crc32};
    S3Client::Outcome got = store->get(object_path(prefix, name), expected);
    if (!got.body) {
      return {fail(Error::io("fetching " + std::string(name) + ": " + got.error.text)), got.error.damaged,
              got.error.not_found || (got.error.denied && !s)};
    }
    return {std::move(*got.body)};
  }
  Result<std::string> fetch(std::string_view name) const { return std::move(fetch_checked(name).bytes); }
};

// The remote database's objects as the index kinds read them: only what the manifest lists,
// fetched whole. Nothing is written back.
class RemoteIndexFiles final : public IndexFileReader {
 public:
  explicit RemoteIndexFiles(const Remote& remote) : remote_(remote) {}
  std::vector<std::string> names() const override {
    std::vector<std::string> names;
    for (const Segment& s : remote_.manifest.segments) names.push_back(s.name);
    return names;
  }
  std::string path(std::string_view name) const override { return object_path(remote_.prefix, name); }
  // A file that holds no index, or that cannot be fetched, counts as absent: the kind then
  // rebuilds, as for one that was never published.
  std::optional<ByteImage> read(std::string_view name) const override {
    if (remote_.listed_size(name).value_or(0) <= kEmptyIndexFileSize) return std::nullopt;
    Result<std::string> bytes = remote_.fetch(name);
    if (!bytes) return std::nullopt;
    return ByteImage(std::move(*bytes));
  }
  bool exists(std::string_view name) const override { return remote_.listed(name) != nullptr; }
  bool writable() const override { return false; }
  void write_back(std::string_view name, const std::string& bytes) const override { (void)name, (void)bytes; }

 private:
  const Remote& remote_;
};

// One directory per remote payload file: bucket, prefix, generation, size and CRC-32 name
// it, so blocks of another database, of an older generation or of contents published again
// under the same generation are never found by this one.
std::string block_dir_name(const S3Client& store, std::string_view prefix, const Manifest& m, uint64_t total_len,
                           uint32_t crc32) {
  std::string id = store.bucket() + "\n" + object_path(prefix, "payloads.bin") + "\n" + std::to_string(m.generation) +
                   "\n" + std::to_string(total_len) + "\n" + std::to_string(crc32);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<S3Location> parse_s3_url(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("s3://")) return std::nullopt;
  std::string_view rest = url.substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return S3Location{std::string(rest), {}};
  return S3Location{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

uint64_t ram_tier_from_environment() {
  return whole_number_from_environment("QUENDAL_S3_RAM_TIER_BYTES", UINT64_MAX / 10).value_or(kDefaultRamBudget);
}

Result<std::unique_ptr<Database>> open_remote(std::shared_ptr<S3Client> store, std::string_view prefix,
                                              uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir,
                                              uint64_t ram_tier_bytes) {
  // No one states the manifest's size, so an answer cut short can only show as a manifest
  // that does not parse: that is asked for once more before the open gives up.
  std::optional<JsonResult<Manifest>> manifest;
  std::string manifest_date;
  for (int attempt = 0; attempt < 2 && !(manifest && *manifest); ++attempt) {
    S3Client::Outcome got = store->get(object_path(prefix, "manifest.json"), std::nullopt, kManifestMostBytes);
    if (!got.body) {
      // The location as opened, so a mistyped bucket or prefix shows; the client's text adds
      // the status and S3's code (NoSuchBucket, NoSuchKey), never a credential.
      const std::string folder = object_path(prefix, "");
      const std::string where = "s3://" + store->bucket() + (folder.empty() ? "" : "/" + folder);
      if (got.error.not_found) return fail(Error::io("no manifest found on remote at " + where + ": " + got.error.text));
      if (got.error.too_long) got.error.text += ", more than a manifest holds";
      return fail(Error::io("checking manifest at " + where + ": " + got.error.text));
    }
    manifest = Manifest::from_slice(*got.body);
    manifest_date = std::move(got.date);
  }
  if (!*manifest) return fail(Error::io("parsing manifest: " + manifest->error().full_message()));
  Remote remote{store, prefix, **manifest};
  const Segment* payload_segment = remote.listed("payloads.bin");
  uint64_t total_len = payload_segment ? payload_segment->size : 0;
  uint32_t payload_crc = payload_segment ? payload_segment->crc32 : 0;

  QD_ASSIGN_OR_RETURN(std::string snapshot_bytes, remote.fetch("snapshot.json"));
  auto decoded = decode_snapshot_file(snapshot_bytes);
  if (!decoded) {
    // A headerless snapshot whose record says version 4 or more is refused too: its writer
    // may keep data in members this build would skip, and the database would open short.
    std::string text = decoded.error().message(object_path(prefix, "snapshot.json"));
    if (decoded.error().damaged || decoded.error().newer_version) return fail(Error::io(std::move(text)));
    return fail(Error::io("parsing snapshot: " + text));
  }
  Snapshot snapshot = std::move(*decoded);
  bool topology_in_files = snapshot.topology_in_files;
  // What the checkpoint recorded of its data files: those fetched whole are held to their
  // size and CRC, payloads.bin (read in blocks) to its length. A directory damaged before it
  // was published carries a manifest made from the damaged bytes, which vouches for nothing.
  std::vector<SnapFile> record = snapshot.data_files.value_or(std::vector<SnapFile>());
  std::vector<FileMismatch> mismatches;
  // A publication is a compacted, closed directory, whose payloads.bin is what its checkpoint
  // wrote: a listed size that differs (a manifest made for another file) would send ranges
  // the object cannot answer.
  if (const SnapFile* want = recorded(record, "payloads.bin"); want && total_len != want->size)
    mismatches.push_back({want->name, object_path(prefix, want->name), held_where_written(total_len, want->size)});
  if (!topology_in_files) {
    // Loading such a record stores its payload, and this store takes no writes.
    for (const SnapNode& n : snapshot.nodes) {
      if (n.payload) {
        return fail(Error::io("snapshot.json holds node payloads inline (node `" + n.slug +
                              "`); a remote database must keep them in payloads.bin: compact() it before publishing"));
      }
    }
  }
  uint64_t stamp = snapshot_stamp(snapshot_bytes);
  snapshot_bytes = std::string();

  std::optional<uint32_t> checked_crc = payload_segment ? std::optional<uint32_t>(payload_crc) : std::nullopt;
  // Ranged reads of single blocks cannot be held to a checksum of the file: the checkpoint's
  // CRC-32C of payloads.bin tells a file damaged before publishing where a read covers it whole.
  std::optional<uint32_t> recorded_crc;
  if (const SnapFile* want = recorded(record, "payloads.bin")) recorded_crc = want->crc32c;
  auto cache = std::make_unique<BlockCache>(store, prefix, total_len, cache_dir ? cache_budget_bytes : 0, checked_crc,
                                            recorded_crc);
  if (cache_dir) {
    std::string dir =
        path_in(path_in(*cache_dir, "payloads"), block_dir_name(*store, prefix, **manifest, total_len, payload_crc));
    if (std::optional<std::string> err = cache->use_block_dir(dir)) return fail(Error::io("creating cache dir: " + *err));
    cache->set_ram_budget(ram_tier_bytes);
  } else {
    cache->set_ram_budget(cache_budget_bytes);
  }
  // A writer may publish the next checkpoint under this prefix at any time: payloads.bin is
  // read as it was when the manifest was.
  cache->pin_to(std::move(manifest_date));

  auto db = std::make_unique<Database>();
  keep_index_files(*db);
  // First of all: nothing below may reach the log, and every later write is refused by it
  // before it changes anything.
  FileSetup::install_log(*db, std::make_unique<RefusingLog>(kReadOnlyRefusal));
  FileSetup::use_remote_payloads(*db, RemotePayloads(std::move(cache), total_len));
  FileSetup::check_payload_reads(*db);
  // The open's own reads (boxes, index builds) fetch each block once, as a query does.
  db->payloads().hold_blocks(true);

  // Three copies: the first that arrives whole and decodes. One that is not there, or that
  // arrives damaged, gives way to the next; one refused or failing past the retries fails
  // the open, as binary payloads could not be read without the table.
  for (std::string_view name : kFieldTableFiles) {
    Remote::Fetched fetched = remote.fetch_checked(name);
    Result<std::string>& bytes = fetched.bytes;
    if (!bytes && !fetched.absent && !fetched.damaged) return fail(std::move(bytes.error()));
    if (!bytes) continue;
    if (std::optional<FieldTable> table = decode_field_table(*bytes)) {
      FileSetup::set_field_table(*db, std::move(*table));
      break;
    }
  }

  std::unique_ptr<TopologyView> view;
  if (topology_in_files) {
    TopologyImageSet images;
    for (size_t i = 0; i < kTopologyFileCount; ++i) {
      TopologyFile f = kTopologyFiles[i].file;
      std::string_view name = kTopologyFiles[i].name;
      bool optional = f == TopologyFile::Spatial || f == TopologyFile::EdgeMeta || f == TopologyFile::Collections;
      // Only an optional file that is not there counts as empty: one refused, failing past
      // the retries or arriving damaged would lose its contents without a word.
      Remote::Fetched fetched = remote.fetch_checked(name);
      Result<std::string>& bytes = fetched.bytes;
      const SnapFile* want = recorded(record, name);
      if (!bytes) {
        if (!optional || fetched.damaged || !fetched.absent) return fail(std::move(bytes.error()));
        // spatial.bin may go: its boxes come whole from the payloads.
        if (want && f != TopologyFile::Spatial) return fail(missing_file(object_path(prefix, name), want->size));
        continue;
      }
      if (want) check_file_bytes(object_path(prefix, name), *bytes, *want, false, mismatches);
      images[size_t(f)] = ByteImage(std::move(*bytes));
    }
    Result<std::unique_ptr<TopologyView>> opened = TopologyView::open(std::move(images));
    // A file that does not fit the others may be the one a damaged file left intact.
    if (!opened && !mismatches.empty()) return fail(mismatches.front().error());
    if (!opened) return fail(Error::io("loading topology files: " + opened.error().message));
    view = std::move(*opened);
    // Without spatial.bin each node's box comes from its payload.
    db->derive_topology_spatial(*view);
  }
  QD_TRY(blame_mismatches(mismatches, object_path(prefix, "snapshot.json")));
  // The btree indexes' entries are in their files, the ones this snapshot records.
  IndexOpen index_open;
  if (snapshot.data_files) {
    index_open.recorded_files.emplace();
    for (const SnapFile& f : *snapshot.data_files) index_open.recorded_files->push_back(f.name);
  }
  QD_ASSIGN_OR_RETURN(DeclaredIndexBuilds builds,
                      load_snapshot(*db, std::move(snapshot), /*take_nodes=*/!topology_in_files,
                                    object_path(prefix, "snapshot.json")));
  if (view) {
    if (Status st = db->load_topology(*view); !st) return fail(Error::io("loading topology files: " + st.error().message));
    view.reset();
  }
  QD_TRY(check_loaded_snapshot(*db, object_path(prefix, "snapshot.json"), /*nodes_held=*/true, /*read_rows=*/false));
  index_open.from_files = index_open.fetch_whole = true;
  QD_TRY(db->indexes().load(*db, RemoteIndexFiles(remote), index_open));
  build_declared_indexes(*db, builds);
  // No log to replay: the kinds take their files or build.
  index_open.snapshot_stamp = stamp;
  index_open.build_on_first_use = true;
  db->indexes().after_replay(*db, RemoteIndexFiles(remote), index_open);
  // A payload that could not be fetched would leave the indexes built without it.
  if (std::optional<Error> failed = db->take_read_failure()) return fail(std::move(*failed));
  db->payloads().hold_blocks(false);
  return db;
}

}  // namespace qd
