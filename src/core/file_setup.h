// How the opens and the checkpoint wire a database to its files: the payload store (a file,
// an object store, a repacked file), the log, the directory and its lock, the checkpointer.
// Only storage/ and remote/ ask these, so they live apart from Database's own calls and a
// change here recompiles those rooms alone.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "core/database.h"
#include "core/log_sink.h"
#include "core/payload_store.h"
#include "format/ids.h"
#include "util/result.h"

namespace qd {

struct FileSetup {
  // Installs (or, with null, closes) the log that the write paths append to.
  static void install_log(Database& db, std::unique_ptr<LogSink> log) { db.log_ = std::move(log); }
  // The directory of a database opened on one (Database::dir).
  static void set_dir(Database& db, std::string dir) { db.dir_ = std::move(dir); }
  // Takes over the open descriptor that holds the directory lock; closed with the Database.
  static void adopt_lock_file(Database& db, int fd) { db.lock_fd_ = fd; }
  // The checkpoint of a directory database, installed by the open that knows its files.
  static void set_checkpointer(Database& db, std::function<Status(Database&)> run) {
    db.checkpointer_ = std::move(run);
  }
  // The writer of Database::write_index_file.
  static void set_index_file_writer(Database& db, Database::IndexFileWriter write) {
    db.index_file_writer_ = std::move(write);
  }
  // Writes the payload file's buffered bytes and forces the file to disk; nothing for a
  // memory store. Throws Fatal when the write fails; the force's failure is returned.
  static Status sync_payloads(Database& db) { return db.payloads_.sync(); }
  // The payload file's buffered bytes written; its descriptor for a force on another
  // thread (-1: nothing to force). No write may come before that force ends.
  static int flush_payloads_for_force(Database& db) { return db.payloads_.flush_for_force(); }
  // The payload file's descriptor for a force of what is in the file already, writing
  // nothing (-1: nothing to force).
  static int payloads_descriptor_for_force(Database& db) {
    const DiskPayloads* disk = db.payloads_.disk();
    return disk ? disk->force_descriptor() : -1;
  }
  // Makes a repacked payload file the store and moves every listed node to its offset
  // there (the checkpoint wrote the file with the live payloads only).
  static void install_repacked_payloads(Database& db, DiskPayloads disk,
                                        const absl::flat_hash_map<NodeId, uint64_t>& offsets) {
    db.payloads_.use_disk(std::move(disk));
    for (const auto& [id, offset] : offsets) {
      if (NodeData* n = db.nodes_.find(id)) n->payload_offset = offset;
    }
  }
  // Keeps the payloads in payloads.bin from now on (an empty store at open).
  static void use_disk_payloads(Database& db, DiskPayloads disk) { db.payloads_.use_disk(std::move(disk)); }
  // The payloads held in memory, moved into `disk`, which holds them at the same offsets.
  static void move_payloads_to_disk(Database& db, DiskPayloads disk) { db.payloads_.move_to_disk(std::move(disk)); }
  // payloads.bin of a disk store (its CRC for the checkpoint); none for other stores.
  static DiskPayloads* disk_payloads(Database& db) { return db.payloads_.disk(); }
  static void use_remote_payloads(Database& db, RemotePayloads remote) { db.payloads_.use_remote(std::move(remote)); }
  // For a payload file that the open did not check whole: each payload read checks what it
  // reads (PayloadStore::check_reads).
  static void check_payload_reads(Database& db) { db.payloads_.check_reads(); }
  // The field names of binary payloads in the payload file, as its data files list them.
  static void set_field_table(Database& db, FieldTable table) { db.payloads_.key_dictionary() = std::move(table); }
};

}  // namespace qd
