#include "agent/login_session.h"

#include <fmt/core.h>

#include "base/strict_json.h"

namespace kel::login_session {
namespace {

void appendName(std::string& out, std::string_view name) {
  strict_json::writeString(out, name, strict_json::string_policy::kAscii);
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
