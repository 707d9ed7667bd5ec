// The redaction every member of the doctor bundle passes before it is
// stored: private-key blocks lose their bodies (one "<redacted>" line between
// their unchanged begin and end lines), and the value after the first
// separator (":" or "=") whose key is sensitive is cut to "<redacted>".
// Line by line and purely textual, so JSON, logs, environment dumps and
// configuration files are treated alike.
//
// A key is sensitive, compared ignoring ASCII case, when it is one of
// token, secret, apikey, api_key, api-key, password, passwd, private_key,
// authorization and OSC7577_TOKEN, or ends in "_", "-" or "." followed by
// one of them (access_token, DB_PASSWORD, X-Api-Key). A key starts after
// the last delimiter before it (tab, space, "(", ",", ":", ";", "=", "[",
// "{", "?", "&"), so a URL query's token is cut too. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kel::doctor_redact {

inline constexpr std::string_view kRedacted = "<redacted>";

std::string redact(std::string_view input);
// Whether a key (quotes already trimmed) is sensitive.
bool isSensitiveKey(std::string_view key);

}  // namespace kel::doctor_redact
