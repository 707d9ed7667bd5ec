// The machine's name: a short name (one DNS label) by which a home's daemon
// identifies its machine to peers. It is recorded once per home in
// `<home>/host-name` (mode 0644, the name and one line feed; a reader also
// takes a final CR LF or no line end and reads at most 65 bytes), taken from
// the operating system's host name the first time a daemon starts there and
// kept afterwards even when the OS name changes. The daemon establishes it at
// start and answers the machine-name RPC with the recorded and the OS names;
// the command line, the relay sender and the doctor read it.
//
// A valid name is 1 to 63 ASCII letters, digits and '-', neither first nor
// last byte '-', and not "localhost" or "local" in any letter case; it keeps
// its letter case. The OS host name is reduced to one: the part before the
// first '.', every byte that is no letter, digit or '-' dropped, letters
// lowered. Pure reads except establish/publish; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::machine_name {

inline constexpr std::size_t kNameMax = 63;
inline constexpr std::size_t kRecordMax = 65;
inline constexpr std::string_view kFilename = "host-name";

bool validName(std::string_view name);
// The name when `text` is one.
std::optional<std::string> parse(std::string_view text);

enum class InvalidReason { unreadable, too_long, not_a_name };
std::string_view reasonName(InvalidReason reason);

struct Recorded {
  enum class State { absent, valid, invalid };
  State state = State::absent;
  std::string name;                                   // valid only
  InvalidReason reason = InvalidReason::unreadable;   // invalid only
};

struct Observed {
  Recorded recorded;
  std::optional<std::string> os;

  // A valid recorded name, when there is one.
  std::optional<std::string_view> reported() const;
  // A valid recorded name and an OS name that differ.
  bool renamed() const;
};

// The record at `path`: absent when the file is missing; a file over 65
// bytes too_long; one that cannot be read unreadable (with a warning);
// anything else that is no name after one line end is removed not_a_name.
Result<Recorded> readRecordedAt(std::string_view path);

// The OS host name reduced to a name; none (with a warning) when it yields none.
Result<std::optional<std::string>> fromOs();
// The reduction itself, for a given host name.
std::optional<std::string> reduceHostName(std::string_view host_name);

// The home's "host-name" record and the OS name.
Result<Observed> observe(std::string_view home);

// The name of the machine that owns the home: its valid "host-name" record,
// else the OS-derived name, else none. Fails only with OutOfMemory.
Result<std::optional<std::string>> ofHome(std::string_view home);

// ofHome for the texts that name the owner of a home (the refusal of a
// foreign schema upgrade): the empty text on any error or when there is no
// name. At most 63 bytes.
std::string homeMachineName(std::string_view home);

// The daemon's start: observe, record the OS name when there is no record
// (a second publisher reads the winner's file), log a rename or an invalid
// record. The result's reported() is the daemon's name for its lifetime.
Result<Observed> establish(std::string_view home);
// Writes a fresh temporary beside `path` and renames it to `path` only
// where nothing is (private_file::Replacement::commitNew): an existing file
// fails with PathAlreadyExists and is never replaced.
Result<void> publish(std::string_view home, std::string_view path, std::string_view name);

// The machine-name reply: {"state":…[,"name"|"invalid":…][,"os":…]}.
std::string encode(const Observed& observed);
// A peer's machine-name reply, read back: "state" one of absent, valid
// (with a "name" that parse accepts) and invalid (with an "invalid" reason
// name), an optional "os" that parse accepts, nothing else, no member twice.
// InvalidMachineNameReply for any other text.
Result<Observed> decode(std::string_view reply);

}  // namespace kel::machine_name
