// The module's four classes: their object layouts, the values they are built from, and
// the class objects (heap types from specs, created once per process).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace qd {
class Database;
class PreparedTemplates;
struct Token;
}

namespace qdpy {

struct DBObject {
  PyObject_HEAD
  CallGate gate;
  std::unique_ptr<qd::Database> db;  // absent once closed
  // The process that opened a database on files (a directory or S3); 0 for one in memory,
  // which a child of fork() may go on using as its own copy.
  long owner;
};

struct HitValue {
  std::string slug;
  std::optional<std::string> payload;
};

struct EdgeHitValue {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

struct HitObject {
  PyObject_HEAD
  BorrowFlag borrow;
  HitValue v;
};

struct EdgeHitObject {
  PyObject_HEAD
  BorrowFlag borrow;
  EdgeHitValue v;
};

// A prepared statement: the lexer's tokens of one query text (ending with Eof), owned and
// never changed, and the parses DB.query_prepared keeps of them (owned).
struct PreparedQueryObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::vector<qd::Token>* tokens;
  qd::PreparedTemplates* templates;
};

// Class objects; created on first use, kept for the life of the process. nullptr with an
// exception set when creation fails.
PyTypeObject* db_type();
PyTypeObject* hit_type();
PyTypeObject* edge_hit_type();
PyTypeObject* prepared_query_type();

// New objects (new references); nullptr with an exception set on allocation failure.
PyObject* new_hit(HitValue&& v);
PyObject* new_hit(std::string&& slug, std::optional<std::string>&& payload);
PyObject* new_edge_hit(EdgeHitValue&& v);
PyObject* new_prepared_query(std::vector<qd::Token>&& tokens);
// A new DB of `type` (DB or a subclass) holding `db`; on failure `db` is released.
// `on_files`: a database on a directory or S3, which only the opening process may use.
PyObject* new_db_object(PyTypeObject* type, std::unique_ptr<qd::Database> db, bool on_files);


}  // namespace qdpy
