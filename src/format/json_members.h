// Record member tables for the strict record codecs (plans, schemas, log, snapshot and
// manifest records). A record is described once, as its members in their fixed order, each a
// (JSON key, pointer to member, codec); the writers and readers below walk that description,
// so key order, array positions and the readers' error texts follow from the one table.
//
// A codec is a value with `write(const T&, std::string&)` and `read<T>(JsonReader&)`
// for the member type T.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "format/plan_json_util.h"
#include "util/box.h"
#include "util/variant_list.h"
#include "util/result.h"

namespace qd::planjson {

template <class Rec, class T, class Codec>
struct Member {
  const char* key;  // the object key; unused where the record is written as an array
  T Rec::*ptr;
  Codec codec;
};

template <class Rec, class T, class Codec>
constexpr Member<Rec, T, Codec> member(const char* key, T Rec::*ptr, Codec codec) {
  return {key, ptr, codec};
}
// A member known only by its position (array forms and one-value payloads).
template <class Rec, class T, class Codec>
constexpr Member<Rec, T, Codec> at(T Rec::*ptr, Codec codec) {
  return {"", ptr, codec};
}

// ---------------------------------------------------------------- codecs

struct Str {
  void write(const std::string& s, std::string& out) const { write_json_string(out, s); }
  template <class T>
  R<T> read(JsonReader& r) const { return read_string_as(r); }
};

struct Bool {
  void write(bool b, std::string& out) const { out += b ? "true" : "false"; }
  template <class T>
  R<T> read(JsonReader& r) const { return read_bool_as(r); }
};

struct F64 {
  void write(double d, std::string& out) const { write_json_f64(out, d); }
  template <class T>
  R<T> read(JsonReader& r) const { return read_f64_as(r); }
};

// A number kept in the kind it was written in: an integer as its digits, else a float.
struct Number {
  void write(const JsonValue& v, std::string& out) const {
    if (v.is_integer()) v.write_json(out);
    else write_json_f64(out, v.number().value_or(0.0));
  }
  template <class T>
  R<T> read(JsonReader& r) const { return read_number_value(r); }
};

struct F32 {
  void write(float f, std::string& out) const { write_json_f32(out, f); }
  template <class T>
  R<T> read(JsonReader& r) const { return read_f32_as(r); }
};

// An unsigned integer of at most `max`; `name` ("u64", "u32", "usize") is the
// expectation of the error texts.
struct UInt {
  uint64_t max;
  const char* name;
  template <class T>
  void write(T v, std::string& out) const { out += std::to_string(v); }
  template <class T>
  R<T> read(JsonReader& r) const {
    QD_ASSIGN_OR_RETURN(uint64_t v, read_uint_as(r, max, name));
    return T(v);
  }
};
inline constexpr UInt kU64{std::numeric_limits<uint64_t>::max(), "u64"};
inline constexpr UInt kU32{std::numeric_limits<uint32_t>::max(), "u32"};
inline constexpr UInt kUsize{std::numeric_limits<uint64_t>::max(), "usize"};

// Any JSON value, as written.
struct Value {
  void write(const JsonValue& v, std::string& out) const { v.write_json(out); }
  template <class T>
  R<T> read(JsonReader& r) const { return r.read_value(); }
};

// A type with a codec of its own, given as its two functions; `In` is how the writer
// takes the value.
template <class V, class In = const V&>
struct Via {
  void (*write_fn)(In, std::string&);
  JsonResult<V> (*read_fn)(JsonReader&);
  void write(const V& v, std::string& out) const { write_fn(v, out); }
  template <class T>
  R<T> read(JsonReader& r) const { return read_fn(r); }
};

// A Box<T> written as its T.
template <class C>
struct Boxed {
  C inner;
  template <class T>
  void write(const Box<T>& b, std::string& out) const { inner.write(*b, out); }
  template <class B>
  R<B> read(JsonReader& r) const {
    QD_ASSIGN_OR_RETURN(auto v, inner.template read<std::remove_cvref_t<decltype(*std::declval<B&>())>>(r));
    return B(std::move(v));
  }
};

// null for an absent value.
template <class C>
struct Nullable {
  C inner;
  template <class O>
  void write(const O& o, std::string& out) const {
    if (o) {
      inner.write(*o, out);
    } else {
      out += "null";
    }
  }
  template <class O>
  R<O> read(JsonReader& r) const {
    QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
    if (t == JsonToken::Null) {
      QD_TRY(r.read_null());
      return O{};
    }
    QD_ASSIGN_OR_RETURN(auto v, inner.template read<typename O::value_type>(r));
    return O(std::move(v));
  }
};

// An optional member left out of the object form when absent; null reads as absent.
template <class C>
struct OmitNone {
  C inner;
  template <class O>
  bool omit(const O& o) const { return !o.has_value(); }
  template <class O>
  void write(const O& o, std::string& out) const { inner.write(*o, out); }
  template <class O>
  R<O> read(JsonReader& r) const { return Nullable<C>{inner}.template read<O>(r); }
};

// A member left out of the object form when empty.
template <class C>
struct OmitEmpty {
  C inner;
  template <class T>
  bool omit(const T& v) const { return v.empty(); }
  template <class T>
  void write(const T& v, std::string& out) const { inner.write(v, out); }
  template <class T>
  R<T> read(JsonReader& r) const { return inner.template read<T>(r); }
};

// A flag left out of the object form while false.
template <class C>
struct OmitFalse {
  C inner;
  bool omit(bool v) const { return !v; }
  void write(bool v, std::string& out) const { inner.write(v, out); }
  template <class T>
  R<T> read(JsonReader& r) const { return inner.template read<T>(r); }
};

// A list of any length.
template <class C>
struct ListOf {
  C elem;
  template <class V>
  void write(const V& list, std::string& out) const {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      elem.write(list[i], out);
    }
    out += ']';
  }
  template <class V>
  R<V> read(JsonReader& r) const {
    QD_TRY(open_list(r));
    V list;
    for (;;) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      QD_ASSIGN_OR_RETURN(auto v, elem.template read<typename V::value_type>(r));
      list.push_back(std::move(v));
    }
    return list;
  }
};
template <class C>
constexpr ListOf<C> list_of(C elem) {
  return {elem};
}

