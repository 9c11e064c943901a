/*
 * Parses the spatial WHERE predicates and POLYGON literals into Condition variants.
 * parse_spatial_predicate reads the field and then branches on the function name. Polygon
 * arguments go through parse_polygon, or through parse_polygon_ring when the word POLYGON has
 * already been read. Coordinates are written x y, and the code stores them swapped, latitude
 * first.
 */
#include "sql/spatial_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/geometry.h"
#include "sql/condition_parser.h"

namespace qd {

// Reads exactly one ring between double parentheses, with at least one vertex. A second ring after
// a comma fails at the first closing parenthesis.
QResult<Ring> parse_polygon_ring(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_TRY(p.expect_lparen());
  Ring ring;
  do {
    QD_ASSIGN_OR_RETURN(double x, p.expect_number());
    QD_ASSIGN_OR_RETURN(double y, p.expect_number());
    QD_TRY(check_on_globe("POLYGON vertex ", x, y));
    // The fields are y then x, so the ring holds latitude first.
    ring.push_back(PolygonVertex{y, x});
  } while (p.eat(TokenKind::Comma));
  QD_TRY(p.expect_rparen());
  QD_TRY(p.expect_rparen());
  // A ring of fewer than three distinct positions, on one line or crossing itself encloses no
  // area the tests could measure: read as a point, a segment or a bow tie, one test would take
  // it one way and another the other.
  if (std::optional<std::string> fault = ring_fault(ring))
    return std::unexpected(QueryError::invalid_value("POLYGON " + *fault));
  return ring;
}

QResult<Ring> parse_polygon(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string word, p.expect_word());
  // The word is compared in capitals, so polygon and Polygon both pass.
  if (to_ascii_upper(word) != "POLYGON") return std::unexpected(QueryError::expected("POLYGON", word));
  return parse_polygon_ring(p);
}

QResult<Condition> parse_spatial_predicate(Parser& p, std::string_view name) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
  QD_TRY(p.expect_comma());

  Condition out;
  if (name == "ST_DWITHIN" || name == "ST_DISTANCE") {
    QD_ASSIGN_OR_RETURN(auto pt, parse_point(p));
    // A ')' straight after the point marks the comparison form ST_DISTANCE(f, POINT(...)) < d.
    // Otherwise a third argument gives the distance.
    if (name == "ST_DISTANCE" && p.eat(TokenKind::RParen)) {
      // ST_DISTANCE(f, POINT(...)) < d is the three-argument filter; <= d keeps d itself.
      const bool or_equal = p.at(TokenKind::Lte);
      if (!or_equal && !p.at(TokenKind::Lt)) {
        return std::unexpected(p.error_got("< or <= after ST_DISTANCE(field, POINT(...))"));
      }
      p.advance();
      QD_ASSIGN_OR_RETURN(double d, p.expect_number());
      // The filter only tests strictly below d, so <= is turned into < on the next double above d.
      // For <= 5 that bound is 5 plus one ulp, about 5.000000000000001.
      if (or_equal) d = std::nextafter(d, std::numeric_limits<double>::infinity());
      // This branch returns early because its ')' was already eaten, so the closing check below is
      // not reached.
      return cond::StDistance{std::move(field), pt.second, pt.first, d};
    }
    QD_TRY(p.expect_comma());
    // Only ST_DWITHIN reads its distance through parse_distance; ST_DISTANCE takes a plain number.
    QD_ASSIGN_OR_RETURN(double d, name == "ST_DWITHIN" ? parse_distance(p) : p.expect_number());
    if (name == "ST_DWITHIN") out = cond::StDWithin{pt.second, pt.first, d, std::move(field)};
    else out = cond::StDistance{std::move(field), pt.second, pt.first, d};
  } else if (name == "ST_CONTAINS") {
    QD_ASSIGN_OR_RETURN(std::string word, p.expect_word());
    std::string upper = to_ascii_upper(word);
    if (upper == "POLYGON") {
      // POLYGON was read just above, so the ring reader is called directly instead of
      // parse_polygon.
      QD_ASSIGN_OR_RETURN(Ring ring, parse_polygon_ring(p));
      out = cond::StContains{std::move(ring), std::move(field)};
    } else if (upper == "POINT") {
      QD_ASSIGN_OR_RETURN(auto pt, parse_point_coords(p));
      out = cond::StContainsPoint{pt.second, pt.first, std::move(field)};
    } else {
      return std::unexpected(QueryError::expected("POINT or POLYGON", word));
    }
  } else if (name == "ST_WITHIN" || name == "ST_INTERSECTS") {
    QD_ASSIGN_OR_RETURN(Ring ring, parse_polygon(p));
    if (name == "ST_WITHIN") out = cond::StWithin{std::move(ring), std::move(field)};
    else out = cond::StIntersects{std::move(ring), std::move(field)};
  } else if (name == "ST_LENGTH" || name == "ST_PERIMETER" || name == "ST_AREA") {
    QD_ASSIGN_OR_RETURN(double t, p.expect_number());
    if (name == "ST_LENGTH") out = cond::StLength{std::move(field), t};
    else if (name == "ST_PERIMETER") out = cond::StPerimeter{std::move(field), t};
    else out = cond::StArea{std::move(field), t};
  } else {
    // Callers dispatch on the eight names only; refuse rather than guess.
    return std::unexpected(QueryError::invalid_value("unknown spatial function " + std::string(name)));
  }
  // Closes the parenthesis opened at the start, for every branch except the comparison form.
  QD_TRY(p.expect_rparen());
  return out;
}

}  // namespace qd
