// Executing glyph protocol requests against a terminal's glossary and making
// their replies. The caller (the terminal) marks its glyphs changed after
// every register or clear request, whatever the outcome. One thread.
#pragma once

#include <optional>

#include "terminal/model/glyph/glossary.h"
#include "terminal/protocols/apc/glyph/request.h"
#include "terminal/protocols/apc/glyph/response.h"

namespace kel::terminal::apc::glyph::execute {

// The reply, or nothing (a query without a usable cp, a register whose reply
// mode suppresses it).
std::optional<response::Response> execute(Glossary& glossary, const request::Request& req);

// Builds a glossary entry from a register request's options and payload:
// InvalidOptions, UnsupportedFormat or a payload error.
Result<Glossary::Entry> entryFromRegister(const request::Request::Register& req);
Result<Constraint> constraintFromRegister(const request::Request::Register& req);

// True for requests after which the terminal's glyph-change mark is set.
bool changesGlyphs(const request::Request& req);

}  // namespace kel::terminal::apc::glyph::execute
