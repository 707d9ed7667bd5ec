// The exit statuses of the kel command line, one row per code. The usage page
// and the help texts of `up` and `down` print their closing "Exit codes:"
// block from the rows that carry a usage text; nothing else spells them.
//
// Success, generic failure and the session-start failures (10 to 29) take the
// session host's numbers, and the rows of 10 to 29 are made from the session
// host's table of start failures, so the exit status of a failed start, its
// name and the code the start road records can never drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "session_host/session_start_error.h"

namespace kel::exit_codes {

constexpr std::uint8_t fromStart(session_start_error::Code c) { return static_cast<std::uint8_t>(c); }

enum Code : std::uint8_t {
  kOk = fromStart(session_start_error::Code::ok),
  kGeneric = fromStart(session_start_error::Code::generic),
  kUsage = 2,
  kSuccessorServing = 3,
  kUpOutcomeUnknown = 5,
  kUpNoNativeTab = 6,
  kAppBackendRefused = fromStart(session_start_error::Code::app_backend_refused),
  kBackingGone = 42,
  kBackingAbsent = 43,
  kMaterializationRetry = 44,
  kSendBlocked = 45,
  kSendAttentionUnknown = 46,
  kDismissIndeterminate = 47,
  kMintRefused = 48,
  kAttachFellBehind = 49,
  kHiddenVerbArguments = 64,
  kHiddenVerbFailed = 65,
  kNativeAttachOutcome = 66,
  kDoctorReleaseUnconfirmed = 70,
  kDoctorWorkerSignalBase = 128,
  kInterrupted = 130,
  kObserverGone = 141,
  kSshRideRanNothing = 254,
  kRemoteSshFailed = 255,
};

struct Row {
  Code code;
  std::string_view meaning;
  // The text after the code column on the usage page ("" = not listed there).
  // Continuation lines follow "\n" and are printed under the text column.
  std::string_view usage;
};

namespace detail {

// The rows this header writes itself: everything but the start failures.
inline constexpr Row kOwnRows[] = {
    {kOk, "success", "ok"},
    {kGeneric, "generic failure", "generic"},
    {kUsage, "usage error of app, attention, provenance or presence, and the like", ""},
    {kSuccessorServing, "daemon --stop left a successor serving; wait timed out",
     "recovery successor left serving (`kel daemon --stop`)"},
    {kUpOutcomeUnknown, "up: native tab outcome or shell creation not known",
     "native tab outcome or shell creation not known (`kel up`)"},
    {kUpNoNativeTab, "up: shell created but no native tab opened",
     "shell created but no native tab opened (`kel up`)"},
    {kBackingGone, "attach: backing gone with positive proof",
     "backing gone: positive proof (refused, retired lineage, or the\n"
     "session daemon reported the shell ended non-zero or was killed)\n"
     "(`kel attach`)"},
    {kBackingAbsent, "attach: backing absent or end unconfirmed",
     "backing absent or end unconfirmed: no positive death proof\n"
     "(`kel attach`)"},
    {kMaterializationRetry, "attach: shell kept running, materialization needs retry",
     "shell kept running: materialization needs retry (`kel attach`)"},
    {kSendBlocked, "send refused: target blocked on an open question",
     "send refused: target blocked on an open question (`kel send`)"},
    {kSendAttentionUnknown, "send refused: agent attention state unknown",
     "send refused: agent attention state unknown (`kel send`)"},
    {kDismissIndeterminate, "attention dismiss: mutation receipt lost",
     "dismiss indeterminate: mutation receipt lost (`kel attention dismiss`)"},
    {kMintRefused, "a mint was refused", ""},
    {kAttachFellBehind, "attach: this terminal fell behind the output; the shell runs on",
     "attach closed: this terminal fell behind the shell's output; the\n"
     "shell runs on (`kel attach`)"},
    {kHiddenVerbArguments, "invalid arguments of a hidden verb", ""},
    {kHiddenVerbFailed, "failure of a hidden verb", ""},
    {kNativeAttachOutcome, "native attach outcome", ""},
    {kDoctorReleaseUnconfirmed, "doctor: the worker could not confirm its release", ""},
    {kDoctorWorkerSignalBase, "doctor: the worker died of signal n (128 + n)", ""},
    {kInterrupted, "doctor interrupted by SIGINT or SIGTERM", ""},
    {kObserverGone, "wait: standard output lost its reader", ""},
    {kSshRideRanNothing, "SSH ride ran nothing", ""},
    {kRemoteSshFailed, "a remote verb or remote attach whose ssh itself failed", ""},
};

// A start failure's usage text, its name and its meaning joined at compile time.
template <std::size_t I>
struct StartUsage {
  static constexpr auto kText = [] {
    constexpr const session_start_error::Row& row = session_start_error::kFailures[I];
    std::array<char, row.name.size() + row.meaning.size()> out{};
    std::size_t n = 0;
    for (char c : row.name) out[n++] = c;
    for (char c : row.meaning) out[n++] = c;
    return out;
  }();
};

template <std::size_t... I>
constexpr auto startRows(std::index_sequence<I...>) {
  return std::array<Row, sizeof...(I)>{
      Row{static_cast<Code>(fromStart(session_start_error::kFailures[I].code)), "session start failure",
          std::string_view(StartUsage<I>::kText.data(), StartUsage<I>::kText.size())}...};
}

inline constexpr auto kStartRows = startRows(std::make_index_sequence<std::size(session_start_error::kFailures)>());

// The own rows and the start rows in code order.
constexpr auto merged() {
  std::array<Row, std::size(kOwnRows) + kStartRows.size()> out{};
  std::size_t a = 0, b = 0;
  for (Row& row : out) {
    const bool own = b == kStartRows.size() || (a < std::size(kOwnRows) && kOwnRows[a].code < kStartRows[b].code);
    row = own ? kOwnRows[a++] : kStartRows[b++];
  }
  return out;
}

}  // namespace detail

inline constexpr auto kTable = detail::merged();

}  // namespace kel::exit_codes
