// The members the system writes into every node's payload: the slug's two readings (_key,
// _id), the collection (_collection) and the store's clock stamps (_created_unix,
// _updated_unix). Every write road asks here whether a member it is told to write is one of
// them, and refuses it with the words of system_member_refusal, so that what is read back is
// what the system wrote.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "format/names.h"

namespace qd {

enum class SystemMember : uint8_t { Key, Id, Collection, Created, Updated };

inline constexpr std::string_view kSystemMemberNames[] = {"_key", "_id", "_collection", "_created_unix",
                                                          "_updated_unix"};

inline std::optional<SystemMember> system_member(std::string_view name) {
  for (size_t i = 0; i < std::size(kSystemMemberNames); ++i) {
    if (name == kSystemMemberNames[i]) return SystemMember(i);
  }
  return std::nullopt;
}

inline bool is_system_member(std::string_view name) { return system_member(name).has_value(); }

// _created_unix and _updated_unix: Unix milliseconds the store writes.
inline bool is_clock_member(std::string_view name) {
  auto m = system_member(name);
  return m == SystemMember::Created || m == SystemMember::Updated;
}

// An edge's ends are the slugs of its link; an attribute under these names would read as
// them.
inline constexpr std::string_view kEdgeEndNames[] = {"_from", "_to"};

inline bool is_edge_end_member(std::string_view name) {
  return std::find(std::begin(kEdgeEndNames), std::end(kEdgeEndNames), name) != std::end(kEdgeEndNames);
}

// Whether an edge attribute `name` is one the system keeps for itself: a node's system
// members and the edge's ends. `_key` among them names the edge, which a link may give it.
inline bool is_edge_system_member(std::string_view name) { return is_system_member(name) || is_edge_end_member(name); }

// The refusal of a write of `name` (a system member) by `verb` ("UPDATE", "INSERT",
// "DROP COLUMN", ...): "cannot {verb} {name} ({what it is}); {what to do instead}". An edge
// keeps its _key and its ends; a node's other members are no edge's.
inline std::string system_member_refusal(std::string_view verb, std::string_view name, bool edge = false) {
  std::string_view what, instead;
  std::optional<SystemMember> member = system_member(name);
  if (edge && is_edge_end_member(name)) {
    what = "an end of the edge, which its link names";
    instead = "unlink it and link the other end instead";
  } else if (edge && member != SystemMember::Key) {
    what = "a node's system member, which no edge keeps";
    instead = "give the attribute another name";
  } else {
    switch (member.value_or(SystemMember::Key)) {
      case SystemMember::Key:
      case SystemMember::Id:
        what = edge ? "edge identity" : "node identity";
        instead = "delete and re-insert instead";
        break;
      case SystemMember::Collection:
        what = "the table a row belongs to";
        instead = "delete the row and insert it into the other table instead";
        break;
      case SystemMember::Created:
      case SystemMember::Updated:
        what = "the store writes it";
        instead = "leave it out";
        break;
    }
  }
  std::string out = "cannot ";
  out.append(verb).append(" ").append(name).append(" (").append(what).append("); ").append(instead);
  return out;
}

// Why an edge write (`verb`) cannot give an attribute `name`, or none when it can: a name
// the name rule refuses, or a system member of edges. `_key` is taken where `key_taken`: a
// link names its edge by it; an update would rename the edge.
inline std::optional<std::string> edge_attribute_refusal(std::string_view verb, std::string_view name, bool key_taken) {
  if (std::optional<std::string> refused = name_refusal(NameKind::Field, name)) return refused;
  if (!is_edge_system_member(name) || (key_taken && name == "_key")) return std::nullopt;
  return system_member_refusal(verb, name, /*edge=*/true);
}

// The refusal of a value the system keeps beside the payload (a vector) under a system
// member's name: a query naming the field would read what the system writes instead.
inline std::string system_field_refusal(std::string_view what, std::string_view name) {
  std::string out(what);
  out.append(" '").append(name).append("' is a system member's name, which reads what the system writes; give it another name");
  return out;
}

// The refusal of a schema change (`verb`: "DROP COLUMN", "RENAME COLUMN", ...) of the
// column of system member `name`: the system writes it into every row whatever the schema
// says.
inline std::string system_column_refusal(std::string_view verb, std::string_view name) {
  std::string out = "cannot ";
  out.append(verb).append(" ").append(name).append(": the system writes ").append(name);
  out.append(" into every row; the column stays as it is");
  return out;
}

}  // namespace qd
