// Strict JSON: the one way the documents and messages that need an exact shape
// become typed records.
//
// A reader names a record type and its options; the text must have exactly the
// shape the type declares, and any deviation of whatever kind (nesting, UTF-8,
// syntax, trailing bytes, duplicate members, a member of the wrong kind, an
// integer written with a fraction) is the one error InvalidDocument. Memory
// exhaustion is OutOfMemory. Nothing is logged and no detail is kept.
//
// How a type declares its shape:
//   bool, integers             the JSON literal / an integer text that fits
//   enumerations               a string naming an enumerator; the names come from
//                              `strictJsonEnumNames(E{})` found by argument lookup,
//                              returning an array of EnumName<E>
//   std::optional<T>           null or what T accepts
//   std::array<T, N>           exactly N elements; for std::uint8_t also a string
//                              of exactly N bytes
//   std::string                a string (a byte string)
//   std::vector<T>             an array of any length
//   std::variant<Tagged<"name", T>...>
//                              an object with exactly one member naming a variant
//   records                    a struct with `static constexpr auto jsonFields()`
//                              returning a std::tuple of field<&T::m>("name") and
//                              field<&T::m>("name", kHasDefault); a member without
//                              a default must be present (an optional one may be null)
//
// Parsing is iterative: the nesting pre-scan bounds the depth before anything is
// allocated and the reader keeps its own stack, so 8,192 levels cost no call
// stack. Pure functions; safe on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kel::strict_json {

struct Options {
  std::size_t depth_max = 0;
  bool ignore_unknown_fields = false;
};

// ---- the generic tree -------------------------------------------------------

struct Member;

// One value of the generic tree. Numbers keep their source text; strings are
// unescaped; object members are sorted by name (names are unique).
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view text;  // number text or unescaped string
  const Value* items = nullptr;
  const Member* members = nullptr;
  std::size_t count = 0;  // elements of an array or members of an object

  // The member's value; null when absent or when this is not an object.
  const Value* find(std::string_view name) const;
};

struct Member {
  std::string_view name;
  Value value;
};

inline const Value* Value::find(std::string_view name) const {
  // Only an object has members; an array's count is its elements.
  if (kind != Kind::Object) return nullptr;
  const Member* end = members + count;
  const Member* it =
      std::lower_bound(members, end, name, [](const Member& m, std::string_view n) { return m.name < n; });
  return (it != end && it->name == name) ? &it->value : nullptr;
}

// A parsed generic tree and the arena that owns it.
class Tree {
 public:
  Tree() : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>()) {}
  const Value& root() const { return root_; }

 private:
  friend Result<Tree> parseTree(std::string_view text);
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  Value root_;
};

// Whether the text passes the nesting pre-scan: brackets outside strings nest at
// most `depth_max` deep, never close below zero, and every string ends.
bool bounded(std::string_view text, std::size_t depth_max);

// Whether the bytes are valid UTF-8 (no overlong form, surrogate or value above
// U+10FFFF).
bool validUtf8(std::string_view text);

// Parses one JSON value (with nothing but whitespace after it) into a tree;
// duplicate member names are refused. Does not run the pre-scan.
Result<Tree> parseTree(std::string_view text);

// ---- declaring shapes -------------------------------------------------------

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// One alternative of a tagged union: the variant name and its payload.
template <FixedString Name, class T>
struct Tagged {
  static constexpr std::string_view kName = Name.view();
  T value{};
  bool operator==(const Tagged&) const = default;
};

inline constexpr bool kHasDefault = true;

template <auto Ptr>
struct Field;

template <class R, class M, M R::*Ptr>
struct Field<Ptr> {
  std::string_view name;
  bool has_default = false;
  using Record = R;
  using Type = M;
  static constexpr M R::*kPtr = Ptr;
};

