/*
 * Rewrites parsed colour requests as flat operations for an embedding application, one per request
 * and in the same order. The caller supplies the storage, and the returned Command only points
 * into its used front part, so that storage must outlive the Command and a second conversion into
 * it overwrites the first. Both batch converters check the length before they write, then end in
 * finish, which drops a batch that asks nothing.
 */
#include "terminal/protocols/native_color.h"

namespace kel::terminal::native_color {

namespace {

using osc::parsers::color::Request;

Target targetOf(const osc::parsers::color::Target& t) {
  using Tag = osc::parsers::color::Target::Tag;
  switch (t.tag) {
    case Tag::palette: return {TargetKind::palette, t.value};
    case Tag::special: return {TargetKind::special, t.value};
    case Tag::dynamic: return {TargetKind::dynamic, t.value};
  }
  return {};
}

Target targetOf(const kitty::color::Kind& k) {
  return k.tag == kitty::color::Kind::Tag::palette ? Target{TargetKind::palette, k.value}
                                                   : Target{TargetKind::kitty_special, k.value};
}

Family familyOf(osc::parsers::color::Operation op) {
  using O = osc::parsers::color::Operation;
  switch (op) {
    // The special colours (5 and 105) share the palette family; any operation not named here
    // counts as dynamic.
    case O::osc_4: case O::osc_5: case O::osc_104: case O::osc_105: return Family::palette;
    default: return Family::dynamic;
  }
}

Terminator terminatorOf(osc::Terminator t) {
  return t == osc::Terminator::bel ? Terminator::bel : Terminator::st;
}

std::optional<Command> finish(stream::Span span, std::span<const Operation> ops, Family family,
                              Terminator term) {
  // One query is enough to pass on the whole batch, sets and resets included, so the host sees
  // them in order. Set, query, reset yields three operations; set, reset yields none, as does an
  // empty batch.
  for (const Operation& o : ops)
    if (o.kind == OperationKind::query) return Command{span, ops, family, term};
  return std::nullopt;
}

}  // namespace

Result<std::optional<Command>> fromColorOperation(stream::Span span, const osc::ColorOperation& op,
                                                  std::span<Operation, kMaxOperations> storage) {
  // The loop below writes storage[n++] without a bound of its own, so the length is settled first:
  // 1024 requests fit exactly, 1025 fail with nothing written.
  if (op.requests.len() > kMaxOperations) return fail(Error::TooManyOperations);
  std::size_t n = 0;
  for (const Request& r : op.requests) {
    Operation& o = storage[n++];
    switch (r.tag) {
      case Request::Tag::set: o = {OperationKind::set, targetOf(r.target), r.color}; break;
      case Request::Tag::query: o = {OperationKind::query, targetOf(r.target), {}}; break;
      case Request::Tag::reset: o = {OperationKind::reset, targetOf(r.target), {}}; break;
      // Whole-table resets have no index; the 0 is only a filler.
      case Request::Tag::reset_palette: o = {OperationKind::reset, {TargetKind::all_palette, 0}, {}}; break;
      case Request::Tag::reset_special: o = {OperationKind::reset, {TargetKind::all_special, 0}, {}}; break;
    }
  }
  return finish(span, storage.first(n), familyOf(op.op), terminatorOf(op.terminator));
}

Result<std::optional<Command>> fromKittyColor(stream::Span span, const kitty::color::OSC& osc,
                                              std::span<Operation, kMaxOperations> storage) {
  using Tag = kitty::color::OSC::Request::Tag;
  if (osc.list.size() > kMaxOperations) return fail(Error::TooManyOperations);
  std::size_t n = 0;
  for (const auto& r : osc.list.items()) {
    const OperationKind kind = r.tag == Tag::set     ? OperationKind::set
                               : r.tag == Tag::query ? OperationKind::query
                                                     : OperationKind::reset;
    storage[n++] = {kind, targetOf(r.key), r.tag == Tag::set ? r.color : color::RGB{}};
  }
  return finish(span, storage.first(n), Family::kitty, terminatorOf(osc.terminator));
}

Command fromColorSchemeQuery(stream::Span span, std::span<Operation, kMaxOperations> storage) {
  // This single operation is itself a query, so there is always a Command to return and no
  // optional is needed.
  storage[0] = {OperationKind::query, {TargetKind::scheme, 0}, {}};
  return {span, storage.first(1), Family::scheme, Terminator::csi};
}

}  // namespace kel::terminal::native_color
