#include "query/text_index_check.h"

#include <algorithm>
#include <cctype>

#include "catalog/declaration_rules.h"
#include "core/vector_index.h"
#include "index/text_indexes.h"
#include "query/score_eval.h"

namespace qd {
namespace {

Result<void> vector_length(const Database& db, std::string_view field, size_t length) {
  const size_t dim = vector_indexes(db).vector_dimension(field);
  if (dim == 0 || length == dim) return {};
  return std::unexpected(Error::query("vector field '" + std::string(field) + "' holds vectors of length " +
                                      std::to_string(dim) + "; a query vector of length " + std::to_string(length) +
                                      " cannot be compared with them"));
}

struct TextIndexCheck {
  const Database& db;
  // The FROM collection's name (of the keyed node's collection for `WHERE _key = ...`); empty
  // before its step, or when no node is there (then no row can reach a text predicate).
  std::string collection;
  bool has_collection = false;
  // When set, the walk only notes that some step reads a text index, and refuses nothing.
  bool* reads = nullptr;
  // The table the rows come from, for the column kinds: known from the start of the walk,
  // since a nearness or spatial step may stand before the FROM's own step.
  std::optional<std::string> rows_table;

  bool nothing_to_read() const { return has_collection && collection.empty(); }

  Result<void> bm25(const std::string& field) const {
    if (reads) {
      *reads = true;
      return {};
    }
    if (nothing_to_read()) return {};
    return require_bm25_index(db, field, "BM25", collection);
  }

  Result<void> search(std::string_view call) const {
    if (reads) {
      *reads = true;
      return {};
    }
    const TextIndexes* ti = text_indexes(db);
    if (nothing_to_read()) return {};
    auto indexed = [&](const std::string& name) {
      return ti && (ti->search.find(name) || ti->pending.search_collections.contains(name));
    };
    if (has_collection && indexed(collection)) return {};
    if (!has_collection) {
      // FROM ALL reads every collection: one without an index would read as holding no term,
      // so NOT SEARCH(...) would keep (and a DELETE remove) rows it cannot judge.
      std::vector<std::string_view> unindexed;
      for (const auto& [hash, name] : db.collection_names_by_hash())
        if (!indexed(name)) unindexed.push_back(name);
      if (!unindexed.empty()) {
        const std::string first(*std::min_element(unindexed.begin(), unindexed.end()));
        return std::unexpected(Error::query(std::string(call) + "(...) over ALL needs a search index on every table; " +
                                            first + " has none: create it with CREATE INDEX ON " + first +
                                            " USING search (<text fields>)"));
      }
      if (ti && !ti->search.indexes.empty()) return {};
    }
    if (collection.empty()) {
      return std::unexpected(Error::query(std::string(call) +
                                          "(...) needs a search index: create it with CREATE INDEX ON t USING search "
                                          "(<text fields>), t being the table its rows come from"));
    }
    return std::unexpected(Error::query(std::string(call) + "(...) needs a search index on " + collection +
                                        ": create it with CREATE INDEX ON " + collection +
                                        " USING search (<text fields>)"));
  }

  Result<void> vector(std::string_view field, size_t length) const {
    if (reads) return {};
    return vector_length(db, field, length);
  }

  // A distance or nearness over a declared column that holds no vector or shape would answer
  // in scan order or with no row: refused naming the column, on every table the rows may
  // come from (each declared table and view when the FROM names none).
  Result<void> measured(std::string_view call, const std::string& field, bool vector) const {
    if (reads || field.empty()) return {};
    auto check = [&](std::string_view table) -> Result<void> {
      const FieldDef* c = db.catalog().compared_column(table, field);
      if (!c) return {};
      std::optional<std::string> why = measured_column_refusal(*c, call, vector);
      if (!why) return {};
      const bool known = rows_table || has_collection;
      return std::unexpected(Error::query(*why + (known ? "" : " (table '" + std::string(table) + "')")));
    };
    if (rows_table) return check(*rows_table);
    if (has_collection) return check(collection);
    for (const auto& [name, table] : db.catalog().tables()) QD_TRY(check(name));
    for (const auto& [name, columns] : db.catalog().all_view_columns()) QD_TRY(check(name));
    return {};
  }

  Result<void> score(const ScoreExpr& expr) const {
    std::vector<MeasuredField> fields;
    collect_measured_fields(expr, fields);
    for (const MeasuredField& f : fields) QD_TRY(measured(f.call, f.field, f.vector));
    if (!reads) QD_TRY(require_vector_lengths(db, expr));
    std::vector<std::pair<std::string, std::string>> pairs;
    collect_bm25_queries(expr, pairs);
    for (const auto& [field, query] : pairs) QD_TRY(bm25(field));
    if (has_search_score(expr)) QD_TRY(search("SEARCH_SCORE"));
    return {};
  }

  Result<void> steps(const StepList& list) {
    for (const Step& s : list) QD_TRY(step(s));
    return {};
  }

