// Release transfer records: the files another process of the user leaves in
// <home>/attach-transfers for one consumer. The input is a record, in which
// "$HOME" stands for the scratch home's canonical path so that well-bound
// records reach the consumer's later checks. Invariants: a record the reader
// accepts has version 1 and a valid token, and written back as the writer
// writes it reads back to the same values; a consumer that claims it gets
// exactly the record's token, and only for a record bound to this home and
// target that has not expired; claimed or refused, the record is gone.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session_host/release_authority.h"

namespace {

using fuzz_support::require;
namespace ra = kel::release_authority;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string encode(const ra::TransferRecord& r) {
  std::string out = "{\"version\":1,\"home\":";
  fuzz_support::appendJsonString(out, r.home);
  out += ",\"target\":";
  fuzz_support::appendJsonString(out, r.target);
  out += ",\"expect_backing\":";
  if (r.expect_backing) {
    fuzz_support::appendJsonString(out, *r.expect_backing);
  } else {
    out += "null";
  }
  out += ",\"expires_ms\":" + std::to_string(r.expires_ms) + ",\"release_token\":";
  fuzz_support::appendJsonString(out, r.release_token);
  return out + "}";
}

std::string substituteHome(std::string_view in, std::string_view home) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (in.substr(i, 5) == "$HOME") {
      out += home;
      i += 5;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& scratch = fuzz_support::Scratch::get();
  static const std::string home = [&] {
    char* real = ::realpath(scratch.path().c_str(), nullptr);
    require(real != nullptr, "canonical scratch home");
    std::string h(real);
    std::free(real);
    require(::mkdir((h + "/attach-transfers").c_str(), 0700) == 0, "transfer store");
    return h;
  }();
  const std::string bytes = substituteHome(fuzz_support::text(data, size), home);

  auto rec = ra::parseRecord(bytes);
  if (rec) {
    require(rec->version == 1 && ra::checkToken(rec->release_token).has_value(), "an accepted record is valid");
    auto back = ra::parseRecord(encode(*rec));
    require(back.has_value(), "a record reads back as written");
    require(back->home == rec->home && back->target == rec->target && back->expect_backing == rec->expect_backing &&
                back->expires_ms == rec->expires_ms && back->release_token == rec->release_token,
            "a record reads back to the same values");
  }

  // The consumer: the record as the one ready- file of a fresh reference.
  const ra::Reference ref = ra::Reference::generate();
  auto parsed_ref = ra::Reference::parse(std::string_view(ref.print().data(), 32));
  require(parsed_ref.has_value() && *parsed_ref == ref, "a reference reads back as printed");
  const std::string ready = home + "/attach-transfers/" + ra::transferName(ref, "ready-");
  const std::string claim = home + "/attach-transfers/" + ra::transferName(ref, "claim-");
  fuzz_support::writeFile(ready, bytes);
  ra::Binding binding;
  binding.home = home;
  binding.target = "s1";
  binding.expect_backing = "s1.g1";
  auto got = ra::consume(binding, ref, kNow);
  struct stat st {};
  require(::stat(ready.c_str(), &st) != 0 && ::stat(claim.c_str(), &st) != 0, "a consumed record is gone");
  if (got) {
    require(rec.has_value(), "only a valid record is claimed");
    require(rec->home == home && rec->target == binding.target && rec->expect_backing == binding.expect_backing,
            "only a record bound to this home and target is claimed");
    require(rec->expires_ms > kNow && rec->expires_ms - kNow <= ra::transfer_retention_ms,
            "only an unexpired record is claimed");
    require((*got)->token() == rec->release_token, "the claim hands over the record's token");
    (*got)->drop();
  }
  return 0;
}
