// The one pass that reads the values a query compares with a member in the member's form, on
// every road: the plain steps (SELECT, prepared, views, UPDATE, DELETE), a MATCH select's
// conditions (its WITH stages' too) and a multi-FROM join's. A declared column's value, and a
// materialized view's copy of one (Catalog::compared_column), is read as its writes read it
// (read_compared_value); the store's clock members (`_created_unix`,
// `_updated_unix`) read a time text as its milliseconds, so NOW() meets them too.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "catalog/schema_types.h"
#include "query/step.h"
#include "sql/parsed_query.h"
#include "util/query_error.h"

namespace qd {

class Database;

// The columns of the collection a step list reads (plan_collection, Catalog::columns_of): a
// declared table's or a view's copies' kinds, or null.
const TableSchema* steps_table(const Database& db, const StepList& steps);

// The compared values of the steps (=, !=, IN, <, >, <=, >=, BETWEEN, also under NOT, OR and
// set operations, and the conditions of the projection's CASE columns) on a member of the
// table the steps read. An ordered bound is read only where
// it stays a text or a number, which the ordered step can compare; a BETWEEN whose bounds are
// read becomes its two bounds. A value the member does not read is left as written; one its
// column refuses (read_compared_value) is the error.
QResult<void> bind_compared_values(const Database& db, StepList& steps);
// The same for steps that filter nodes of `collection`, or, without one, nodes of any table,
// each compared by its own table's reading (a MATCH ... INSERT's source).
QResult<void> bind_compared_values(const Database& db, StepList& steps, std::optional<std::string> collection);

// The same for the literal values of a MATCH select's conditions (its WITH stages' too) and of
// a multi-FROM join's, and of their CASE items, on a variable whose label or FROM item names
// its table. An unlabelled variable may bind a node of any table: its conditions read clock
// members, and keep the reading of each table that reads the value otherwise (per_table),
// which a node of that table is compared with. A value some table's column refuses is the
// error, as for a labelled variable.
QResult<void> bind_compared_values(const Database& db, SelectQuery& q);
// The same for a shortest path's tests of the nodes on it (ALL / ANY / NONE / SINGLE over
// NODES(p)), whose elements may be nodes of any table.
QResult<void> bind_compared_values(const Database& db, ShortestPathQuery& q);

// The collection of each labelled variable of a MATCH select's pattern (its start and hops;
// WITH stages left out), in binding order.
std::vector<std::pair<std::string, std::string>> variable_collections(const Database& db, const SelectQuery& q);
// The same for a multi-FROM join: each FROM item's alias and each of its MATCH's labelled
// variables.
std::vector<std::pair<std::string, std::string>> variable_collections(const Database& db, const MultiFromJoinQuery& q);
QResult<void> bind_compared_values(const Database& db, MultiFromJoinQuery& q);

}  // namespace qd