  Result<void> step(const Step& s) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, step::Collection>) {
            has_collection = true;
            const auto& names = db.collection_names_by_hash();
            auto it = names.find(v.hash);
            collection = it == names.end() ? std::string() : it->second;
          } else if constexpr (std::is_same_v<T, step::One>) {
            has_collection = true;
            NodeRef node = db.node_data(v.id);
            collection = node ? std::string(node->collection()) : std::string();
          } else if constexpr (std::is_same_v<T, step::Bm25Filter>) {
            return bm25(v.field);
          } else if constexpr (std::is_same_v<T, step::SearchFilter>) {
            return search("SEARCH");
          } else if constexpr (std::is_same_v<T, step::VectorNear>) {
            QD_TRY(measured("VECTOR_NEAR(" + v.field + ", ...)", v.field, true));
            return vector(v.field, v.query.size());
          } else if constexpr (std::is_same_v<T, step::SortByVector>) {
            static constexpr const char* kOperators[] = {"<=>", "<->", "<#>", "<+>"};
            QD_TRY(measured(v.field + " " + kOperators[size_t(v.metric) & 3] + " [...]", v.field, true));
            return vector(v.field, v.query.size());
          } else if constexpr (std::is_same_v<T, step::StDWithin>) {
            return measured("ST_DWITHIN(" + v.field + ", ...)", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StContainsPoint> || std::is_same_v<T, step::StContains>) {
            return measured("ST_CONTAINS(" + v.field + ", ...)", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StWithin>) {
            return measured("ST_WITHIN(" + v.field + ", ...)", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StIntersects>) {
            return measured("ST_INTERSECTS(" + v.field + ", ...)", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StDistance>) {
            return measured("ST_DISTANCE(" + v.field + ", ...)", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StLength>) {
            return measured("ST_LENGTH(" + v.field + ")", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StPerimeter>) {
            return measured("ST_PERIMETER(" + v.field + ")", v.field, false);
          } else if constexpr (std::is_same_v<T, step::StArea>) {
            return measured("ST_AREA(" + v.field + ")", v.field, false);
          } else if constexpr (std::is_same_v<T, step::SortByExpr>) {
            return score(v.expr);
          } else if constexpr (std::is_same_v<T, step::ScoreProject>) {
            for (const ScoreProjection& p : v.items) QD_TRY(score(p.expr));
          } else if constexpr (std::is_same_v<T, step::WhereNot>) {
            return step(*v.inner);
          } else if constexpr (std::is_same_v<T, step::WhereOr>) {
            for (const StepList& branch : v.branches) QD_TRY(steps(branch));
          } else if constexpr (std::is_same_v<T, step::Intersect> || std::is_same_v<T, step::Union> ||
                               std::is_same_v<T, step::Subtract> || std::is_same_v<T, step::Having>) {
            return steps(v.steps);
          }
          return {};
        },
        s.base());
  }
};

}  // namespace

bool steps_read_text_indexes(const Database& db, const StepList& steps) {
  bool reads = false;
  TextIndexCheck find{db, {}, false, &reads};
  (void)find.steps(steps);
  return reads;
}

Result<void> require_bm25_index(const Database& db, std::string_view field, std::string_view call,
                                std::string_view table) {
  // An empty name names no member, so no index could be asked for by it.
  if (field.empty())
    return std::unexpected(Error::query(std::string(call) + "('', ...): the field name is empty; name the member "
                                        "a bm25 index is built on"));
  if (bm25_index_of(db, field)) return {};
  const std::string f(field);
  const TextIndexes* ti = text_indexes(db);
  if (ti && ti->pending.bm25_fields.contains(f)) return {};
  // The advice is a statement to run: a name that is no plain word goes in double quotes, as
  // the dialect reads a quoted name (single quotes would make it a text).
  const bool plain = std::isalpha(uint8_t(f[0])) || f[0] == '_';
  const bool word = plain && std::all_of(f.begin(), f.end(), [](char c) { return std::isalnum(uint8_t(c)) || c == '_'; });
  const std::string n = word ? f : "\"" + f + "\"";
  // One index serves the member in every table: with no table known, any table holding it names it.
  const std::string on = table.empty() ? "t USING bm25 (" + n + "), t being any table whose rows hold " + f +
                                             " (one index serves " + f + " in every table)"
                                       : std::string(table) + " USING bm25 (" + n + ")";
  return std::unexpected(Error::query(std::string(call) + "(" + f + ", ...) needs a bm25 index on " + f +
                                      ": create it with CREATE INDEX ON " + on));
}

Result<void> require_score_indexes(const Database& db, const ScoreExpr& expr, std::string_view table) {
  return TextIndexCheck{db, std::string(table), !table.empty(), nullptr}.score(expr);
}

Result<void> require_measured_column(const Database& db, std::string_view call, const std::string& field, bool vector,
                                     std::string_view table) {
  return TextIndexCheck{db, std::string(table), !table.empty(), nullptr}.measured(call, field, vector);
}

Result<void> require_vector_lengths(const Database& db, const ScoreExpr& expr) {
  std::vector<VectorScoreKey> keys;
  collect_vector_queries(expr, keys);
  for (const VectorScoreKey& k : keys) QD_TRY(vector_length(db, k.field, k.query.size()));
  return {};
}

Result<void> require_text_indexes(const Database& db, const StepList& steps) {
  TextIndexCheck check{db, {}, false, nullptr};
  // A FROM whose nearness or spatial test runs first names its table by a _collection test.
  for (const Step& s : steps) {
    if (const auto* c = std::get_if<step::Collection>(&s.base())) {
      const auto& names = db.collection_names_by_hash();
      auto it = names.find(c->hash);
      check.rows_table = it == names.end() ? std::string() : it->second;
      break;
    }
    const auto* eq = std::get_if<step::WhereEq>(&s.base());
    if (eq && eq->field == "_collection" && eq->value.is_string()) {
      check.rows_table = eq->value.as_string();
      break;
    }
  }
  return check.steps(steps);
}

}  // namespace qd
