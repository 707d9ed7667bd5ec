// The exec hand-over between a client that starts a daemon and the process
// that becomes it: the continuation command line of `_daemon-continue-v1`
// (built here and parsed here, so both sides read one definition), the birth
// wire "KELBWIRE" that carries the creator's prepared birth record across the
// exec in an anonymous memory file, and the prepared exec itself (target
// image, argument and environment lists, standard streams, descriptors handed
// on, and the pipe that reports a failed exec).
//
// Used by the daemon launch and the continuation (daemon.h). Everything that
// allocates happens before the fork; enterChild/exec/fail only duplicate and
// close descriptors, change the signal mask and exec, so they are safe in the
// child of a multi-threaded process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/build_hash.h"
#include "base/error.h"
#include "state/birth_writer.h"

namespace kel::daemon_exec {

// The hidden first word of every continuation command line (the home
// daemon's and the watch hub's); the entry serves it before anything else.
inline constexpr std::string_view kContinueWord = "_daemon-continue-v1";

enum class Schema : std::uint8_t { owner = 0, deployed = 1 };

struct Image {
  build_hash::FileIdentity identity;
  build_hash::Digest digest{};
};

struct Start {
  enum class Kind : std::uint8_t { replace, absent_only };
  Kind kind = Kind::replace;
  int lock_fd = -1;  // absent_only
  static Start replace() { return {}; }
  static Start absentOnly(int fd) { return {Kind::absent_only, fd}; }
};

struct Daemon {
  std::string home;
  Image image;
  std::optional<std::string> log_rotation_failed;
  Start start;
  int birth_fd = -1;
  Schema schema = Schema::owner;
};

struct WatchHub {
  std::string home;
  Image image;
  int lifeline_fd = -1;
};

using Continuation = std::variant<Daemon, WatchHub>;

// Non-empty ASCII digits, a signed 32-bit number, at least 3.
Result<int> parseFd(std::string_view text);
// "<device>:<inode>:<64 lowercase hex>".
Result<Image> parseImage(std::string_view text);
std::string imageWord(const Image& image);

// The words after `_daemon-continue-v1`, role first; DaemonContinuationInvalid
// for anything outside the command line's forms.
Result<Continuation> parseContinuation(std::span<const std::string_view> words);

// The whole argument vector, argv[0] first.
std::vector<std::string> argvWords(std::string_view argv0, const Continuation& continuation);

// ---- the birth wire -----------------------------------------------------------

inline constexpr std::size_t kBirthWireSize = 8488;
using BirthWire = std::array<char, kBirthWireSize>;

BirthWire encodeBirthWire(const birth_writer::LinuxPrepared& prepared);
// The reader's verdict on 8,488 read bytes (BirthWireMagic, BirthWireVersion,
// BirthWireSize, BirthWireField, BirthWireKind); a kind-2 record comes back
// as a failed preparation carrying its name.
struct DecodedBirth {
  birth_writer::LinuxPrepared prepared;
  std::optional<std::string> failed_name;  // kind 2
};
Result<DecodedBirth> decodeBirthWire(std::span<const char> bytes);
// Reads exactly the wire from offset 0: BirthWireShort, BirthRecordUnreadable
// or the decode's verdict.
Result<DecodedBirth> readBirthWire(int fd);

// Rewrites the wire in the memory file for the calling process, in the
// intermediate child of a double fork: that process becomes the chain's
// current process. No allocation; failures leave the record as it was.
void descendBirthWire(int fd, BirthWire& scratch);

// ---- the prepared exec ----------------------------------------------------------

class Launch {
 public:
  enum class ExecResult : std::uint8_t { entered, failed, undecided };

  Launch() = default;
  ~Launch() { deinit(); }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Target descriptor of the image, the argument words and the standard
  // streams; a new exec-error pipe above the standard descriptors.
  Result<void> init(int image_fd, std::vector<std::string> argv, std::array<int, 3> stdio);
  // Appends a descriptor (at least 3) that must survive the exec.
  void handOn(int fd);
  void closeWriter();
  // In the child: standard streams, every other descriptor closed, handed-on
  // descriptors made inheritable, signals unblocked, exec. Never returns.
  [[noreturn]] void enterChildAndExec();
  [[noreturn]] void fail(int errno_value);
  // The parent's wait for the exec's answer (its write end closed first).
  ExecResult awaitExec(std::int64_t deadline_ms, int& errno_out);
  void deinit();

 private:
  int image_fd_ = -1;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::array<int, 3> stdio_{0, 1, 2};
  std::array<int, 4> keep_{-1, -1, -1, -1};
  std::size_t keep_len_ = 0;
  int err_read_ = -1;
  int err_write_ = -1;
};

}  // namespace kel::daemon_exec
