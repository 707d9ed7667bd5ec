// fmt's compiled half, built into kel_base from the installed headers.
//
// Debian ships fmt only as a shared library, and a shared libfmt needs the
// shared libstdc++: kel links the C++ runtime statically (so a start pays
// for no C++ library in the dynamic loader), and two runtimes in one process
// would split exceptions and type identity between them. Every other file
// includes fmt as usual and finds here what fmt's headers leave to the
// library: the non-template functions of format-inl.h, and the templates the
// headers declare without defining (or declare `extern template`).
#include <fmt/format-inl.h>

#include <locale>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
#endif

// The formatting loop every other unit declares extern (base/fmt_extern.h).
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
