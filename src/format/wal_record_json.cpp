// The JSON form: one compact object, "op" first, then the kind's fields in table order.
// The reader takes the members in any order and refuses one its kind does not have, so it
// must know the kind before it reads the others: it looks for "op" first and, only when other members came
// before it, reads the object a second time (the writer always puts "op" first).
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "format/wal_record.h"
#include "format/wal_record_fields.h"
#include "util/numeric.h"

namespace qd {
namespace walrec {

namespace {

// Plain decimals for decimal exponents -6 through 12, exponent notation ("1e13", "1.5e-7") beyond.
constexpr FloatFormat kDataFormat{1e-6, 1e13, false};

constexpr std::string_view kNaN = "NaN", kInf = "Infinity", kNegInf = "-Infinity";

// The f32 nearest to the number's decimal text (rounding through f64 first could land one
// ulp off); magnitudes beyond the f32 range become infinite, tiny ones zero.
float nearest_f32(const JsonNumber& n) {
  float f = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
  if (ec == std::errc() && end == n.text.data() + n.text.size()) return f;
  return float(n.as_f64());
}

R<float> read_element(JsonReader& r) {
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t == JsonToken::Number) {
    QD_ASSIGN_OR_RETURN(JsonNumber n, r.read_number("f32"));
    // put_vector refuses such a number; kept, it would come back as 0 or infinite.
    if (!fits_f32_component(n.as_f64())) return Unexpected(r.error(f32_component_refusal(n.text, n.as_f64())));
    return nearest_f32(n);
  }
  if (t != JsonToken::String) return Unexpected(r.invalid_type("f32"));
  QD_ASSIGN_OR_RETURN(std::string_view s, r.read_string_view("f32"));
  if (s == kNaN) return std::numeric_limits<float>::quiet_NaN();
  if (s == kInf) return std::numeric_limits<float>::infinity();
  if (s == kNegInf) return -std::numeric_limits<float>::infinity();
  return Unexpected(r.invalid_value("string \"" + std::string(s) + "\"", "f32"));
}

// A Put's "stored" and "in_place" marks: booleans and nothing else, as the writer puts them.
R<bool> read_mark(JsonReader& r) {
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t != JsonToken::Bool) return Unexpected(r.invalid_type("a boolean"));
  return r.read_bool();
}

// The fields of kind I from the reader's position, which is inside the record: after the
// "op" element of the array form, or anywhere among the members of the object form
// (`op_read`: the "op" member has already been consumed, so another one is a duplicate).
template <size_t I>
R<WalEntry> read_kind(JsonReader& r, bool array, bool op_read) {
  using T = Kind<I>;
  static constexpr auto desc = fields<T>();
  static constexpr auto keys = member_keys(desc);
  T rec;
  if (array) {
    for (size_t i = 0; i < keys.size(); ++i) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) {
        return Unexpected(r.invalid_length(i + 1, std::string(kWalOpNames[I]) + " record with " +
                                                      std::to_string(keys.size() + 1) + " elements"));
      }
      QD_TRY(read_member_at(r, rec, desc, i));
    }
    QD_TRY(close_fixed_array(r));
    return WalEntry(std::in_place_index<I>, std::move(rec));
  }
  uint32_t seen = 0, seen_marks = 0;
  for (;;) {
    QD_ASSIGN_OR_RETURN(std::optional<std::string_view> key, r.next_key());
    if (!key) break;
    if (*key == "op") {
      if (op_read) return Unexpected(r.duplicate_field("op"));
      op_read = true;
      QD_TRY(r.skip_value());
      continue;
    }
    int idx = find_name(*key, keys);
    if (idx < 0) {
      if constexpr (std::is_same_v<T, wal::Put>) {
        if (*key == "stored" || *key == "in_place") {
          unsigned bit = *key == "in_place";
          if (seen_marks >> bit & 1) return Unexpected(r.duplicate_field(*key));
          seen_marks |= 1u << bit;
          QD_ASSIGN_OR_RETURN(bool mark, read_mark(r));
          (bit ? rec.in_place : rec.stored) = mark;
          continue;
        }
      }
      if constexpr (std::is_same_v<T, wal::CreateIndex>) {
        if (*key == "name") {
          if (seen_marks) return Unexpected(r.duplicate_field(*key));
          seen_marks = 1;
          QD_ASSIGN_OR_RETURN(rec.name, read_string_as(r));
          // Written only when given.
          if (rec.name.empty()) return Unexpected(r.error("an empty \"name\" in a create_index record"));
          continue;
        }
      }
      if constexpr (std::is_same_v<T, wal::Unknown>) {
        QD_TRY(r.skip_value());  // a kind this build does not know: the replay names it so
        continue;
      }
      // A member no writer of this kind puts there: a record this build cannot read whole.
      return Unexpected(r.error("unknown field `" + std::string(*key) + "` in a " + kWalOpNames[I] + " record"));
    }
    if (seen >> idx & 1) return Unexpected(r.duplicate_field(keys[size_t(idx)]));
    seen |= uint32_t(1) << idx;
    QD_TRY(read_member_at(r, rec, desc, size_t(idx)));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!(seen >> i & 1)) return Unexpected(r.missing_field(keys[i]));
  }
  if constexpr (std::is_same_v<T, wal::Put>) {
    // The writer marks a put in place only when it is stored; the binary form cannot say otherwise.
    if (rec.in_place && !rec.stored) return Unexpected(r.error("\"in_place\" on a put record not \"stored\""));
  }
  return WalEntry(std::in_place_index<I>, std::move(rec));
}

