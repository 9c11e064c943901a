#include "util/value_equal.h"

namespace qd {

bool values_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() || b.is_number())
    return a.is_number() && b.is_number() && *a.number() == *b.number();  // NaN never equal
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      // Members are kept sorted by key, so equal key sets line up position by position.
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !values_equal(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return false;
  }
}

}  // namespace qd
