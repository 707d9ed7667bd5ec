// fmt's formatting loop, declared and not instantiated here.
//
// <fmt/format.h> defines the loop every buffer-formatting call runs
// (format_to, format_to_n, memory_buffer) as a template, so each unit that
// formats into a buffer would compile its own copy with the float, integer and
// big-number writers it reaches: about half a megabyte of code, and half of a
// sanitized unit's compile time. base/fmt_library.cpp instantiates it once;
// every unit that sees this declaration calls that copy. The logging headers
// include it and every library's precompiled header does, so a unit that
// includes fmt directly sees it too.
#pragma once

#include <fmt/core.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
