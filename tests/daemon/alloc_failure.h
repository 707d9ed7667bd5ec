// A failing allocator for this thread: while armed, the Nth allocation the
// thread makes through operator new fails (std::bad_alloc, or nullptr from a
// nothrow form), and every allocation and delete is counted. Unarmed, and on
// every other thread, operator new and delete only forward to malloc/free.
// Linked into the daemon tests only (alloc_failure.cpp replaces the global
// operator new/delete family).
#pragma once

#include <cstdint>

namespace kel::test::alloc_failure {

// Arms the countdown: allocation number `nth` (from 1) fails, and the live
// count starts at zero.
void arm(std::uint64_t nth);
// Stops failing and counting.
void disarm();
// Whether the armed allocation has failed since arm().
bool fired();
// Allocations minus deletes since arm().
std::int64_t live();

}  // namespace kel::test::alloc_failure
