// The transport settings file on arbitrary text. Invariants: a refusal comes
// with a diagnostic whose message names the file (or is one of the two
// backend sentences) and whose line lies inside the text; an accepted file
// holds only accepted values, and resolving and reporting any host never
// fails and yields a well-formed report. The bytes are also each numeric or
// switch environment variable's value: an accepted value is in range, a
// refused one is named with its variable. Written to a file, the bytes load
// as the text parses (the file's name in place of the location), and no
// file at all is an empty configuration.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/env_vars.h"
#include "base/error.h"
#include "fuzz_support.h"
#include "ssh/transport_config.h"

namespace {

using fuzz_support::require;
namespace tc = kel::transport_config;

std::uint32_t lineCount(std::string_view s) {
  std::uint32_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

void checkTimeouts(const tc::TimeoutConfig& t) {
  for (auto v : {t.verify_ms, t.rpc_read_ms, t.daemon_ensure_ms}) {
    if (v) require(*v >= tc::kTimeoutMin && *v <= tc::kTimeoutMax, "budget out of range accepted");
  }
  if (t.rtt_multiplier) require(std::isfinite(*t.rtt_multiplier) && *t.rtt_multiplier >= 1 && *t.rtt_multiplier <= 20,
                                "multiplier out of range accepted");
}

// The same bytes as the value of each environment variable the overlay
// reads as a number, a multiplier or a switch, one variable at a time.
void envOverlay(std::string_view value) {
  using V = kel::env_vars::Var;
  for (V var : {V::KEL_VERIFY_MS, V::KEL_RTT_MULTIPLIER, V::KEL_ADAPTIVE_BUDGETS, V::KEL_PROGRESS_STREAM}) {
    tc::TransportConfig config;
    std::optional<tc::ParseError> err;
    const tc::EnvLookup env = [&](V v) -> std::optional<std::string_view> {
      if (v == var) return value;
      return std::nullopt;
    };
    auto r = config.applyEnvOverlayWithDiagnostic(env, &err);
    if (r) {
      checkTimeouts(config.env().timeouts);
      continue;
    }
    require(r.error() == kel::Error::InvalidConfig, "an environment value refused as invalid");
    require(err.has_value() && err->message.starts_with("env " + std::string(kel::env_vars::name(var)) + "='"),
            "the refusal names its variable");
  }
}

// The bytes as the file <scratch>/transport.toml: loading it succeeds or
// fails as parsing them did, and a refusal names the file.
void fromFile(std::string_view doc, bool parsed) {
  const auto& s = fuzz_support::Scratch::get();
  const std::string path = s.file("transport.toml");
  if (doc.empty()) {
    (void)::unlink(path.c_str());
    auto none = tc::TransportConfig::loadFromFileWithDiagnostic(path, nullptr);
    require(none.has_value() && none->hosts().empty(), "no file is an empty configuration");
    return;
  }
  fuzz_support::writeFile(path, doc);
  std::optional<tc::ParseError> err;
  auto loaded = tc::TransportConfig::loadFromFileWithDiagnostic(path, &err);
  if (doc.size() > tc::kMaxFileBytes) {
    require(!loaded, "a file past its limit is refused");
    return;
  }
  require(loaded.has_value() == parsed, "the file loads as its text parses");
  if (!loaded && loaded.error() != kel::Error::OutOfMemory) {
    require(err.has_value() && (err->message.starts_with(path) || err->message.starts_with("config: backend.")),
            "a file's refusal names it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = fuzz_support::text(data, size);
  envOverlay(doc);
  const std::string location = "/fuzz/transport.toml";
  tc::TransportConfig config;
  std::optional<tc::ParseError> err;
  auto r = config.parseWithDiagnosticAt(doc, location, &err);
  fromFile(doc, r.has_value());
  if (!r) {
    require(r.error() == kel::Error::InvalidConfig || r.error() == kel::Error::UnknownBackend ||
                r.error() == kel::Error::OutOfMemory,
            "refusal kind");
    if (r.error() == kel::Error::OutOfMemory) return 0;
    require(err.has_value(), "refusal without a diagnostic");
    require(err->message.starts_with(location) || err->message.starts_with("config: backend."), "message head");
    if (err->line) require(*err->line >= 1 && *err->line <= lineCount(doc) + 1, "diagnostic line");
    return 0;
  }
  checkTimeouts(config.global().timeouts);
  for (const auto& h : config.hosts()) checkTimeouts(h.config.timeouts);
  config.applyTtyDefaults(false);
  for (std::string_view host : {"dev", "localhost", "a.b.lab", ""}) {
    std::string json;
    config.writeResolvedJson(json, host, std::nullopt);
    require(json.starts_with("{\"host\":") && json.ends_with(",\"measured_exec_ms\":null}"), "report shape");
    std::string text;
    config.formatResolved(text, host);
    require(lineCount(text) == 14, "one text row per setting");
  }
  if (!config.hosts().empty()) {
    std::string json;
    config.writeResolvedJson(json, config.hosts().front().pattern, 5);
  }
  return 0;
}
