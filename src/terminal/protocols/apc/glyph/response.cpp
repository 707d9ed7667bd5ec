#include "terminal/protocols/apc/glyph/response.h"

#include <fmt/format.h>

namespace kel::terminal::apc::glyph::response {
namespace {

template <class... T>
struct Overload : T... {
  using T::operator()...;
};
template <class... T>
Overload(T...) -> Overload<T...>;

void hex(std::string& out, std::uint32_t cp) { fmt::format_to(std::back_inserter(out), "{:x}", cp); }

void statusAndReason(std::string& out, Status s, const std::optional<std::string_view>& reason) {
  out += ";status=";
  out += s == Status::ok ? '0' : '1';
  if (reason) {
    out += ";reason=";
    out += *reason;
  }
}

}  // namespace

void Response::formatWire(std::string& out) const {
  out += "\033_25a1;";
  std::visit(Overload{
                 [&](const Support& s) {
                   out += "s;fmt=";
                   bool first = true;
                   static constexpr std::string_view names[] = {"glyf", "colrv0", "colrv1"};
                   for (int i = 0; i < 3; ++i) {
                     if (!(s.fmt & (1u << i))) continue;
                     if (!first) out += ',';
                     first = false;
                     out += names[i];
                   }
                 },
                 [&](const Query& q) {
                   out += "q;cp=";
                   hex(out, q.cp);
                   out += ";status=";
                   if (q.status & 1) out += "system";
                   if ((q.status & 3) == 3) out += ',';
                   if (q.status & 2) out += "glossary";
                 },
                 [&](const Register& r) {
                   out += "r;cp=";
                   hex(out, r.cp);
                   statusAndReason(out, r.status, r.reason);
                 },
                 [&](const Clear& c) {
                   out += 'c';
                   statusAndReason(out, c.status, c.reason);
                 },
             },
             v);
  out += "\033\\";
}

}  // namespace kel::terminal::apc::glyph::response
