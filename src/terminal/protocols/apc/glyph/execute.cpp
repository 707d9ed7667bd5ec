#include "terminal/protocols/apc/glyph/execute.h"

namespace kel::terminal::apc::glyph::execute {
namespace {

using request::Request;
using response::Response;
using response::Status;

std::string_view reasonText(Error e) {
  switch (e) {
    case Error::OutOfNamespace: return "out_of_namespace";
    case Error::PayloadTooLarge: return "payload_too_large";
    case Error::CompositeUnsupported: return "composite_unsupported";
    case Error::HintingUnsupported: return "hinting_unsupported";
    case Error::OutOfMemory: return "out_of_memory";
    default: return "malformed_payload";
  }
}

std::optional<Response> registerGlyph(Glossary& glossary, const Request::Register& req) {
  request::Reply mode = request::Reply::all;
  if (auto v = request::optionValue(req.options(), "reply")) {
    if (*v == "0") mode = request::Reply::none;
    else if (*v == "2") mode = request::Reply::failures;
  }
  auto cp = request::codePoint(req.options());
  auto attempt = [&]() -> Result<std::uint32_t> {
    if (!cp || !*cp) return fail(Error::MalformedPayload);
    Glossary::Entry entry = KEL_TRY(Glossary::Entry::init(req));
    KEL_TRY_VOID(glossary.registerGlyph(**cp, std::move(entry)));
    return **cp;
  };
  auto done = attempt();
  if (!done) {
    if (mode == request::Reply::none) return std::nullopt;
    const std::uint32_t shown = cp && *cp ? **cp : 0;
    return Response{Response::Register{reasonText(done.error()), shown, Status::err}};
  }
  if (mode != request::Reply::all) return std::nullopt;
  return Response{Response::Register{std::nullopt, *done, Status::ok}};
}

Response clear(Glossary& glossary, const Request::Clear& req) {
  auto cp = request::codePoint(req.options());
  if (!cp) {
    glossary.clearAndFree();
    return Response{Response::Clear{std::nullopt, Status::ok}};
  }
  if (!*cp) return Response{Response::Clear{"malformed_payload", Status::err}};
  if (!glossary.remove(**cp)) return Response{Response::Clear{"out_of_namespace", Status::err}};
  return Response{Response::Clear{std::nullopt, Status::ok}};
}

}  // namespace

std::optional<Response> execute(Glossary& glossary, const Request& req) {
  if (std::holds_alternative<Request::Support>(req.v)) return Response{Response::Support{1}};
  if (const auto* q = std::get_if<Request::Query>(&req.v)) {
    auto cp = request::codePoint(q->options());
    if (!cp || !*cp) return std::nullopt;
    const std::uint8_t status = glossary.contains(**cp) ? 2 : 0;
    return Response{Response::Query{**cp, status}};
  }
  if (const auto* r = std::get_if<Request::Register>(&req.v)) return registerGlyph(glossary, *r);
  return clear(glossary, std::get<Request::Clear>(req.v));
}

bool changesGlyphs(const Request& req) {
  return std::holds_alternative<Request::Register>(req.v) || std::holds_alternative<Request::Clear>(req.v);
}

}  // namespace kel::terminal::apc::glyph::execute