// ---------------------------------------------------------------- records

template <class... Ms>
constexpr std::tuple<Ms...> members(Ms... ms) {
  return {ms...};
}

template <class Desc>
inline constexpr size_t kMemberCount = std::tuple_size_v<Desc>;

template <class Desc>
constexpr auto member_keys(const Desc& desc) {
  return std::apply([](const auto&... m) { return std::array<const char*, sizeof...(m)>{m.key...}; }, desc);
}

// "key":value for each member in table order, each after `sep` and then ','; returns the
// separator that would come next. Members whose codec omits their value are left out.
template <class Rec, class Desc>
char write_members(const Rec& rec, const Desc& desc, std::string& out, char sep) {
  auto one = [&](const auto& m) {
    if constexpr (requires { m.codec.omit(rec.*m.ptr); }) {
      if (m.codec.omit(rec.*m.ptr)) return;
    }
    out += sep;
    sep = ',';
    out += '"';
    out += m.key;
    out += "\":";
    m.codec.write(rec.*m.ptr, out);
  };
  std::apply([&](const auto&... m) { (one(m), ...); }, desc);
  return sep;
}

// {"key":value,...} in table order.
template <class Rec, class Desc>
void write_object(const Rec& rec, const Desc& desc, std::string& out) {
  if (write_members(rec, desc, out, '{') == '{') out += '{';
  out += '}';
}

// [value,...] in table order.
template <class Rec, class Desc>
void write_array(const Rec& rec, const Desc& desc, std::string& out) {
  char sep = '[';
  std::apply([&](const auto&... m) { ((out += sep, sep = ',', m.codec.write(rec.*m.ptr, out)), ...); }, desc);
  if (sep == '[') out += '[';
  out += ']';
}

template <class T, class Codec>
R<void> read_into(JsonReader& r, T& dst, const Codec& codec) {
  QD_ASSIGN_OR_RETURN(auto v, codec.template read<T>(r));
  dst = std::move(v);
  return {};
}

// Reads the value of member `index` into rec.
template <class Rec, class Desc>
R<void> read_member_at(JsonReader& r, Rec& rec, const Desc& desc, size_t index) {
  R<void> result;
  size_t i = 0;
  std::apply([&](const auto&... m) { ((i++ == index ? (void)(result = read_into(r, rec.*m.ptr, m.codec)) : void()), ...); },
             desc);
  return result;
}

// A record given as an object or as the array of its values (see read_struct_fields);
// `required` is a count of leading fields or a StructRules.
template <class Rec, class Desc, class Required = size_t>
R<void> read_object(JsonReader& r, std::string_view expect, Rec& rec, const Desc& desc,
                    Required required = SIZE_MAX) {
  const auto keys = member_keys(desc);
  return read_struct_fields(
      r, expect, keys, [&](size_t i) { return read_member_at(r, rec, desc, i); }, required);
}

// A record given as a fixed-length array: anything else is "invalid type: ..., expected
// <expect>", a short array "invalid length <i>, expected <length_text>".
template <class Rec, class Desc>
R<void> read_array(JsonReader& r, std::string_view expect, std::string_view length_text, Rec& rec,
                   const Desc& desc) {
  QD_TRY(open_fixed_array(r, expect));
  for (size_t i = 0; i < kMemberCount<Desc>; ++i) {
    QD_TRY(need_element(r, i, length_text));
    QD_TRY(read_member_at(r, rec, desc, i));
  }
  return close_fixed_array(r);
}

// A nested record written as a fixed-length array, named `expect` in both the type and
// the length errors ("a tuple of size 2").
template <class Desc>
struct ArrayOf {
  Desc desc;
  std::string_view expect;
  template <class Rec>
  void write(const Rec& rec, std::string& out) const { write_array(rec, desc, out); }
  template <class Rec>
  R<Rec> read(JsonReader& r) const {
    Rec rec;
    QD_TRY(read_array(r, expect, expect, rec, desc));
    return rec;
  }
};
template <class Desc>
constexpr ArrayOf<Desc> array_of(Desc desc, std::string_view expect) {
  return {desc, expect};
}

