// Counts C++ allocations (operator new), to show that warmed-up frames of the co-host filter
// allocate nothing; libobs's own frame copies use its allocator and are not counted. Replaces
// the program's operator new/delete with malloc/free: include it in exactly one source file of
// a program. Under AddressSanitizer, whose allocator must stay in place, nothing is counted.
#pragma once

// GCC cannot see that the replaced new/delete pair matches once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vxtest {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
#endif

inline std::atomic<long> allocations{0};

} // namespace vxtest

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(size_t size)
{
    vxtest::allocations++;
    if (void* p = malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
#endif
