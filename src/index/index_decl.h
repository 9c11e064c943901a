// Index declarations (CREATE INDEX, DROP INDEX, REINDEX and their replay) and the builds
// they start, over every index kind.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "catalog/schema_types.h"

namespace qd {

class Database;

// Declares the fields for the method in the collection's table (created without columns
// when missing), gives the declaration `name` when one is given, and builds what the method
// builds; btree and hash also while replaying.
void create_index(Database& db, std::string_view collection, IndexMethod method, std::span<const std::string> fields,
                  std::string_view name = {});
// Removes the declaration and what it built; false (nothing changed) when undeclared.
bool drop_index(Database& db, std::string_view collection, IndexMethod method, std::string_view field);

}  // namespace qd
