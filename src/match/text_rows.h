// Result rows written straight as JSON text, for the commonest SELECT list: every item a
// member `v.f` of a node variable. No value is built per node or per row: "_key" and "_id"
// come from the slug, other members are copied from the payload text (read once per node
// and query) in their canonical form, and each row is the text `JsonValue::to_json` gives
// for the object the value path builds, byte for byte.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "match/bound_vars.h"
#include "match/walk.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"

namespace qd {

class TextRowPlan {
 public:
  // The plan of `returns` when each item is `v.f` (f not "*") with v a node variable of
  // `slots`; none otherwise.
  static std::optional<TextRowPlan> make(const std::vector<SelectExpr>& returns, const PatternSlots& slots);

  // Every item reads "_key" or "_id".
  bool slug_only() const {
    return std::all_of(fields_.begin(), fields_.end(), [](const std::string& f) { return f == "_key" || f == "_id"; });
  }

  // One row per walk, in walk order, appended to `out` with `text` set. `from_slug` says
  // that the query reads nothing but "_key" and "_id" of any node (the value path then
  // takes them from the slug; otherwise from the payload, like every other member).
  void write_rows(const Database& db, const WalkSet& walks, bool from_slug, std::vector<ResultRow>& out) const;

 private:
  struct Member {
    std::string prefix;  // `"name":`
    uint32_t pos = 0;    // pattern position of the node
    uint32_t field = 0;  // index in fields_
  };
  std::vector<Member> members_;     // in key order, one per output name (the last item of it)
  std::vector<std::string> fields_;  // the members read, each once
  std::vector<uint32_t> positions_;  // the pattern positions read, each once
};

}  // namespace qd
