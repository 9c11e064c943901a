// Opening a read-only database published to an S3 bucket: a compacted database directory
// copied under a key prefix, with manifest.json beside it naming each file with its size.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "remote/block_cache.h"
#include "remote/s3_client.h"
#include "util/result.h"

namespace qd {

// Splits "s3://bucket/prefix" into bucket and prefix (kept as written, trailing slash
// included); none for a URL that does not start with "s3://".
struct S3Location {
  std::string bucket;
  std::string prefix;
};
std::optional<S3Location> parse_s3_url(std::string_view url);

// Reads the manifest, the snapshot and the data files, installs the remote payload store
// (payloads fetched in 64 KiB blocks on demand) and loads or rebuilds the indexes. Without
// `cache_dir` the budget bounds the RAM tier of the block cache; with one it bounds the
// block files under it and RAM keeps `ram_tier_bytes`. Every write to the returned database is
// refused. Errors (Error::io): "no manifest found on remote at s3://<bucket>/<prefix>: ...",
// "checking manifest at s3://<bucket>/<prefix>: ...",
// "parsing manifest: ...", "fetching <name>: ...", the newer-format refusal, "parsing
// snapshot: ...", "creating cache dir: ...", "loading topology files: ...", the refusal
// of a snapshot that keeps node payloads inline; and (Error::invalid_data) the directory
// opens' "quendal: `<prefix>/<name>` is damaged: ...", "... is missing: ..." and "... come
// from different checkpoints: ..." for data files unlike what the snapshot records of them.
Result<std::unique_ptr<Database>> open_remote(std::shared_ptr<S3Client> store, std::string_view prefix,
                                              uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir,
                                              uint64_t ram_tier_bytes = kDefaultRamBudget);

// The RAM tier in front of a cache_dir: QUENDAL_S3_RAM_TIER_BYTES from the environment where
// it is set, else kDefaultRamBudget. The module's open takes it from here, so that tests of the
// disk tier need not read 256 MiB first; users have no reason to set it.
uint64_t ram_tier_from_environment();

}  // namespace qd
