// The checks a new edge passes before it is logged: the names of its ends and type, and the
// `_key` its metadata may hold, which names one edge of its source and type.
#pragma once
#include <string_view>
#include <vector>

#include "core/edge_store.h"
#include "util/result.h"

namespace qd {

class Database;

// Fails with "empty slug: an edge joins slugs of at least one character" or "empty edge
// type: an edge has a type of at least one character"; nothing for any other names. A call
// that `adds` an edge also refuses an end no node could be stored under (slug_refusal's
// words, as put says them); replay and the calls that remove or change an edge take the
// ends earlier writes stored.
Status check_link_names(std::string_view from, std::string_view to, std::string_view edge_type, bool adds = false);

// The edge type's part of check_link_names, for a statement whose ends are known only as it
// runs (MATCH ... INSERT).
Status check_edge_type(std::string_view edge_type);

// Fails with the words of edge_attribute_refusal (format/system_members.h) when an attribute
// an edge write (`verb`: "INSERT" for the links, "UPDATE") gives is no name or is a system
// member; `_key` passes where `key_taken`.
Status check_edge_attributes(std::string_view verb, const JsonObject& attributes, bool key_taken);

// What an edge's metadata alone makes link_meta refuse: no JSON object, an attribute
// check_edge_attributes refuses, a `_key` that is no text.
Status check_edge_meta(const JsonValue& meta);

// What link_meta refuses before it logs anything, also what its replay refuses in a logged
// record: metadata that is no JSON object (no read gives it back), the attributes
// check_edge_attributes refuses, and the names check_link_names refuses of an added edge.
Status check_link_meta(std::string_view from, std::string_view to, std::string_view edge_type, const JsonValue& meta);

// What update_edge refuses before it logs anything (and its replay refuses): the names
// check_link_names refuses, a props or sets text that is no JSON object, and SET attributes
// check_edge_attributes refuses.
Status check_edge_update(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view props_json, std::string_view sets_json);

// The targets of the edges of (from, type) whose metadata holds the `_key` `key`.
std::vector<NodeId> keyed_targets(const EdgeStore& edges, NodeId from, EdgeTypeHash type, std::string_view key);

// Fails naming the edge when `meta` holds the `_key` of an edge from `from` of the type to
// another node than `to` (link_meta would write `meta` onto that edge and make none to `to`).
Status check_edge_key_free(const Database& db, std::string_view from, std::string_view to, std::string_view edge_type,
                           const JsonValue& meta);

}  // namespace qd
