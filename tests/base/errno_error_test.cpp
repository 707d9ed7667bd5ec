/*
 * Checks the mapping from errno numbers to Error values, which has two forms. One takes a family
 * of calls and optional overrides that are looked at before the family's rows; the other takes a
 * call's own rows and a fallback. A number can mean different errors in different families, so the
 * cases pair the two.
 */
#include "base/errno_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kel::errno_error {
namespace errno_error_test {

// Written out by hand: a family added to the enum is tested for unlisted numbers only once it is
// added here too.
constexpr Family kAll[] = {Family::open,   Family::read, Family::write,   Family::connect, Family::socket,
                           Family::accept, Family::exec, Family::process, Family::poll,    Family::memory};

TEST(ErrnoError, OneMeaningPerNumberAcrossFamilies) {
  struct Case {
    Family family;
    int code;
    Error want;
  };
  // EBADF shows why the family matters: it is NotOpenForReading for read but NotOpenForWriting for
  // write. Likewise ENOMEM is OutOfMemory for memory and SystemResources for open.
  const Case cases[] = {
      {Family::open, EPERM, Error::AccessDenied},        {Family::open, EACCES, Error::AccessDenied},
      {Family::connect, EPERM, Error::AccessDenied},     {Family::socket, EPERM, Error::AccessDenied},
      {Family::exec, EPERM, Error::AccessDenied},        {Family::write, EPERM, Error::AccessDenied},
      {Family::accept, EPERM, Error::BlockedByFirewall},      {Family::process, EPERM, Error::PermissionDenied},
      {Family::open, ENOENT, Error::FileNotFound},       {Family::connect, ECONNREFUSED, Error::ConnectionRefused},
      {Family::read, EBADF, Error::NotOpenForReading},   {Family::write, EBADF, Error::NotOpenForWriting},
      {Family::exec, ENOEXEC, Error::InvalidExe},        {Family::process, ESRCH, Error::ProcessNotFound},
      {Family::open, EMFILE, Error::ProcessFdQuotaExceeded}, {Family::memory, ENOMEM, Error::OutOfMemory},
      {Family::open, ENOMEM, Error::SystemResources},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromErrno(c.family, c.code), c.want) << static_cast<int>(c.family) << " errno " << c.code;
  }
}

TEST(ErrnoError, UnlistedNumbersAreUnexpectedEverywhere) {
  for (Family f : kAll) {
    EXPECT_EQ(fromErrno(f, 0), Error::Unexpected);
    EXPECT_EQ(fromErrno(f, EDOM), Error::Unexpected);
    EXPECT_EQ(fromErrno(f, 100000), Error::Unexpected);
  }
}

TEST(ErrnoError, OverridesComeFirstAndOnlyForTheirNumber) {
  // ENOENT takes the override, ECONNREFUSED falls through to the connect row, and EDOM is in
  // neither and ends as Unexpected.
  const Override probe[] = {{ENOENT, Error::SessionAbsent}};
  EXPECT_EQ(fromErrno(Family::connect, ENOENT, probe), Error::SessionAbsent);
  EXPECT_EQ(fromErrno(Family::connect, ECONNREFUSED, probe), Error::ConnectionRefused);
  EXPECT_EQ(fromErrno(Family::connect, EDOM, probe), Error::Unexpected);
}

// A call's own few errors: its rows, else its fallback, never a family's row.
TEST(ErrnoError, CallRowsThenFallback) {
  // Being a static_assert, this also requires the lookup to stay usable in constant expressions.
  static_assert(fromErrno(ENOENT, {{ENOENT, Error::FileNotFound}}, Error::AccessDenied) == Error::FileNotFound);
  EXPECT_EQ(fromErrno(EIO, {{ENOENT, Error::FileNotFound}}, Error::AccessDenied), Error::AccessDenied);
  EXPECT_EQ(fromErrno(ENOMEM, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}, Error::Unexpected),
            Error::SystemResources);
  EXPECT_EQ(fromErrno(EINTR, {}, Error::Unexpected), Error::Unexpected);
}

}  // namespace
}  // namespace kel::errno_error
