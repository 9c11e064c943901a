/*
 * Parses manifest.json into a Manifest through two constexpr descriptors that bind each JSON
 * member to a field and its reader; the manifest's segments member reads each element with the
 * segment descriptor.
 */
#include "format/manifest.h"

#include "format/json_members.h"

namespace qd {

using namespace planjson;

namespace {

constexpr auto kSegment = object_of(members(member("name", &Segment::name, Str{}), member("size", &Segment::size, kU64),
                                            member("crc32", &Segment::crc32, kU32)),
                                    "struct Segment");

constexpr auto kManifest = object_of(
    members(member("version", &Manifest::version, kU32), member("generation", &Manifest::generation, kU64),
            member("segments", &Manifest::segments, list_of(kSegment)),
            member("created_unix", &Manifest::created_unix, kU64)),
    "struct Manifest");

}  // namespace

JsonResult<Manifest> Manifest::from_slice(std::string_view bytes) {
  JsonReader r(bytes);
  QD_ASSIGN_OR_RETURN(Manifest m, kManifest.read<Manifest>(r));
  // Refuses anything after the record except white space.
  QD_TRY(r.finish());
  return m;
}

}  // namespace qd
