// Inspecting the build an executable file carries, observing the build of a
// running daemon from its version reply, and wording refusals that name two
// builds.
//
// Inspection reads the "KELORD02" record (executable_order.h) out of ELF,
// thin Mach-O or universal files: structural faults become `unreadable`, a file
// without the record section `unmarked`; read errors and the deadline are
// errors. Version replies are untrusted: every malformation is an observation
// (`unreadable`, none), never a crash; only OutOfMemory is passed on.
//
// Callers: build_hash, the daemon lifecycle and deployment. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/strict_json.h"

namespace kel::build_order {

using build_order_marker::Build;
using build_order_marker::Inspection;

// Inspects an open file until a wall-clock deadline (milliseconds); the file
// stays the caller's and its offset moves.
Result<Inspection> inspectOpenFileUntil(int fd, std::int64_t deadline_ms);
// Opens an absolute path read-only, inspects it with no deadline, closes it.
Result<Inspection> inspectFile(const char* absolute_path);

// A build known only by version and sha (a reply without epochs).
struct LegacyBuild {
  std::array<char, 32> version{};
  std::uint8_t version_len = 0;
  std::array<char, 40> sha{};
  std::uint8_t sha_len = 0;

  static Result<LegacyBuild> init(std::string_view version, std::string_view sha);
  std::string_view versionText() const { return {version.data(), version_len}; }
  std::string_view shaText() const { return {sha.data(), sha_len}; }
  // Whether this version has higher precedence than the marked build's.
  bool newerThan(const Build& marked) const;
  bool operator==(const LegacyBuild&) const = default;
};

// The build in a version reply {"version", "git_sha", "commit_epoch",
// "build_epoch", ...}: unmarked without epochs, unreadable when malformed.
Result<Inspection> fromVersion(std::string_view reply);
// An epoch member: a non-negative integer of at most 20 digits fitting 64 bits.
Result<std::uint64_t> jsonEpoch(const strict_json::Value& value);
// The legacy build of an epoch-less reply, or none.
Result<std::optional<LegacyBuild>> legacyFromVersion(std::string_view reply);

inline constexpr std::size_t kLabelMax = 160;
using LabelBuffer = std::array<char, kLabelMax>;

// "v<version> (<sha7>, committed <UTC time>, source <build epoch>)".
std::string_view describe(const Build& build, LabelBuffer& buf);

struct UnknownBuild {};
using Label = std::variant<Build, LegacyBuild, UnknownBuild>;
std::string_view labelText(const Label& label, LabelBuffer& buf);

struct Location {
  std::string_view host;
  std::string_view path;
};

// A refusal naming two builds, in a fixed buffer callers embed in results:
//   headline ": selected " target "; incumbent " incumbent " at " host ":" path ". " remedy
struct Refusal {
  std::size_t len = 0;
  std::size_t body_start = 0;    // just after the headline and ": "
  std::size_t remedy_start = 0;  // where the remedy sentence starts
  std::array<char, 1024> bytes{};

  void setLabels(std::string_view headline, const Label& target, const Label& incumbent,
                 const Location& location, std::string_view remedy);
  std::string_view message() const { return {bytes.data(), len}; }
};

}  // namespace kel::build_order
