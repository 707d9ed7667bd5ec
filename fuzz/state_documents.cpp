// The session-state documents (the daemon's and the clients' registry, each
// also as a home's reader of its file takes it, with its refusals and the
// client registry's recovery modes) and the JSON reader under them, one registry row alone (its forward and tunnel
// port), a pid file and its boot record, and the /proc stat texts a user's
// program can shape (its command name is free text), and the head of an
// executable file whose kind a daemon's continuation checks. The first byte
// chooses the reader (200 to 204 the single readers, as no other seed
// starts).
// Invariants: a value tree writes back compactly to text that reads to the
// same compact text; a document that is accepted serialises, and its
// serialisation reads back and serialises to the same bytes; a pid read is
// positive; a boot record's pid too; argument bounds end past their start; a
// file's kind is the kind of its first 64 bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "fuzz_support.h"
#include "state/exe_image.h"
#include "state/pid_registration.h"
#include "state/process_ancestry.h"
#include "state/process_identity.h"
#include "state/session_state.h"
#include "state/session_state_json.h"

namespace {

namespace ss = kel::session_state;
using fuzz_support::require;

void checkDaemonDoc(const ss::SessionState& state) {
  auto once = ss::serializeDaemonDoc(state);
  if (!once) return;
  auto again = ss::parseStateForPurpose(*once, ss::ParseDiagnostics::quiet, ss::StateReadPurpose::projection);
  require(again.has_value(), "a serialised daemon document reads back");
  auto twice = ss::serializeDaemonDoc(*again);
  require(twice && *twice == *once, "daemon document serialisation is a fixed point");
}

// The bytes as a home's reader of the document takes them; the scratch
// home holds no file of that name, so a lenient read's backup finds none.
void homeRead(std::string_view in, ss::StateDocument document) {
  static const auto quiet = kel::log_sink::Silence::enter();
  auto s = ss::parseDocState(fuzz_support::Scratch::get().path(), document, in);
  if (s && document.kind == ss::StateDocument::Kind::daemon) checkDaemonDoc(*s);
}

void registryRow(std::string_view in, ss::StateReadPurpose purpose) {
  auto row = ss::json::parse(in);
  if (!row) return;
  auto entry = ss::decodeSessionEntry(*row, ss::ParseDiagnostics::quiet, purpose);
  auto port = ss::parseRpcTunnelPort(*row, purpose);
  auto forward = ss::parseRowRpcForward("slug", row->find("rpc_forward"), port ? *port : std::nullopt,
                                        ss::ParseDiagnostics::quiet);
  if (forward) require(!forward->remote_sock.empty() || forward->port != 0, "a forward names where it goes");
  (void)entry;
}

void pidFiles(std::string_view in) {
  namespace pr = kel::pid_registration;
  if (auto pid = pr::parsePidFile(in)) require(*pid > 0, "a positive pid");
  if (auto boot = pr::parseBootRecord(in)) require(boot->pid > 0, "a boot record's pid is positive");
}

void procStat(std::string_view in) {
  if (auto b = kel::process_identity::parseArgumentBounds(in)) require(b->start != 0 && b->end > b->start, "bounds");
  (void)kel::process_ancestry::parseStatPpid(in);
}

void executable(std::string_view in) {
  const std::string path = fuzz_support::Scratch::get().file("exe");
  fuzz_support::writeFile(path, in);
  auto image = kel::exe_image::read(path);
  require(image.has_value(), "a private file reads");
  const std::string_view head = in.substr(0, 64);
  require(*image == kel::exe_image::classify({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}),
          "a file's kind is its head's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0]) {
    case 200: registryRow(in, ss::StateReadPurpose::projection); return 0;
    case 201: registryRow(in, ss::StateReadPurpose::forward_cleanup); return 0;
    case 202: pidFiles(in); return 0;
    case 203: procStat(in); return 0;
    case 204: executable(in); return 0;
    default: break;
  }
  switch (data[0] % 3) {
    case 0: {
      auto v = ss::json::parse(in);
      if (!v) break;
      std::string once;
      ss::json::writeCompact(once, *v);
      auto w = ss::json::parse(once);
      require(w.has_value(), "compact text reads back");
      std::string twice;
      ss::json::writeCompact(twice, *w);
      require(twice == once, "compact writing is a fixed point");
      break;
    }
    case 1: {
      const auto purpose = (data[0] & 0x80) ? ss::StateReadPurpose::forward_cleanup : ss::StateReadPurpose::projection;
      auto s = ss::parseStateForPurpose(in, ss::ParseDiagnostics::quiet, purpose);
      (void)ss::peekSchemaVersion(in);
      (void)ss::docHoldsUnsplitDaemonSections(in);
      if (s) checkDaemonDoc(*s);
      homeRead(in, ss::StateDocument::daemon());
      break;
    }
    default: {
      auto r = ss::parseClientRegistryRead(in, ss::ParseDiagnostics::quiet, ss::ParseDiagnostics::quiet);
      if (r) {
        const std::string once = ss::serializeClientDoc(r->state);
        auto again = ss::parseClientRegistryRead(once, ss::ParseDiagnostics::quiet, std::nullopt);
        require(again.has_value(), "a serialised client registry reads back");
        require(ss::serializeClientDoc(again->state) == once, "client registry serialisation is a fixed point");
      }
      for (auto mode : {ss::ClientRegistryReadMode::lenient, ss::ClientRegistryReadMode::strict,
                        ss::ClientRegistryReadMode::daemon_fallback}) {
        homeRead(in, ss::StateDocument::client(mode));
      }
      break;
    }
  }
  return 0;
}