template <size_t... I>
R<WalEntry> read_fields(JsonReader& r, size_t kind, bool array, bool op_read, std::index_sequence<I...>) {
  static constexpr R<WalEntry> (*kRead[])(JsonReader&, bool, bool) = {read_kind<I>...};
  return kRead[kind](r, array, op_read);
}

R<WalEntry> read_fields(JsonReader& r, size_t kind, bool array, bool op_read) {
  return read_fields(r, kind, array, op_read, std::make_index_sequence<std::variant_size_v<WalEntry>>{});
}

R<WalEntry> read_record(std::string_view text) {
  JsonReader r(text);
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t == JsonToken::Array) {
    QD_TRY(r.begin_array());
    QD_ASSIGN_OR_RETURN(bool any, r.next_element());
    if (!any) return Unexpected(r.missing_field("op"));
    QD_ASSIGN_OR_RETURN(uint8_t kind, parse_wal_op_tag(r));
    QD_ASSIGN_OR_RETURN(WalEntry e, read_fields(r, kind, true, true));
    QD_TRY(r.finish());
    return e;
  }
  if (t != JsonToken::Object) return Unexpected(r.invalid_type("internally tagged enum WalEntry"));
  QD_TRY(r.begin_object());
  bool op_first = true;
  uint8_t kind = kWalOpUnknown;
  for (;;) {
    QD_ASSIGN_OR_RETURN(std::optional<std::string_view> key, r.next_key());
    if (!key) return Unexpected(r.missing_field("op"));
    if (*key == "op") {
      QD_ASSIGN_OR_RETURN(kind, parse_wal_op_tag(r));
      break;
    }
    op_first = false;
    QD_TRY(r.skip_value());
  }
  std::optional<JsonReader> again;
  JsonReader* in = &r;
  if (!op_first) {
    again.emplace(text);
    in = &*again;
    QD_TRY(in->begin_object());
  }
  QD_ASSIGN_OR_RETURN(WalEntry e, read_fields(*in, kind, false, op_first));
  QD_TRY(in->finish());
  return e;
}

}  // namespace

R<uint8_t> parse_wal_op_tag(JsonReader& r) {
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t != JsonToken::String) return Unexpected(r.invalid_type("variant identifier"));
  QD_ASSIGN_OR_RETURN(std::string_view name, r.read_string_view());
  int idx = find_name(name, kWalOpNames);
  return idx < 0 ? kWalOpUnknown : uint8_t(idx);
}

void F32Data::write(const std::vector<float>& v, std::string& out) const {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    float f = v[i];
    if (std::isfinite(f)) {
      write_json_f32(out, f, kDataFormat);
      continue;
    }
    out += '"';
    out += std::isnan(f) ? kNaN : f > 0 ? kInf : kNegInf;
    out += '"';
  }
  out += ']';
}

R<std::vector<float>> F32Data::read_list(JsonReader& r) const {
  QD_TRY(open_list(r));
  std::vector<float> out;
  for (;;) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return out;
    QD_ASSIGN_OR_RETURN(float f, read_element(r));
    out.push_back(f);
  }
}

void write_json(const WalEntry& e, std::string& out) {
  out += "{\"op\":\"";
  out += kWalOpNames[e.index()];
  out += '"';
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        write_members(x, fields<T>(), out, ',');
        if constexpr (std::is_same_v<T, wal::Put>) {
          if (x.stored) out += ",\"stored\":true";
          if (x.stored && x.in_place) out += ",\"in_place\":true";
        }
        if constexpr (std::is_same_v<T, wal::CreateIndex>) {
          if (!x.name.empty()) {
            out += ",\"name\":";
            write_json_string(out, x.name);
          }
        }
      },
      e);
  out += '}';
}

}  // namespace walrec

Result<WalEntry> read_wal_entry_json(std::string_view payload) {
  auto e = walrec::read_record(payload);
  if (!e) return fail(Error::invalid_data(e.error().full_message()));
  return std::move(*e);
}

}  // namespace qd
