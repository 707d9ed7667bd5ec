// The session host's answer to a login-session question (frame tag 34): on
// Linux the login session is always "unsupported"; the answer adds the
// process recorded as responsible at the host's birth. The host writes it
// (encodeAnswer); the doctor asks a host (queryDaemon) and reads the answer
// strictly (parseAnswer), accepting the forms other platforms send too.
//
// Answer: one JSON object of 1 to 512 bytes; "state" ("observed",
// "unsupported" or "unavailable"), "asid" (i32) and "flags" (u64) for
// observed, "errno" (at most 65,535) for unavailable, and an optional
// "responsible" {"state","name","pid" (i32)}; other keys are skipped, a key
// given twice refuses the answer. Any thread; the query blocks its caller
// within its timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/responsible.h"
#include "base/error.h"

namespace kel::login_session {

inline constexpr std::size_t kAnswerMax = 512;

// {"state":"unsupported","responsible":{"state":"known"|"unknown","pid":N,"name":"..."}}
// compact, keys in that order. Control bytes and bytes outside ASCII in the
// name are escaped or replaced so the text is always valid JSON and UTF-8;
// NoSpaceLeft when the answer would exceed kAnswerMax bytes.
Result<std::string> encodeAnswer(const responsible::Responsible& r);

struct Session {
  enum class Kind : std::uint8_t { observed, unsupported, unavailable };
  Kind kind = Kind::unsupported;
  std::uint64_t flags = 0;  // observed: the raw flags (0x10: graphic access)
  std::int32_t asid = 0;    // observed
  std::uint16_t errno_value = 0;  // unavailable
};

struct Answer {
  Session session;
  responsible::Responsible responsible;  // unknown, pid 0, when not given
};

// The answer, or nothing when the tag is not 34 or the payload breaks any
// rule above. OutOfMemory is the only error.
Result<std::optional<Answer>> parseAnswer(std::uint8_t tag, std::string_view payload);

// Asks the session host at `socket_path` (one of another uid is never
// asked), after the Info exchange, with an empty tag-34 frame and reads its
// reply within `timeout_ms`: nothing for any other transport failure, a
// reply over 512 bytes (header included) or an answer parseAnswer refuses;
// HostCrowded when the host refused the connection as crowded, Timeout when
// it did not answer within `timeout_ms`, else only OutOfMemory.
Result<std::optional<Answer>> queryDaemon(std::string_view socket_path, std::uint32_t timeout_ms);

}  // namespace kel::login_session
