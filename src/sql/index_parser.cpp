// CREATE INDEX [name] ON table USING method (field, ...).
#include <string>

#include "sql/statement_parser.h"

namespace qd {

QResult<Statement> parse_create_index(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Index, "INDEX"));
  stmt::CreateIndex out;
  // IF was read as the index's name and NOT then failed as a missing ON.
  if (p.at_kw(Keyword::If)) {
    return std::unexpected(QueryError::invalid_value(
        "CREATE INDEX takes no IF NOT EXISTS: the same declaration again is the same index, so write "
        "CREATE INDEX [name] ON table USING method (field)"));
  }
  if (!p.at_kw(Keyword::On)) {
    QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
    out.name = std::move(name);
  }
  QD_TRY(p.expect_keyword(Keyword::On, "ON"));
  QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));
  out.collection = std::move(coll);
  QD_TRY(p.expect_keyword(Keyword::Using, "USING"));

  QD_ASSIGN_OR_RETURN(auto m, p.expect_name());
  std::string method = to_ascii_lower(m);
  std::optional<IndexMethod> known = index_method_from_name(method);
  if (!known) {
    return std::unexpected(QueryError::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", method));
  }
  out.method = *known;

  QD_ASSIGN_OR_RETURN(auto fields, p.paren_name_list());
  out.fields = std::move(fields);
  return Statement(std::move(out));
}

}  // namespace qd
