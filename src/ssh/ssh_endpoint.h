// An SSH endpoint: the name the user gave a host, the destination word ssh
// dials for it, and where that mapping came from (the name itself, an
// "ssh" value in config.toml, or an entry of the home's host registry).
// `Endpoint` borrows its bytes; `OwnedEndpoint` keeps copies for callers
// that hold an endpoint for a session's life (the session manager, the
// start verbs). Plain values, no threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::ssh_endpoint {

struct Endpoint {
  enum class Source : std::uint8_t { alias, config_toml, host_config };
  std::string_view alias;
  std::string_view dial;
  Source source = Source::alias;
  // The config.toml path, or the home whose registry holds the entry;
  // empty for an alias.
  std::string_view path;
};

class OwnedEndpoint {
 public:
  OwnedEndpoint() = default;
  // Copies alias and dial, and the path for the two file sources.
  static OwnedEndpoint init(const Endpoint& endpoint);

  // For an alias, alias and dial are both the alias. A file source whose
  // dial equals the alias maps nothing: it reads as an alias.
  Endpoint view() const;

 private:
  std::string alias_;
  std::string dial_;
  std::string source_path_;
  Endpoint::Source source_kind_ = Endpoint::Source::alias;
};

}  // namespace kel::ssh_endpoint
