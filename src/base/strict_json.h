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
#include "base/hex.h"
#include "base/out_of_memory.h"
#include "base/utf8.h"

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
  friend Result<Tree> parseTreeNamed(std::string_view text);
  friend Result<Tree> parseTreeDetailed(std::string_view text);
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
// The same, naming the one fault a peer's message gets told apart by: a
// member given twice is DuplicateField; every other fault InvalidDocument.
Result<Tree> parseTreeNamed(std::string_view text);
// The same with every fault named, for files whose readers tell them apart:
// DuplicateField, UnexpectedEndOfInput for text that stops inside a value
// (or holds none), SyntaxError for anything else malformed.
Result<Tree> parseTreeDetailed(std::string_view text);

// ---- writing strings ----------------------------------------------------------

// How a string's bytes are written between its quotes. Every writer of a
// JSON string in the tree goes through writeString() with one of the named
// policies below; which one a document uses is part of its format, so a
// writer keeps the policy its files and peers have always seen.
// '"' and '\\' are always escaped; every escape's digits are lowercase.
struct StringPolicy {
  enum class Controls : std::uint8_t {
    tnr,      // \t \n \r as short forms, the other C0 bytes as \u00xx
    btnfr,    // \b \t \n \f \r as short forms, the other C0 bytes as \u00xx
    numeric,  // every C0 byte as \u00xx
  };
  enum class High : std::uint8_t {
    raw,                // bytes from 0x80 up as they are
    checked_numeric,    // valid UTF-8 as it is, any other byte as \u00xx
    checked_surrogate,  // valid UTF-8 as it is, any other byte b as \udcxx
                        // (the surrogate-escape convention its reader undoes)
    checked_text_hex,   // valid UTF-8 as it is, any other byte b as the
                        // text \\xhh (a visible backslash, x and two digits)
    question_mark,      // every byte from 0x80 up as '?'
    checked_replacement,  // valid UTF-8 as it is, any other byte as \ufffd
  };
  Controls controls = Controls::tnr;
  bool escape_del = false;     // 0x7f as \u007f
  High high = High::raw;
  bool escape_markup = false;  // '&', '<', '>' as \u0026, \u003c, \u003e
  bool escape_c1 = false;      // U+0080 to U+009F (valid UTF-8) as \u0080 to \u009f
};

namespace string_policy {
using C = StringPolicy::Controls;
using H = StringPolicy::High;
// Log lines, RPC requests and replies, app control, lifecycle records.
inline constexpr StringPolicy kBytes{};
// The short forms of every control JSON names (watch journal, resume stage).
inline constexpr StringPolicy kShortForms{C::btnfr, false, H::raw, false};
// Texts a terminal may show: DEL escaped too (labels, surface events, senders).
inline constexpr StringPolicy kNoDel{C::tnr, true, H::raw, false};
// As kNoDel, and safe inside markup (senders shown in a context document).
inline constexpr StringPolicy kMarkup{C::tnr, true, H::raw, true};
// Only valid UTF-8 passes; a stray byte becomes \u00xx (attention records).
inline constexpr StringPolicy kUtf8Checked{C::tnr, false, H::checked_numeric, false};
// Only valid UTF-8 passes; a stray byte becomes \udcxx (session state).
inline constexpr StringPolicy kSurrogateEscape{C::tnr, false, H::checked_surrogate, false};
// Every control numeric, high bytes as they are (agent and watch requests).
inline constexpr StringPolicy kNumeric{C::numeric, false, H::raw, false};
// Every control and DEL numeric, high bytes as '?' (process names).
inline constexpr StringPolicy kAscii{C::numeric, true, H::question_mark, false};
// Only printable scalars pass: C0, DEL and C1 numeric, a stray byte as the
// visible text \\xhh (screen documents).
inline constexpr StringPolicy kPrintable{C::numeric, true, H::checked_text_hex, false, true};
// Valid UTF-8 and DEL pass, a stray byte becomes \ufffd, so the document is
// always valid JSON (the doctor's report).
inline constexpr StringPolicy kReplacement{C::tnr, false, H::checked_replacement, false};
}  // namespace string_policy

