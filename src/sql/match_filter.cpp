#include "sql/match_filter.h"

#include "sql/condition_parser.h"
#include "util/result.h"

namespace qd {

bool peek_is_match_filter_fn(const Parser& p) {
  const Token& t = p.peek();
  return t.is_ident_upper("BM25") || t.is_ident_upper("ST_DWITHIN");
}

QResult<MatchFilter> parse_match_filter(Parser& p) {
  auto name = p.expect_name();
  if (!name) return std::unexpected(name.error());
  const std::string upper = to_ascii_upper(*name);
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  auto field = parse_field_ref(p);
  if (!field) return std::unexpected(field.error());
  if (auto r = p.expect_comma(); !r) return std::unexpected(r.error());

  if (upper == "BM25") {
    auto query = parse_string_literal(p);
    if (!query) return std::unexpected(query.error());
    if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    auto op = p.expect_cmp_op();
    if (!op) return std::unexpected(op.error());
    auto threshold = p.expect_number();
    if (!threshold) return std::unexpected(threshold.error());
    return MatchFilter{match_filter::Bm25{std::move(*field), std::move(*query), *threshold, *op}};
  }
  if (upper == "ST_DWITHIN") {
    auto point = parse_point(p);
    if (!point) return std::unexpected(point.error());
    if (auto r = p.expect_comma(); !r) return std::unexpected(r.error());
    auto distance = p.expect_number();
    if (!distance) return std::unexpected(distance.error());
    if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    // POINT is written longitude first and held latitude first.
    return MatchFilter{match_filter::StDWithin{point->second, point->first, *distance}};
  }
  fatal("internal error: entered unreachable code: peek_is_match_filter_fn gates this");
}

}  // namespace qd
