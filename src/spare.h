// One kept block per record type: the block a request or answer releases is
// taken again by the next, so a connection's steady state allocates nothing per
// request. A kept block is poisoned for AddressSanitizer: a use after release still shows.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Keeps at most one block of N objects of type T. The objects in it stay as the
// last user left them; the taker sets every field it reads.
template <typename T, size_t N = 1>
class Spare {
   public:
    // The kept block, or null when none is kept.
    T* take() noexcept {
        T* block = kept_;
        kept_ = nullptr;
#if defined(__SANITIZE_ADDRESS__)
        if (block != nullptr) ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T) * N);
#endif
        return block;
    }

    // Keeps block when no other is kept; false when the caller must release it.
    bool keep(T* block) noexcept {
        if (block == nullptr || kept_ != nullptr) return false;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(block, sizeof(T) * N);
#endif
        kept_ = block;
        return true;
    }

   private:
    T* kept_ = nullptr;
};
