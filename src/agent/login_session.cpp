#include "agent/login_session.h"

#include <fmt/core.h>

#include "base/hex.h"

namespace kel::login_session {
namespace {

void appendName(std::string& out, std::string_view name) {
  out += '"';
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char digits[2];
      hex::writeByte(c, digits);
      out += "\\u00";
      out.append(digits, 2);
    } else if (c >= 0x80) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

Result<std::string> encodeAnswer(const responsible::Responsible& r) {
  std::string out;
  try {
    out = fmt::format(R"({{"state":"unsupported","responsible":{{"state":"{}","pid":{},"name":)",
                      r.state == responsible::State::known ? "known" : "unknown", r.pid);
    appendName(out, r.state == responsible::State::known ? std::string_view(r.name).substr(0, responsible::kNameMax)
                                                         : std::string_view());
    out += "}}";
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (out.size() > kAnswerMax) return fail(Error::NoSpaceLeft);
  return out;
}

}  // namespace kel::login_session