// The printable ASCII bytes that no policy escapes: a run of them is passed
// over by one table look-up a byte (documents are mostly such runs).
inline constexpr auto kNeverEscaped = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7f; ++b) plain[b] = b != '"' && b != '\\' && b != '&' && b != '<' && b != '>';
  return plain;
}();

// Hands the escaped form of `text` (no quotes) to `put` in pieces: runs that
// need no escape go out whole.
template <class Put>
void escapeString(std::string_view text, const StringPolicy& policy, Put&& put) {
  using C = StringPolicy::Controls;
  using H = StringPolicy::High;
  std::size_t run = 0;
  std::size_t i = 0;
  // \u00xx, or \udcxx for a stray high byte under the surrogate convention.
  auto numeric = [&](unsigned char b, bool surrogate) {
    char esc[6] = {'\\', 'u', surrogate ? 'd' : '0', surrogate ? 'c' : '0', 0, 0};
    hex::writeByte(b, esc + 4);
    put(std::string_view(esc, 6));
  };
  while (i < text.size()) {
    if (kNeverEscaped[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      if (policy.high == H::raw) {
        ++i;
        continue;
      }
      if (policy.high != H::question_mark) {
        if (std::size_t n = utf8::sequenceAt(text, i); n != 0) {
          const auto second = static_cast<unsigned char>(text[i + 1]);
          if (!(policy.escape_c1 && b == 0xC2 && second <= 0x9F)) {
            i += n;
            continue;
          }
          put(text.substr(run, i - run));
          numeric(second, false);  // U+0080..U+009F is C2 80..C2 9F
          i += n;
          run = i;
          continue;
        }
      }
      put(text.substr(run, i - run));
      if (policy.high == H::question_mark) {
        put(std::string_view("?", 1));
      } else if (policy.high == H::checked_replacement) {
        put(std::string_view("\\ufffd", 6));
      } else if (policy.high == H::checked_text_hex) {
        char esc[5] = {'\\', '\\', 'x', 0, 0};
        hex::writeByte(b, esc + 3);
        put(std::string_view(esc, 5));
      } else {
        numeric(b, policy.high == H::checked_surrogate);
      }
      run = ++i;
      continue;
    }
    std::string_view short_form;
    bool escape = true;
    switch (b) {
      case '"': short_form = "\\\""; break;
      case '\\': short_form = "\\\\"; break;
      case '\t': if (policy.controls != C::numeric) short_form = "\\t"; break;
      case '\n': if (policy.controls != C::numeric) short_form = "\\n"; break;
      case '\r': if (policy.controls != C::numeric) short_form = "\\r"; break;
      case '\b': if (policy.controls == C::btnfr) short_form = "\\b"; break;
      case '\f': if (policy.controls == C::btnfr) short_form = "\\f"; break;
      case 0x7f: escape = policy.escape_del; break;
      case '&': case '<': case '>': escape = policy.escape_markup; break;
      default: escape = b < 0x20; break;
    }
    if (!escape) {
      ++i;
      continue;
    }
    put(text.substr(run, i - run));
    if (!short_form.empty()) put(short_form);
    else numeric(b, false);
    run = ++i;
  }
  put(text.substr(run));
}

// `text` as a quoted JSON string, appended to `out`.
void writeString(std::string& out, std::string_view text, const StringPolicy& policy);
// The same without the quotes.
void writeStringBody(std::string& out, std::string_view text, const StringPolicy& policy);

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
  KEL_TRY_VOID(out_of_memory::attempt([&]() -> Result<void> {
    out.emplace();
    converted = detail::convert(tree.root(), *out);
    return {};
  }));
  if (!converted) return fail(Error::InvalidDocument);
  return std::move(*out);
}

}  // namespace kel::strict_json
