// Memory of dead objects of one type, kept for the next object of that type.
//
// Each module keeps its own lists (in its Runtime), so the memory goes back
// to the allocator it came from when the module is cleared.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace native {

// Up to N blocks; `release` gives a block back to its allocator.
template <int N, void (*release)(void*)>
class FreeList {
public:
    // A block, or null when the list is empty.
    void* take() noexcept { return count_ > 0 ? items_[--count_] : nullptr; }
    // Keeps the block; false when the list is full (the caller frees it).
    bool give(void* p) noexcept {
        if (count_ >= limit_) return false;
        items_[count_++] = p;
        return true;
    }
    // Frees every block and takes no more. A kept block still names the type
    // of its dead object, which `release` reads (from 3.12 on), and the list
    // holds no reference to that type: the module must clear its lists while
    // its types live, and objects that die after that must not be kept.
    void close() noexcept {
        limit_ = 0;
        while (count_ > 0) release(items_[--count_]);
    }

private:
    int count_ = 0;
    int limit_ = N;
    void* items_[N];
};

}  // namespace native
