// A value compared with a member that holds a time is read in the member's form: for a
// TIMESTAMPTZ column as the column's writes read it (time_column_text), so that a text with
// an offset, a text in UTC and a number of seconds meet the stored texts by instant; for the
// store's clock members (`_created_unix`, `_updated_unix`) a time text as its milliseconds,
// so NOW() meets them too. On the plain road (SELECT, prepared, UPDATE and DELETE) and the
// MATCH road alike.
#pragma once
#include <string_view>

#include "query/step.h"
#include "sql/parsed_query.h"

namespace qd {

class Database;

// Whether `field` is a declared TIMESTAMPTZ column of the table `collection`.
bool is_time_column(const Database& db, std::string_view collection, std::string_view field);

// The compared values of the steps (=, !=, IN, <, >, <=, >=, BETWEEN, also under NOT and OR)
// whose member is a TIMESTAMPTZ column of the plan's table or a clock member, read in the
// member's form; a value that is no time is left as written.
void read_time_bounds(const Database& db, StepList& steps);

// The same for the literal values of a MATCH select's conditions (its WITH stages' too) and of
// a multi-FROM join's, on a variable whose label or FROM item names its table. An unlabelled
// variable may bind a node of any table: its conditions take clock members only.
void read_time_bounds(const Database& db, SelectQuery& q);
void read_time_bounds(const Database& db, MultiFromJoinQuery& q);

}  // namespace qd
