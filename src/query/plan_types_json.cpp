/*
 * Converts CmpOp, Metric and Literal to and from their JSON and name forms. Name tables built from
 * the same X-macro lists as the enums map each enumerator's number to its name, so an enumerator
 * turns into its name by indexing and a name turns back by its position in the table. Readers go
 * through read_named_variant, which calls either a bare-name handler or a one-member-object
 * handler with the variant's index. The unit enums accept both forms, while Literal accepts only
 * Null bare and reads a typed payload for the others.
 */
#include "query/plan_types_json.h"

#include <array>

#include "format/plan_json_util.h"
#include "util/result.h"

namespace qd {

using namespace planjson;

namespace {

constexpr std::array kCmpOpNames = {QD_CMP_OPS(QD_ENUM_NAME)};
constexpr std::array kMetricNames = {QD_METRICS(QD_ENUM_NAME)};
// The order must match Literal::Kind's numbers 0 to 3, since a found index is cast straight to the
// kind.
constexpr std::array<const char*, 4> kLiteralNames = {"Null", "Bool", "Number", "Str"};

// An enumeration of unit variants, by its names in enumerator order.
template <class E>
std::optional<E> enum_from_name(std::string_view name, std::span<const char* const> names) {
  int idx = find_name(name, names);
  if (idx < 0) return std::nullopt;
  // A name's position in its table is its enumerator's number, so "Lt" at index 2 gives CmpOp::Lt.
  return E(idx);
}

// Reads "Name" or {"Name":null}.
template <class E>
R<E> enum_from_json(JsonReader& r, std::span<const char* const> names) {
  return read_named_variant<E>(
      r, names, [](size_t idx) -> R<E> { return E(idx); },
      [&](size_t idx) -> R<E> {
        // The object form must carry null as its payload, so {"Gt":1} fails here.
        QD_TRY(read_json_null(r));
        return E(idx);
      });
}

}  // namespace

const char* cmp_op_name(CmpOp op) { return kCmpOpNames[size_t(op)]; }

std::string_view cmp_op_symbol(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "=";
    case CmpOp::Neq: return "!=";
    case CmpOp::Gt: return ">";
    case CmpOp::Lt: return "<";
    case CmpOp::Gte: return ">=";
    case CmpOp::Lte: return "<=";
    case CmpOp::ILike: return "ILIKE";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}
std::optional<CmpOp> cmp_op_from_name(std::string_view name) { return enum_from_name<CmpOp>(name, kCmpOpNames); }
void cmp_op_to_json(CmpOp op, std::string& out) { write_json_string(out, cmp_op_name(op)); }
JsonResult<CmpOp> cmp_op_from_json(JsonReader& r) { return enum_from_json<CmpOp>(r, kCmpOpNames); }

const char* metric_name(Metric m) { return kMetricNames[size_t(m)]; }
std::optional<Metric> metric_from_name(std::string_view name) { return enum_from_name<Metric>(name, kMetricNames); }
void metric_to_json(Metric m, std::string& out) { write_json_string(out, metric_name(m)); }
JsonResult<Metric> metric_from_json(JsonReader& r) { return enum_from_json<Metric>(r, kMetricNames); }

std::optional<Literal::Kind> literal_variant_from_name(std::string_view name) {
  return enum_from_name<Literal::Kind>(name, kLiteralNames);
}

void literal_to_json(const Literal& lit, std::string& out) {
  switch (lit.kind()) {
    case Literal::Kind::Null:
      out += "\"Null\"";
      return;
    case Literal::Kind::Bool:
      out += lit.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}";
      return;
    case Literal::Kind::Number:
      out += "{\"Number\":";
      write_json_f64(out, lit.as_number());
      out += '}';
      return;
    case Literal::Kind::Str:
      out += "{\"Str\":";
      write_json_string(out, lit.as_str());
      out += '}';
      return;
  }
}

JsonResult<Literal> literal_from_json(JsonReader& r) {
  auto bare = [&](size_t idx) -> R<Literal> {
    // Bool, Number and Str carry a payload, so their bare names are rejected.
    if (Literal::Kind(idx) != Literal::Kind::Null) return Unexpected(unit_variant_error(r, "newtype variant"));
    return Literal::null();
  };
  auto payload = [&](size_t idx) -> R<Literal> {
    switch (Literal::Kind(idx)) {
      case Literal::Kind::Null: {
        QD_TRY(read_json_null(r));
        return Literal::null();
      }
      case Literal::Kind::Bool: {
        auto b = read_bool_as(r);
        if (!b) return Unexpected(b.error());
        return Literal::boolean(*b);
      }
      case Literal::Kind::Number: {
        auto d = read_f64_as(r);
        if (!d) return Unexpected(d.error());
        return Literal::number(*d);
      }
      case Literal::Kind::Str: {
        auto s = read_string_as(r);
        if (!s) return Unexpected(s.error());
        return Literal::str(std::move(*s));
      }
    }
    // Reached only for an index outside the four kinds.
    return Unexpected(r.error("expected value"));
  };
  return read_named_variant<Literal>(r, kLiteralNames, bare, payload);
}

}  // namespace qd
