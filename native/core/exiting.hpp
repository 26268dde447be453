// Threads the interpreter ends as it exits.
//
// Once Py_Finalize has begun, a daemon thread that waits for the GIL is
// ended where it waits: up to 3.13 with pthread_exit, which unwinds its C++
// frames as an exception no one may stop (abi::__forced_unwind). The
// catch-alls hand it on (native/core/error.cpp), and the destructors that run
// on its way out release nothing: the thread holds no thread state, and the
// main thread is tearing the interpreter down meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace native::exiting {

// Set when the interpreter starts to exit (an atexit callback, registered as
// each module is made: native/module/module.cpp); no thread is ended that way
// before, so until then a destructor asks nothing more.
inline std::atomic<bool> begun{false};

// Whether this thread holds its thread state (the cold half of `abandoned`).
bool holds_state() noexcept;

// True in a destructor run by a thread the interpreter is ending: what it
// would release is left as it is.
inline bool abandoned() noexcept {
    if (!begun.load(std::memory_order_relaxed)) [[likely]]
        return false;
    return !holds_state();
}

// Registers the callback that sets `begun` with the interpreter's atexit
// (-1 with an error set on failure).
int watch() noexcept;

}  // namespace native::exiting
