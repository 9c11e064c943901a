// Helpers for the closed variants that are generated from one X-macro list, and for
// visiting them with a set of lambdas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace qd {

// The JSON payload shape of a variant alternative: a bare name (Unit), one value
// (Newtype), a fixed-length array (Tuple) or an object of named members (Struct).
enum class PayloadShape : uint8_t { Unit, Newtype, Tuple, Struct };

// std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// An X-macro list expands each entry to ", T": the leading placeholder absorbs the first
// comma, so `VariantOfList<void QD_LIST(X)>` is std::variant<T0, T1, ...>.
template <class Placeholder, class... Ts>
struct VariantOfListImpl {
  using type = std::variant<Ts...>;
};
template <class... Ts>
using VariantOfList = typename VariantOfListImpl<Ts...>::type;

// The position of T among the alternatives of V.
template <class T, class V>
struct VariantIndex;
template <class T, class... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
  static_assert(value < sizeof...(Ts), "not an alternative");
};
template <class T, class V>
inline constexpr size_t kVariantIndex = VariantIndex<T, V>::value;

// The default value of alternative `index` of V, which converts to Out; index must be in
// range.
template <class Out, class V, size_t... I>
Out default_alternative(size_t index, std::index_sequence<I...>) {
  static constexpr Out (*kMake[])() = {[]() -> Out { return Out(std::in_place_index<I>); }...};
  return kMake[index]();
}
template <class Out, class V>
Out default_alternative(size_t index) {
  return default_alternative<Out, V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace qd
