// How kel meets an allocation that fails, decided once for the whole tree.
//
// - Work whose size somebody else chooses (a peer's frame, a file being
//   read, an image or clipboard body a terminal program sends, a history
//   page, a pasted body, a decoded document) runs its allocating part inside
//   `attempt`. A failed allocation there (std::bad_alloc, or std::length_error
//   for a size past what the container can hold) becomes Error::OutOfMemory,
//   and the caller answers as that path says: the protocols' own "out of
//   memory" replies, a refused frame, a dropped record, a degraded line. The
//   process goes on, because the size was not ours to bound.
// - The bounded pools of the terminal engine (styles, hyperlinks, graphemes,
//   strings of a page) never allocate past their capacity; they report their
//   own named errors (StyleSetOutOfMemory, ...) and need no catch.
// - Nothing else catches. A failed allocation of our own bookkeeping ends the
//   process through std::terminate, as a broken invariant does: there is no
//   consistent state to report from.
//
// `attempt` is the only place a std::bad_alloc is caught;
// tests/lint/primitive_homes.sh fails on a catch anywhere else. Header only;
// any thread.
#pragma once

#include <expected>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kel::out_of_memory {

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, Result<void>,
                                   std::conditional_t<IsResult<R>::value, R, Result<R>>>;
}  // namespace detail

// Runs `f` and returns what it returns as a Result (a Result it returns is
// passed on as it is); an allocation `f` could not make is OutOfMemory.
// Whatever `f` built before the failure is unwound by its destructors.
template <class F>
auto attempt(F&& f) -> detail::Outcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Out = detail::Outcome<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Out{};
    } else {
      return Out(f());
    }
  } catch (const std::bad_alloc&) {
    return Out(std::unexpect, Error::OutOfMemory);
  } catch (const std::length_error&) {
    return Out(std::unexpect, Error::OutOfMemory);
  }
}

}  // namespace kel::out_of_memory
