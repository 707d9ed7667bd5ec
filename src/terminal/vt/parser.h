// The byte parser: turns the bytes a program writes to its terminal into
// parser actions, one byte per call, through a constant table of 14 states
// (DEC's ANSI-compatible parser, with the differences listed at the table).
// Printable bytes, controls to execute, complete ESC and CSI sequences with
// parameters and separators, OSC strings (handed to the embedded OSC parser)
// and DCS and APC strings byte by byte.
//
// The VT stream runs it from an ESC until it is back in ground; the snapshot
// decoder and the session host's loop drive parsers of their own. Actions
// borrow the parser's arrays and are valid until the next call. The parser
// allocates nothing; only its OSC parser may, through the allocator given.
// One thread, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "terminal/vt/osc.h"

namespace kel::terminal {

namespace stream {
template <class H>
class Stream;
}

class Parser {
 public:
  enum class State : std::uint8_t {
    ground = 0,
    escape = 1,
    escape_intermediate = 2,
    csi_entry = 3,
    csi_intermediate = 4,
    csi_param = 5,
    csi_ignore = 6,
    dcs_entry = 7,
    dcs_param = 8,
    dcs_intermediate = 9,
    dcs_passthrough = 10,
    dcs_ignore = 11,
    osc_string = 12,
    sos_pm_apc_string = 13,
  };
  static constexpr int kStateCount = 14;

  enum class TransitionAction : std::uint8_t {
    none = 0,
    ignore = 1,
    print = 2,
    execute = 3,
    collect = 4,
    param = 5,
    esc_dispatch = 6,
    csi_dispatch = 7,
    put = 8,
    osc_put = 9,
    apc_put = 10,
  };

  static constexpr std::size_t kMaxParams = 24;
  static constexpr std::size_t kMaxIntermediates = 4;

  struct Action {
    enum class Tag : std::uint8_t {
      print = 0,
      execute = 1,
      csi_dispatch = 2,
      esc_dispatch = 3,
      osc_dispatch = 4,
      dcs_hook = 5,
      dcs_put = 6,
      dcs_unhook = 7,
      apc_start = 8,
      apc_put = 9,
      apc_end = 10,
    };
    // Payloads borrow the parser's arrays; kept small so that an action is
    // cheap to return from every byte.
    struct CSI {
      const std::uint8_t* intermediates_ptr;
      const std::uint16_t* params_ptr;
      std::uint32_t params_sep;  // bit i: parameter i ended with ":"
      std::uint8_t intermediates_len;
      std::uint8_t params_len;
      std::uint8_t final;
      std::span<const std::uint8_t> intermediates() const { return {intermediates_ptr, intermediates_len}; }
      std::span<const std::uint16_t> params() const { return {params_ptr, params_len}; }
    };
    struct ESC {
      const std::uint8_t* intermediates_ptr;
      std::uint8_t intermediates_len;
      std::uint8_t final;
      std::span<const std::uint8_t> intermediates() const { return {intermediates_ptr, intermediates_len}; }
    };
    struct DCS {
      const std::uint8_t* intermediates_ptr;
      const std::uint16_t* params_ptr;
      std::uint8_t intermediates_len;
      std::uint8_t params_len;
      std::uint8_t final;
      std::span<const std::uint8_t> intermediates() const { return {intermediates_ptr, intermediates_len}; }
      std::span<const std::uint16_t> params() const { return {params_ptr, params_len}; }
    };

    Tag tag;
    union {
      std::uint32_t value;  // print: code point; execute, dcs_put, apc_put: the byte
      CSI csi;              // csi_dispatch
      ESC esc;              // esc_dispatch
      DCS dcs;              // dcs_hook
      osc::Command* osc;    // osc_dispatch
    };

    static Action simple(Tag t, std::uint32_t v = 0) {
      Action a;
      a.tag = t;
      a.value = v;
      return a;
    }
  };
  static_assert(sizeof(Action) <= 32);

  // [0] exit action (or a deferred OSC dispatch), [1] transition, [2] entry.
  using Actions = std::array<std::optional<Action>, 3>;

  explicit Parser(datastruct::Allocator* osc_alloc = nullptr,
                  std::size_t max_allocating_bytes = 8'388'608, std::size_t unknown_max_bytes = 0)
      : osc_parser(osc_alloc, max_allocating_bytes, unknown_max_bytes) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Actions next(std::uint8_t c);

  State state() const { return state_; }

  // Logs a CSI with colon separators whose final byte is not "m".
  static void warnCsiSepMismatch(const Action::CSI& csi);

  osc::Parser osc_parser;

 private:
  // The VT stream scans CSI parameters in bulk on the parser's own fields.
  template <class H>
  friend class stream::Stream;

  // Inline: every escape sequence starts with it.
  void clearSequence() {
    intermediates_idx_ = 0;
    params_idx_ = 0;
    params_sep_ = 0;
    param_acc_ = 0;
    param_acc_idx_ = 0;
  }
  bool finishParams();  // false when the sequence had too many parameters

  std::uint32_t params_sep_ = 0;
  std::array<std::uint16_t, kMaxParams> params_{};
  std::uint16_t param_acc_ = 0;
  State state_ = State::ground;
  std::array<std::uint8_t, kMaxIntermediates> intermediates_{};
  std::uint8_t intermediates_idx_ = 0;
  std::uint8_t params_idx_ = 0;
  std::uint8_t param_acc_idx_ = 0;
  bool osc_st_pending_ = false;
};

// "ESC [ " intermediates " { " params ", "-separated " } " final.
void formatCsi(fmt::memory_buffer& out, const Parser::Action::CSI& csi);

// The next state and transition action of byte c in state s.
struct Transition {
  Parser::State next;
  Parser::TransitionAction action;
};
Transition transitionOf(std::uint8_t c, Parser::State s);

}  // namespace kel::terminal
