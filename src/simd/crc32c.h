// CRC-32C (Castagnoli, the iSCSI checksum): reflected polynomial 0x82F63B78,
// register initialised to all ones, final value complemented.
//
// Owns the checksum engine every snapshot record and persisted file uses. Two
// back ends give identical results: the SSE4.2 `crc32` instruction, chosen at
// run time when the processor has it, and a table-driven software routine
// (slicing-by-16, three interleaved stripes on large inputs). Pure functions
// over constant tables: callable from any thread.
//
// The "register" functions below work on the raw register (no initial or
// final inversion), so they compose: updating over A then B equals updating
// over A||B, and zeroShift() moves a register across a run of zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kel::crc32c {

// Table-driven routines over the raw register.
struct Software {
  // Inputs of this many bytes or more take the three-stripe routine.
  static constexpr std::size_t kStripeThreshold = 4096;

  static std::uint32_t update(std::uint32_t state, std::span<const std::uint8_t> bytes);
  // 16 bytes per step with sixteen tables, then byte by byte.
  static std::uint32_t updateSingle(std::uint32_t state, std::span<const std::uint8_t> bytes);
  // Three stripes processed in lockstep and combined with zeroShift().
  static std::uint32_t updateMulti(std::uint32_t state, std::span<const std::uint8_t> bytes);
  // One byte at a time with the base table: the reference the others are checked against.
  static std::uint32_t updateBytewise(std::uint32_t state, std::span<const std::uint8_t> bytes);
  // The register after `len` further zero bytes.
  static std::uint32_t zeroShift(std::uint32_t state, std::uint64_t len);
};

// The SSE4.2 routine; only valid when hardwareAvailable().
std::uint32_t updateHardware(std::uint32_t state, std::span<const std::uint8_t> bytes);
bool hardwareAvailable();

// An incremental CRC-32C.
class Crc32c {
 public:
  Crc32c() = default;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The checksum of everything so far (the complemented register).
  std::uint32_t final() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

// One-shot checksum.
std::uint32_t compute(std::span<const std::uint8_t> bytes);
inline std::uint32_t compute(std::string_view bytes) {
  return compute(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kel::crc32c
