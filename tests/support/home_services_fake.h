// The owner service's barrier and use calls for a test that drives the
// custody table without a running owner service: barriers are the home's
// own marker files (read as the service reads them; a revocation writes the
// next value), and the uses held are kept in a list the test can look at.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "daemon_ssh/ssh_master_owner.h"

namespace kel::test {

class FileHomeServices final : public ssh_master_owner::HomeServices {
 public:
  explicit FileHomeServices(std::string home) : home_(std::move(home)) {}

  Result<std::uint64_t> readHomeBarrier(const ssh::Digest& destination) override {
    return name_refusal::dropPath(ssh_master_owner::readBarrier(home_, destination));
  }
  Result<std::uint64_t> revokeHomeBarrier(const ssh::Digest& destination) override {
    const std::uint64_t current = KEL_TRY_DROP_PATH(ssh_master_owner::readBarrier(home_, destination));
    const std::uint64_t next = current + 1;
    ::mkdir((home_ + "/ssh").c_str(), 0700);
    ::mkdir((home_ + "/ssh/o2").c_str(), 0700);
    const std::string path = ssh_master_owner::barrierPath(home_, destination);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::Unexpected);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(next >> (8 * i));
    const bool written = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
    if (!written) return fail(Error::Unexpected);
    ++revocations;
    return next;
  }
  Result<void> retainHomeUse(const ssh_master_owner::HomeUse& use) override {
    for (const auto& u : uses) {
      if (u.slot == use.slot && u.purpose == use.purpose) {
        if (u == use) return {};
        return fail(Error::OwnerDisconnected);
      }
    }
    uses.push_back(use);
    return {};
  }
  void releaseHomeUse(const ssh_master_owner::HomeUse& use) override {
    auto at = std::find(uses.begin(), uses.end(), use);
    KEL_ASSERT(at != uses.end());
    uses.erase(at);
  }

  std::vector<ssh_master_owner::HomeUse> uses;
  int revocations = 0;

 private:
  std::string home_;
};

}  // namespace kel::test
