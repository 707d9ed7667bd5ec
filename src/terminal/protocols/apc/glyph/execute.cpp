/*
 * Applies glyph requests to a glossary and builds the replies. execute dispatches on the request's
 * variant; a register request passes through entryFromRegister, which reads the options and
 * decodes the outline before the glossary is touched. Failures travel as Error values up to
 * registerGlyph, which alone turns them into reason texts and decides whether the reply mode lets
 * them out. An absent option takes a default, while a present one with a bad value is usually an
 * error.
 */
#include "terminal/protocols/apc/glyph/execute.h"

#include "terminal/primitives/int_text.h"

namespace kel::terminal::apc::glyph::execute {
namespace {


// A decimal number: optional sign, digits, optional "." and fraction digits
// (a lone "." is refused; "5." and ".5" are read; fraction digits past the
// fifteenth are read but ignored).
std::optional<double> parseDecimal(std::string_view t) {
  // "-.25" sets negative, reads no integer digits, then adds 0.2 and 0.05 and returns -0.25.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double value = 0;
  std::size_t int_digits = 0;
  std::size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++int_digits) value = value * 10 + (t[i] - '0');
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    double scale = 0.1;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++frac_digits) {
      if (frac_digits < 15) {
        value += (t[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  // Refuses text left over after the number, such as "1e3", and text without a digit, such as "",
  // "+" or ".".
  if (i != t.size() || int_digits + frac_digits == 0) return std::nullopt;
  return negative ? -value : value;
}

Result<std::uint32_t> u32Option(const request::Request::Register& req, std::string_view key,
                                std::uint32_t absent) {
  auto v = request::optionValue(req.options(), key);
  // The default stands in only for a missing key; a value that does not parse fails the request.
  if (!v) return absent;
  auto n = int_text::parseUnsigned(*v, UINT32_MAX);
  if (!n) return fail(Error::InvalidOptions);
  return static_cast<std::uint32_t>(*n);
}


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
    // Everything else shares this text, including InvalidOptions and UnsupportedFormat, so a
    // program cannot tell a bad option from a bad outline.
    default: return "malformed_payload";
  }
}

std::optional<Response> registerGlyph(Glossary& glossary, const Request::Register& req) {
  // Any value other than "0" and "2" leaves the mode at all, so an unknown reply value still gets
  // an answer.
  request::Reply mode = request::Reply::all;
  if (auto v = request::optionValue(req.options(), "reply")) {
    if (*v == "0") mode = request::Reply::none;
    else if (*v == "2") mode = request::Reply::failures;
  }
  // Two layers: an empty optional means no cp option, an error inside means one that did not
  // parse, and **cp is the number.
  auto cp = request::codePoint(req.options());
  auto attempt = [&]() -> Result<std::uint32_t> {
    // A register needs a code point, so a missing cp and an unreadable one fail alike.
    if (!cp || !*cp) return fail(Error::MalformedPayload);
    Glossary::Entry entry = KEL_TRY(entryFromRegister(req));
    KEL_TRY_VOID(glossary.registerGlyph(**cp, std::move(entry)));
    return **cp;
  };
  auto done = attempt();
  // The registration was attempted before the mode is looked at: with reply=0 the glyph is still
  // stored and only the answer is withheld.
  if (!done) {
    if (mode == request::Reply::none) return std::nullopt;
    // An error reply still carries a code point field; it is 0 when the request gave no usable
    // one.
    const std::uint32_t shown = cp && *cp ? **cp : 0;
    return Response{Response::Register{reasonText(done.error()), shown, Status::err}};
  }
  // In failures mode a success stays silent, just as in none.
  if (mode != request::Reply::all) return std::nullopt;
  return Response{Response::Register{std::nullopt, *done, Status::ok}};
}

Response clear(Glossary& glossary, const Request::Clear& req) {
  auto cp = request::codePoint(req.options());
  // Only a missing cp clears the whole glossary. An unreadable one is an error below, so a
  // mistyped code point does not wipe every registration.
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
  // Clear is the one alternative left; a fifth request type would make std::get throw here unless
  // it is handled above.
  return clear(glossary, std::get<Request::Clear>(req.v));
}

bool changesGlyphs(const Request& req) {
  return std::holds_alternative<Request::Register>(req.v) || std::holds_alternative<Request::Clear>(req.v);
}

Result<Constraint> constraintFromRegister(const request::Request::Register& req) {
  Constraint c;
  const std::string_view opts = req.options();
  if (auto size = request::optionValue(opts, "size")) {
    // The five size names fold into three constraint sizes: height equals advance, and contain
    // equals cover.
    if (*size == "height" || *size == "advance") c.size = Constraint::Size::none;
    else if (*size == "contain" || *size == "cover") c.size = Constraint::Size::cover;
    else if (*size == "stretch") c.size = Constraint::Size::stretch;
    else return fail(Error::InvalidOptions);
  }
  if (auto align = request::optionValue(opts, "align")) {
    const std::size_t comma = align->find(',');
    if (comma == std::string_view::npos) return fail(Error::InvalidOptions);
    const std::string_view h = align->substr(0, comma);
    const std::string_view v = align->substr(comma + 1);
    // Exactly two parts are accepted: "start,center" passes, while "start" and "start,center,end"
    // are refused. Spaces are not trimmed, so "start, center" fails as well.
    if (v.find(',') != std::string_view::npos) return fail(Error::InvalidOptions);
    if (h == "start") c.align_horizontal = Constraint::Align::start;
    else if (h == "center") c.align_horizontal = Constraint::Align::center;
    else if (h == "end") c.align_horizontal = Constraint::Align::end;
    else return fail(Error::InvalidOptions);
    // baseline has no value of its own in the constraint and is stored as start.
    if (v == "start" || v == "baseline") c.align_vertical = Constraint::Align::start;
    else if (v == "center") c.align_vertical = Constraint::Align::center;
    else if (v == "end") c.align_vertical = Constraint::Align::end;
    else return fail(Error::InvalidOptions);
  }
  if (auto pad = request::optionValue(opts, "pad")) {
    double parts[4];
    std::size_t count = 0;
    std::string_view rest = *pad;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Tested before parts is written, so a fifth item cannot run past the array; "0,0,0,0,"
      // fails here on its empty fifth item.
      if (count == 4) return fail(Error::InvalidOptions);
      auto d = parseDecimal(rest.substr(0, comma));
      if (!d) return fail(Error::InvalidOptions);
      parts[count++] = *d;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // The loop also ends on a short list such as "0.1,0.2", which leaves count at 2.
    if (count != 4) return fail(Error::InvalidOptions);
    // TOP, RIGHT, BOTTOM, LEFT; opposite sides reaching a whole cell mean no padding.
    if (parts[3] + parts[1] >= 1 || parts[0] + parts[2] >= 1) {
      // One full axis clears both: "0.5,0.1,0.5,0.1" has top plus bottom equal to 1, so the right
      // and left 0.1 are dropped too.
      parts[0] = parts[1] = parts[2] = parts[3] = 0;
    }
    c.pad_top = parts[0];
    c.pad_right = parts[1];
    c.pad_bottom = parts[2];
    c.pad_left = parts[3];
  }
  return c;
}

Result<Glossary::Entry> entryFromRegister(const request::Request::Register& req) {
  const std::string_view opts = req.options();
  request::Format fmt = request::Format::glyf;
  if (auto f = request::optionValue(opts, "fmt")) {
    if (*f == "glyf") fmt = request::Format::glyf;
    else if (*f == "colrv0") fmt = request::Format::colrv0;
    else if (*f == "colrv1") fmt = request::Format::colrv1;
    else return fail(Error::InvalidOptions);
  }
  const std::uint32_t upm = KEL_TRY(u32Option(req, "upm", 1000));
  // aw and lh fall back to the upm just read, so upm has to come first: "upm=2048" alone gives
  // 2048 for all three.
  const std::uint32_t aw = KEL_TRY(u32Option(req, "aw", upm));
  const std::uint32_t lh = KEL_TRY(u32Option(req, "lh", upm));
  if (upm == 0 || aw == 0 || lh == 0) return fail(Error::InvalidOptions);
  request::Width width = request::Width::narrow;
  if (auto w = request::optionValue(opts, "width")) {
    if (*w == "1") width = request::Width::narrow;
    else if (*w == "2") width = request::Width::wide;
    else return fail(Error::InvalidOptions);
  }
  Constraint constraint = KEL_TRY(constraintFromRegister(req));
  // Checked after the other options, so a request with both a bad width and fmt=colrv1 fails with
  // InvalidOptions. The payload is decoded last, once everything cheaper has passed.
  if (fmt != request::Format::glyf) return fail(Error::UnsupportedFormat);
  Outline outline = KEL_TRY(req.decodeGlyfPayload());
  return Glossary::Entry{std::move(outline), constraint, DesignMetrics{upm, aw, lh}, width};
}

}  // namespace kel::terminal::apc::glyph::execute
