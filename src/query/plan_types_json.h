// JSON names of CmpOp, Metric and Literal, both directions.
//
// A unit variant is written as its bare name ("Cosine"); the readers also take the
// one-member object form with a null payload ({"Cosine":null}). Literal payload variants
// are one-member objects: {"Bool":true}, {"Number":1.5}, {"Str":"x"}.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "query/plan_types.h"
#include "util/json_reader.h"

namespace qd {

// ---- CmpOp ----
const char* cmp_op_name(CmpOp op);
// The operator as a query writes it ("=", "!=", ">", ..., "ILIKE").
std::string_view cmp_op_symbol(CmpOp op);
// Exact, case-sensitive.
std::optional<CmpOp> cmp_op_from_name(std::string_view name);
// Appends the quoted name.
void cmp_op_to_json(CmpOp op, std::string& out);
// Reads "Gt" or {"Gt":null}.
JsonResult<CmpOp> cmp_op_from_json(JsonReader& r);

// ---- Metric ----
const char* metric_name(Metric m);
std::optional<Metric> metric_from_name(std::string_view name);
void metric_to_json(Metric m, std::string& out);
// Reads "Cosine" or {"Cosine":null}.
JsonResult<Metric> metric_from_json(JsonReader& r);

// ---- Literal ----
std::optional<Literal::Kind> literal_variant_from_name(std::string_view name);
// "Null", {"Bool":b}, {"Number":n} (shortest round-trip f64, whole values with ".0";
// non-finite as null), {"Str":s}.
void literal_to_json(const Literal& lit, std::string& out);
// Reads the forms above and {"Null":null}; any number becomes an f64.
JsonResult<Literal> literal_from_json(JsonReader& r);

}  // namespace qd
