// The desktop app's choice of backend for a home, as the clients that build
// a session orchestrator receive it: the home it was made for and its
// outcome, no backend, a backend bundle, or a refusal with the text to show.
//
// A backend bundle is a Kel.app directory laid out as
//   <bundle>/Contents/Resources/            the resources: the payloads the
//                                           backend deploys to other systems
//   <bundle>/Contents/Resources + launcher  the backend executable
// Backend::open finds and opens one: the executable opened without
// following a final link, required executable and hashed for its build
// identity and SHA-256 digest.
//
// Also the receipt the app leaves in a launcher generation directory it
// installed, "app-generation": at most 24,576 bytes of JSON, exactly
//   {"binding":{"schema":0..255,"home":T,"cohort":"release"|"debug"|"e2e",
//               "bundle":T},"build":<build identity text>,"digest":T}
// and the one-sentence texts that tell the user a backend could not be
// confirmed or deployed. Every such text has its unsafe bytes replaced one
// for one by "?", and long paths keep their last 160 bytes behind "...".
//
// Pure values and small file reads; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"

namespace kel::app_home {

// A path prepared for a message: whole up to 160 bytes, else "..." and its
// last 160 bytes.
struct DisplayPath {
  static constexpr std::size_t kKeep = 160;
  std::size_t len = 0;
  std::array<char, kKeep + 3> bytes{};

  static DisplayPath init(std::string_view path);
  std::string_view text() const { return {bytes.data(), len}; }
};

// What the app refused, and why, for the user (at most 1024 bytes).
struct Refusal {
  static constexpr std::size_t kMax = 1024;
  std::optional<Error> name;
  std::string bytes;

  void set(std::optional<Error> error, std::string_view text) {
    name = error;
    bytes.assign(text.substr(0, kMax));
  }
  // "No shells were stopped. ... Kel could not confirm the backend in
  // <bundle> for Kel home <home> (<Err>)."
  void unconfirmed(Error error, const DisplayPath& home, const DisplayPath& bundle);
  // "... Kel cannot read the launcher generations in <home>/bin (<Err>), so
  // it cannot deploy to <target, 64 bytes at most>."
  void payloadGeneration(Error error, std::string_view home, std::string_view target);
};

// The hidden word that puts a backend's executable in its ensure mode (the
// clients start it as `<backend> <word> <binding home> <digest> daemon ...`).
inline constexpr std::string_view kBackendEnsureWord = "_app-backend-ensure-v1";

// "Kel.app backend for KEL_HOME '<home or (default)>': <Err>."
std::string entryErrorLine(std::optional<std::string_view> home, Error error);

struct Binding {
  std::string home;
  std::string bundle;
  std::uint8_t schema = 0;
  home_policy::Policy cohort = home_policy::Policy::release;
  bool operator==(const Binding&) const = default;
};

struct Receipt {
  static constexpr std::size_t kMaxBytes = 24576;
  Binding binding;
  std::string build;
  std::string digest;

  // What a caller expects of a generation.
  struct Identity {
    Binding binding;
    build_order_marker::Build build;
    std::string digest;  // 64 bytes
  };

  // The receipt of generation directory `dir`: none when it has no
  // "app-generation", the open error for one that cannot be opened (a
  // symbolic link included), AppBindingUnreadable for one that is not a
  // regular file of at most 24,576 bytes holding exactly the document.
  static Result<std::optional<Receipt>> read(std::string_view dir);
  // The document's text alone: AppBindingUnreadable for anything else.
  static Result<Receipt> parse(std::string_view text);
  // Same binding, a build text that parses to the expected build, and the
  // digest byte for byte.
  bool matches(const Identity& expected) const;
};

// The backend the app chose for a home: its executable's path and opened
// image (the descriptor, its build and SHA-256 digest, 64 lowercase hex),
// the binding (whose home is the home the backend serves), the binding found
// before it, and the bundle's resources directory (where its payloads for
// other systems lie). It owns the descriptor, so it is moved, or cloned with
// a descriptor of its own.
struct Backend {
  std::string path;
  Binding binding;
  std::optional<Binding> prior;
  std::string resources;
  build_order_marker::Build build;
  std::string digest;
  fs_compat::File executable;

  // The backend of the bundle directory `binding.bundle`, serving
  // `binding.home`: MissingMember when the launcher below "Contents/Resources" is
  // absent or not executable, the open error for one that cannot be opened
  // (a symbolic link included), the hashing's errors (a file that is no
  // marked executable is DaemonBuildOrderUnreadable) within `deadline_ms`.
  static Result<Backend> open(Binding binding, std::optional<Binding> prior, std::int64_t deadline_ms);

  // A copy whose executable is a duplicate of this one's descriptor,
  // close-on-exec and numbered 3 or above (so it can never land on a
  // standard stream): DescriptorDupFailed when it cannot be made.
  Result<Backend> clone() const;
};

struct Selection {
  enum class Outcome : std::uint8_t { none = 0, backend = 1, refused = 2 };
  std::string home;
  Outcome outcome = Outcome::none;
  std::optional<Backend> backend;  // backend
  Refusal refusal;                 // refused
};

}  // namespace kel::app_home
