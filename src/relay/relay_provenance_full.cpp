// The full rendering of a sender, for people (declared in
// relay/relay_provenance.h).
#include "relay/relay_provenance.h"

namespace kel::relay_provenance {
namespace {

// Appends one whole JSON object for the claim. The limit bounds only the label pairs. Labels that
// do not decode leave an empty "labels" object, just as having none does.
void writeClaim(std::string& out, const Sender& s, Escaping escaping, std::optional<std::size_t> limit) {
  switch (s.kind) {
    case Sender::Kind::shell: {
      out += R"({"kind":"shell","host":)";
      writeJsonString(out, s.host, escaping);
      out += R"(,"backing":)";
      writeJsonString(out, s.backing, escaping);
      out += R"(,"labels":{)";
      auto pairs = decodeLabels(s.labels);
      const std::size_t n = pairs ? pairs->size() : 0;
      // With five labels and a limit of two, two pairs are written and "labels_truncated" is 3.
      // Without a limit, n equals shown and that member is left out.
      const std::size_t shown = limit ? std::min(*limit, n) : n;
      for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ',';
        writeJsonString(out, (*pairs)[i].first, escaping);
        out += ':';
        writeJsonString(out, (*pairs)[i].second, escaping);
      }
      out += '}';
      if (shown < n) out += R"(,"labels_truncated":)" + std::to_string(n - shown);
      out += '}';
      return;
    }
    case Sender::Kind::outside:
      out += R"({"kind":"outside","host":)";
      writeJsonString(out, s.host, escaping);
      out += '}';
      return;
    case Sender::Kind::unknown:
      // The reason's name goes out between quotes without escaping, so a name must hold nothing
      // JSON would need escaped.
      out += R"({"kind":"unknown","reason":")";
      out += unknownSenderReasonName(s.reason);
      out += "\"}";
      return;
  }
}

}  // namespace

// A forwarded sender is wrapped as an unverified claim, so a reader never gets the inner object
// alone. "hop" is left out, not null, when there is none.
void writeSender(std::string& out, const Sender& sender, Escaping escaping, std::optional<std::size_t> labels_limit) {
  if (!sender.forwarded) return writeClaim(out, sender, escaping, labels_limit);
  out += R"({"kind":"forwarded","verified":false)";
  if (sender.hop) {
    out += R"(,"hop":)";
    writeJsonString(out, *sender.hop, escaping);
  }
  out += R"(,"claimed":)";
  writeClaim(out, sender, escaping, labels_limit);
  out += '}';
}

}  // namespace kel::relay_provenance