// A nested record written as an object, named `expect` in its errors ("struct CaseCond").
// Members that `rules` lets go absent keep the record's default values.
template <class Desc>
struct ObjectOf {
  Desc desc;
  std::string_view expect;
  StructRules rules = required_prefix(kMemberCount<Desc>);
  template <class Rec>
  void write(const Rec& rec, std::string& out) const { write_object(rec, desc, out); }
  template <class Rec>
  R<Rec> read(JsonReader& r) const {
    Rec rec;
    QD_TRY(read_object(r, expect, rec, desc, rules));
    return rec;
  }
};
template <class Desc>
constexpr ObjectOf<Desc> object_of(Desc desc, std::string_view expect) {
  return {desc, expect};
}
template <class Desc>
constexpr ObjectOf<Desc> object_of(Desc desc, std::string_view expect, StructRules rules) {
  return {desc, expect, rules};
}

// ---------------------------------------------------------------- closed variants

// A closed variant written externally tagged: a unit alternative as its bare "Name",
// any other as {"Name":payload}, the payload laid out by the alternative's shape and
// member table. Traits gives:
//   Value, Variant          the value type (convertible from each alternative) and its variant
//   kTypeName               "Step", for the texts "tuple variant Step::Name"
//   kNames, kShapes         the names and payload shapes in order
//   members<T>()            the member table of alternative T (one member for Newtype)
template <class Traits, class T>
void write_payload(const T& x, std::string& out) {
  constexpr auto desc = Traits::template members<T>();
  constexpr PayloadShape shape = Traits::kShapes[kVariantIndex<T, typename Traits::Variant>];
  if constexpr (shape == PayloadShape::Newtype) {
    std::get<0>(desc).codec.write(x.*std::get<0>(desc).ptr, out);
  } else if constexpr (shape == PayloadShape::Tuple) {
    write_array(x, desc, out);
  } else if constexpr (shape == PayloadShape::Struct) {
    write_object(x, desc, out);
  }
}

template <class Traits>
void write_tagged(const typename Traits::Variant& v, std::string& out) {
  const char* name = Traits::kNames[v.index()];
  if (Traits::kShapes[v.index()] == PayloadShape::Unit) {
    out += '"';
    out += name;
    out += '"';
    return;
  }
  out += "{\"";
  out += name;
  out += "\":";
  std::visit([&](const auto& x) { write_payload<Traits>(x, out); }, v);
  out += '}';
}

template <class Traits, size_t I>
R<typename Traits::Value> read_payload_at(JsonReader& r) {
  using T = std::variant_alternative_t<I, typename Traits::Variant>;
  constexpr auto desc = Traits::template members<T>();
  constexpr PayloadShape shape = Traits::kShapes[I];
  static_assert(shape == PayloadShape::Unit ? kMemberCount<decltype(desc)> == 0
                : shape == PayloadShape::Newtype ? kMemberCount<decltype(desc)> == 1
                                                 : kMemberCount<decltype(desc)> >= 1,
                "the member table does not fit the payload shape");
  T x;
  R<void> read;
  if constexpr (shape == PayloadShape::Unit) {
    read = read_json_null(r);
  } else if constexpr (shape == PayloadShape::Newtype) {
    read = read_into(r, x.*std::get<0>(desc).ptr, std::get<0>(desc).codec);
  } else if constexpr (shape == PayloadShape::Tuple) {
    std::string expect = "tuple variant " + std::string(Traits::kTypeName) + "::" + Traits::kNames[I];
    std::string length = expect + " with " + std::to_string(kMemberCount<decltype(desc)>) + " elements";
    read = read_array(r, expect, length, x, desc);
  } else {
    read = read_object(r, "struct variant " + std::string(Traits::kTypeName) + "::" + Traits::kNames[I], x, desc);
  }
  QD_TRY(std::move(read));
  return typename Traits::Value(std::move(x));
}

template <class Traits, size_t... I>
R<typename Traits::Value> read_payload(JsonReader& r, size_t index, std::index_sequence<I...>) {
  static constexpr R<typename Traits::Value> (*kRead[])(JsonReader&) = {read_payload_at<Traits, I>...};
  return kRead[index](r);
}

// "invalid type: unit variant, expected <shape> variant" names the shape a bare name lacks.
const char* shape_expectation(PayloadShape s);

template <class Traits>
R<typename Traits::Value> read_tagged(JsonReader& r) {
  using Value = typename Traits::Value;
  constexpr size_t n = std::variant_size_v<typename Traits::Variant>;
  auto bare = [&](size_t idx) -> R<Value> {
    PayloadShape shape = Traits::kShapes[idx];
    if (shape != PayloadShape::Unit) return Unexpected(unit_variant_error(r, shape_expectation(shape)));
    return default_alternative<Value, typename Traits::Variant>(idx);
  };
  auto payload = [&](size_t idx) { return read_payload<Traits>(r, idx, std::make_index_sequence<n>{}); };
  return read_named_variant<Value>(r, std::span<const char* const>(Traits::kNames, n), bare, payload);
}

}  // namespace qd::planjson
