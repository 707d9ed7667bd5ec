#include "terminal/model/glyph/glossary.h"

#include <algorithm>
#include <string_view>

#include "terminal/primitives/int_text.h"

namespace kel::terminal::apc::glyph {
namespace {

using request::optionValue;

// A decimal number: optional sign, digits, optional "." and fraction digits
// (a lone "." is refused; "5." and ".5" are read; fraction digits past the
// fifteenth are read but ignored).
std::optional<double> parseDecimal(std::string_view t) {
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
  if (i != t.size() || int_digits + frac_digits == 0) return std::nullopt;
  return negative ? -value : value;
}

Result<std::uint32_t> u32Option(const request::Request::Register& req, std::string_view key,
                                std::uint32_t absent) {
  auto v = optionValue(req.options(), key);
  if (!v) return absent;
  auto n = int_text::parseUnsigned(*v, UINT32_MAX);
  if (!n) return fail(Error::InvalidOptions);
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

bool inNamespace(std::uint32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

Result<Constraint> Glossary::Entry::constraintFromRegister(const request::Request::Register& req) {
  Constraint c;
  const std::string_view opts = req.options();
  if (auto size = optionValue(opts, "size")) {
    if (*size == "height" || *size == "advance") c.size = Constraint::Size::none;
    else if (*size == "contain" || *size == "cover") c.size = Constraint::Size::cover;
    else if (*size == "stretch") c.size = Constraint::Size::stretch;
    else return fail(Error::InvalidOptions);
  }
  if (auto align = optionValue(opts, "align")) {
    const std::size_t comma = align->find(',');
    if (comma == std::string_view::npos) return fail(Error::InvalidOptions);
    const std::string_view h = align->substr(0, comma);
    const std::string_view v = align->substr(comma + 1);
    if (v.find(',') != std::string_view::npos) return fail(Error::InvalidOptions);
    if (h == "start") c.align_horizontal = Constraint::Align::start;
    else if (h == "center") c.align_horizontal = Constraint::Align::center;
    else if (h == "end") c.align_horizontal = Constraint::Align::end;
    else return fail(Error::InvalidOptions);
    if (v == "start" || v == "baseline") c.align_vertical = Constraint::Align::start;
    else if (v == "center") c.align_vertical = Constraint::Align::center;
    else if (v == "end") c.align_vertical = Constraint::Align::end;
    else return fail(Error::InvalidOptions);
  }
  if (auto pad = optionValue(opts, "pad")) {
    double parts[4];
    std::size_t count = 0;
    std::string_view rest = *pad;
    for (;;) {
      const std::size_t comma = rest.find(',');
      if (count == 4) return fail(Error::InvalidOptions);
      auto d = parseDecimal(rest.substr(0, comma));
      if (!d) return fail(Error::InvalidOptions);
      parts[count++] = *d;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (count != 4) return fail(Error::InvalidOptions);
    // TOP, RIGHT, BOTTOM, LEFT; opposite sides reaching a whole cell mean no padding.
    if (parts[3] + parts[1] >= 1 || parts[0] + parts[2] >= 1) {
      parts[0] = parts[1] = parts[2] = parts[3] = 0;
    }
    c.pad_top = parts[0];
    c.pad_right = parts[1];
    c.pad_bottom = parts[2];
    c.pad_left = parts[3];
  }
  return c;
}

Result<Glossary::Entry> Glossary::Entry::init(const request::Request::Register& req) {
  const std::string_view opts = req.options();
  request::Format fmt = request::Format::glyf;
  if (auto f = optionValue(opts, "fmt")) {
    if (*f == "glyf") fmt = request::Format::glyf;
    else if (*f == "colrv0") fmt = request::Format::colrv0;
    else if (*f == "colrv1") fmt = request::Format::colrv1;
    else return fail(Error::InvalidOptions);
  }
  const std::uint32_t upm = KEL_TRY(u32Option(req, "upm", 1000));
  const std::uint32_t aw = KEL_TRY(u32Option(req, "aw", upm));
  const std::uint32_t lh = KEL_TRY(u32Option(req, "lh", upm));
  if (upm == 0 || aw == 0 || lh == 0) return fail(Error::InvalidOptions);
  request::Width width = request::Width::narrow;
  if (auto w = optionValue(opts, "width")) {
    if (*w == "1") width = request::Width::narrow;
    else if (*w == "2") width = request::Width::wide;
    else return fail(Error::InvalidOptions);
  }
  Constraint constraint = KEL_TRY(constraintFromRegister(req));
  if (fmt != request::Format::glyf) return fail(Error::UnsupportedFormat);
  Outline outline = KEL_TRY(req.decodeGlyfPayload());
  return Entry{std::move(outline), constraint, DesignMetrics{upm, aw, lh}, width};
}

Result<void> Glossary::registerGlyph(std::uint32_t cp, Entry entry) {
  if (!inNamespace(cp)) return fail(Error::OutOfNamespace);
  try {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == cp; });
    if (it != entries_.end()) entries_.erase(it);
    entries_.emplace_back(cp, std::move(entry));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (entries_.size() > kCapacity) entries_.erase(entries_.begin());
  return {};
}

Result<void> Glossary::remove(std::uint32_t cp) {
  if (!inNamespace(cp)) return fail(Error::OutOfNamespace);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == cp; });
  if (it != entries_.end()) entries_.erase(it);
  return {};
}

bool Glossary::contains(std::uint32_t cp) const { return find(cp) != nullptr; }

const Glossary::Entry* Glossary::find(std::uint32_t cp) const {
  for (const auto& e : entries_) {
    if (e.first == cp) return &e.second;
  }
  return nullptr;
}

void Glossary::clearAndFree() {
  entries_.clear();
  entries_.shrink_to_fit();
}

std::vector<std::uint32_t> Glossary::order() const {
  std::vector<std::uint32_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace kel::terminal::apc::glyph
