// The session host's answer to a login-session question (frame tag 34): on
// Linux the login session is always "unsupported"; the answer adds the
// process recorded as responsible at the host's birth. Pure; any thread.
#pragma once

#include <string>

#include "agent/responsible.h"
#include "base/error.h"

namespace kel::login_session {

inline constexpr std::size_t kAnswerMax = 512;

// {"state":"unsupported","responsible":{"state":"known"|"unknown","pid":N,"name":"..."}}
// compact, keys in that order. Control bytes and bytes outside ASCII in the
// name are escaped or replaced so the text is always valid JSON and UTF-8;
// NoSpaceLeft when the answer would exceed kAnswerMax bytes.
Result<std::string> encodeAnswer(const responsible::Responsible& r);

}  // namespace kel::login_session
