// One kept block per record type: the block a request or answer releases is
// taken again by the next, so a connection's steady state allocates nothing per
// request. A kept block is poisoned for AddressSanitizer: a use after release still shows.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Keeps at most one block of N objects of type T. Only a block the module
// made itself can be kept: each one it hands to a record is lent to that
// record, and release keeps a block only when it is the one lent to the
// record that releases it. A block a caller put in a record (of any size) is
// never kept, so it can never be taken later as N objects.
// The objects in a kept block stay as the last user left them; the taker sets
// every field it reads.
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

    // Records that block, N objects the module made or took, now belongs to
    // owner's record. Loans beyond the table's room are not recorded: those
    // blocks are released, never kept.
    void lend(const void* owner, T* block) noexcept {
        if (block == nullptr) return;
        for (Loan& loan : loans_)
            if (loan.owner == nullptr || loan.owner == owner) {
                loan = {owner, block};
                return;
            }
    }

    // Ends owner's loan. Keeps block when it is the one lent to owner and no
    // other is kept; false when the caller must release it.
    bool keep(const void* owner, T* block) noexcept {
        bool lent = false;
        for (Loan& loan : loans_)
            if (loan.owner == owner) {
                lent = loan.block == block;
                loan = {};
            }
        if (!lent || block == nullptr || kept_ != nullptr) return false;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(block, sizeof(T) * N);
#endif
        kept_ = block;
        return true;
    }

   private:
    struct Loan {
        const void* owner = nullptr;
        T* block = nullptr;
    };
    // Records in use at once: one per connection's request and answer, a few
    // more in the unit tests.
    Loan loans_[8];
    T* kept_ = nullptr;
};
