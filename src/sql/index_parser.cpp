// CREATE INDEX [name] ON table USING method (field, ...).
#include <string>

#include "sql/statement_parser.h"

namespace qd {

QResult<Statement> parse_create_index(Parser& p) {
  if (auto r = p.expect_keyword(Keyword::Index, "INDEX"); !r) return std::unexpected(r.error());
  stmt::CreateIndex out;
  if (!p.at_kw(Keyword::On)) {
    auto name = p.expect_name();
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
  }
  if (auto r = p.expect_keyword(Keyword::On, "ON"); !r) return std::unexpected(r.error());
  auto coll = parse_table_name(p);
  if (!coll) return std::unexpected(coll.error());
  out.collection = std::move(*coll);
  if (auto r = p.expect_keyword(Keyword::Using, "USING"); !r) return std::unexpected(r.error());

  auto m = p.expect_name();
  if (!m) return std::unexpected(m.error());
  std::string method = to_ascii_lower(*m);
  static constexpr std::string_view kNames[] = {"btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};
  size_t i = 0;
  while (i < 8 && method != kNames[i]) ++i;
  if (i == 8) {
    return std::unexpected(QueryError::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", method));
  }
  out.method = IndexMethod(i);

  auto fields = p.paren_name_list();
  if (!fields) return std::unexpected(fields.error());
  out.fields = std::move(*fields);
  return Statement(std::move(out));
}

}  // namespace qd
