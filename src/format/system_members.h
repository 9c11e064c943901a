// The members the system writes into every node's payload: the slug's two readings (_key,
// _id), the collection (_collection) and the store's clock stamps (_created_unix,
// _updated_unix). Every write road asks here whether a member it is told to write is one of
// them, and refuses it with the words of system_member_refusal, so that what is read back is
// what the system wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The refusal of a write of `name` (a system member) by `verb` ("UPDATE", "INSERT",
// "DROP COLUMN", ...): "cannot {verb} {name} ({what it is}); {what to do instead}". An edge
// has one system member, its _key.
inline std::string system_member_refusal(std::string_view verb, std::string_view name, bool edge = false) {
  std::string_view what, instead;
  switch (system_member(name).value_or(SystemMember::Key)) {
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
  std::string out = "cannot ";
  out.append(verb).append(" ").append(name).append(" (").append(what).append("); ").append(instead);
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