template <auto Ptr>
constexpr Field<Ptr> field(std::string_view name, bool has_default = false) {
  return Field<Ptr>{name, has_default};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsTagged : std::false_type {};
template <FixedString N, class T>
struct IsTagged<Tagged<N, T>> : std::true_type {};

template <class T>
struct IsUnion : std::false_type {};
template <class... Ts>
struct IsUnion<std::variant<Ts...>> : std::bool_constant<(IsTagged<Ts>::value && ...)> {};

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { strictJsonEnumNames(T{}); };

// An integer text: optional minus and decimal digits only, fitting T.
template <Integer T>
bool integerFrom(std::string_view text, T& out) {
  if (text.empty()) return false;
  bool negative = text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (negative) {
      // Only a negative zero fits an unsigned member.
      if (digits.find_first_not_of('0') != std::string_view::npos) return false;
      out = 0;
      return true;
    }
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

template <class T>
bool check(const Value& v, const Options& o);

template <class T>
bool checkRecord(const Value& v, const Options& o) {
  if (v.kind != Value::Kind::Object) return false;
  constexpr auto fields = T::jsonFields();
  bool ok = std::apply(
      [&](const auto&... f) {
        return ([&] {
          using M = typename std::remove_cvref_t<decltype(f)>::Type;
          const Value* m = v.find(f.name);
          if (!m) return f.has_default;
          return check<M>(*m, o);
        }() && ...);
      },
      fields);
  if (!ok) return false;
  if (!o.ignore_unknown_fields) {
    for (std::size_t i = 0; i < v.count; ++i) {
      std::string_view name = v.members[i].name;
      bool declared = std::apply([&](const auto&... f) { return ((f.name == name) || ...); }, fields);
      if (!declared) return false;
    }
  }
  return true;
}

template <class V, std::size_t... I>
bool checkUnion(const Value& v, const Options& o, std::index_sequence<I...>) {
  if (v.kind != Value::Kind::Object || v.count != 1) return false;
  const Member& m = v.members[0];
  bool matched = false, ok = false;
  (
      [&] {
        using Alt = std::variant_alternative_t<I, V>;
        if (!matched && m.name == Alt::kName) {
          matched = true;
          ok = check<decltype(Alt::value)>(m.value, o);
        }
      }(),
      ...);
  return matched && ok;
}

template <class T>
bool check(const Value& v, const Options& o) {
  using K = Value::Kind;
  if constexpr (std::same_as<T, bool>) {
    return v.kind == K::Bool;
  } else if constexpr (Integer<T>) {
    T tmp{};
    return v.kind == K::Number && integerFrom(v.text, tmp);
  } else if constexpr (Enumeration<T>) {
    if (v.kind != K::String) return false;
    for (const auto& e : strictJsonEnumNames(T{})) {
      if (e.name == v.text) return true;
    }
    return false;
  } else if constexpr (IsOptional<T>::value) {
    return v.kind == K::Null || check<typename T::value_type>(v, o);
  } else if constexpr (IsArray<T>::value) {
    using E = typename T::value_type;
    constexpr std::size_t n = std::tuple_size_v<T>;
    if constexpr (std::same_as<E, std::uint8_t>) {
      if (v.kind == K::String) return v.text.size() == n;
    }
    if (v.kind != K::Array || v.count != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!check<E>(v.items[i], o)) return false;
    }
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    return v.kind == K::String;
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != K::Array) return false;
    for (std::size_t i = 0; i < v.count; ++i) {
      if (!check<typename T::value_type>(v.items[i], o)) return false;
    }
    return true;
  } else if constexpr (IsUnion<T>::value) {
    return checkUnion<T>(v, o, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (Record<T>) {
    return checkRecord<T>(v, o);
  } else {
    static_assert(sizeof(T) == 0, "type has no strict JSON shape");
  }
}

// Conversion of a validated value; returns false on any inconsistency.
template <class T>
bool convert(const Value& v, T& out);

template <class V, std::size_t... I>
bool convertUnion(const Value& v, V& out, std::index_sequence<I...>) {
  const Member& m = v.members[0];
  bool ok = false;
  (
      [&] {
        using Alt = std::variant_alternative_t<I, V>;
        if (!ok && m.name == Alt::kName) {
          Alt alt{};
          if (convert(m.value, alt.value)) {
            out = std::move(alt);
            ok = true;
          }
        }
      }(),
      ...);
  return ok;
}

template <class T>
bool convert(const Value& v, T& out) {
  using K = Value::Kind;
  if constexpr (std::same_as<T, bool>) {
    out = v.boolean;
    return v.kind == K::Bool;
  } else if constexpr (Integer<T>) {
    return v.kind == K::Number && integerFrom(v.text, out);
  } else if constexpr (Enumeration<T>) {
    for (const auto& e : strictJsonEnumNames(T{})) {
      if (e.name == v.text) {
        out = e.value;
        return true;
      }
    }
    return false;
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == K::Null) {
      out.reset();
      return true;
    }
    out.emplace();
    return convert(v, *out);
  } else if constexpr (IsArray<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::same_as<E, std::uint8_t>) {
      if (v.kind == K::String) {
        if (v.text.size() != out.size()) return false;
        std::copy(v.text.begin(), v.text.end(), out.begin());
        return true;
      }
    }
    if (v.kind != K::Array || v.count != out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!convert(v.items[i], out[i])) return false;
    }
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    out.assign(v.text);
    return v.kind == K::String;
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != K::Array) return false;
    out.clear();
    out.resize(v.count);
    for (std::size_t i = 0; i < v.count; ++i) {
      if (!convert(v.items[i], out[i])) return false;
    }
    return true;
  } else if constexpr (IsUnion<T>::value) {
    return v.kind == K::Object && v.count == 1 &&
           convertUnion(v, out, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (Record<T>) {
    if (v.kind != K::Object) return false;
    constexpr auto fields = T::jsonFields();
    return std::apply(
        [&](const auto&... f) {
          return ([&] {
            const Value* m = v.find(f.name);
            if (!m) return f.has_default;
            return convert(*m, out.*(std::remove_cvref_t<decltype(f)>::kPtr));
          }() && ...);
        },
        fields);
  } else {
    static_assert(sizeof(T) == 0, "type has no strict JSON shape");
  }
}

template <class F>
Result<void> guardMemory(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace detail

// Checks a generic value against T; allocates nothing.
template <class T>
Result<void> validate(const Value& value, const Options& options) {
  if (!detail::check<T>(value, options)) return fail(Error::InvalidDocument);
  return {};
}

// Pre-scan, UTF-8 check, tree, validation, typed conversion. The record owns
// copies of every string; nothing points into the text.
template <class T>
Result<T> parse(std::string_view text, const Options& options) {
  if (!bounded(text, options.depth_max)) return fail(Error::InvalidDocument);
  if (!validUtf8(text)) return fail(Error::InvalidDocument);
  Tree tree = KEL_TRY(parseTree(text));
  KEL_TRY_VOID(validate<T>(tree.root(), options));
  std::optional<T> out;
  bool converted = false;
  KEL_TRY_VOID(detail::guardMemory([&]() -> Result<void> {
    out.emplace();
    converted = detail::convert(tree.root(), *out);
    return {};
  }));
  if (!converted) return fail(Error::InvalidDocument);
  return std::move(*out);
}

}  // namespace kel::strict_json
