// Python errors as C++ exceptions.
//
// A PyError owns the exception that was pending when it was thrown, so the
// interpreter's error indicator stays clear while C++ unwinds (destructors
// that run Python code see no stray error). Every entry point from Python
// catches it and puts the exception back (`translate`).
#pragma once

#include "native/core/internals.hpp"
#include "native/core/ref.hpp"

#include <new>

namespace native {

class PyError {
public:
    // Takes the pending exception; a missing one becomes a SystemError.
    static PyError fetch() noexcept;

    // Makes the exception pending again and empties this object.
    void restore() noexcept;

    // The exception instance (borrowed).
    PyObject* value() const noexcept { return value_.get(); }
    bool matches(PyObject* cls) const noexcept { return PyErr_GivenExceptionMatches(value_.get(), cls) != 0; }

private:
    PyError() = default;
    Ref value_;
#if PY_VERSION_HEX < 0x030C0000
    Ref type_, tb_;
#endif
};

// Throws the pending exception.
[[noreturn]] void raise_pending();
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// Raises `type` created without arguments (an empty args tuple).
[[noreturn]] void raise_empty(PyObject* type);
// Makes an existing exception instance the pending error (no C++ throw).
inline void set_raised(PyObject* exc) noexcept { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc); }

// Checks the result of an API call that returns a new reference.
inline Ref own(PyObject* result) {
    if (!result) raise_pending();
    return Ref::steal(result);
}
// Checks the result of an API call that returns -1 on error.
inline int check(int result) {
    if (result < 0) raise_pending();
    return result;
}

// Keeps the pending exception (if any) aside while cleanup code runs.
class SavedError {
public:
    SavedError() noexcept;
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

// One level of native recursion into user data, counted as a Python call:
// past sys.getrecursionlimit() levels the constructor raises RecursionError.
// Up to 3.11 the interpreter counts Python calls and C levels in one count,
// which Py_EnterRecursiveCall takes. From 3.12 on that call counts C levels
// only, against a far higher limit, while Python frames count apart: a
// native level then enters the thread state's own count of Python levels
// (native/core/internals.hpp), so that a chain of native and Python calls
// stops where the same chain of Python functions does. Without that
// shortcut, the levels are counted here, each against the limit less the
// Python frames the thread is running (found by walking them), and as C
// levels too.
class RecursionGuard {
public:
    RecursionGuard() : depth_(levels()) {
        if (!enter(depth_)) raise_pending();
    }
    ~RecursionGuard() {
        if (!exiting::abandoned()) leave(depth_);
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // The same count for code that reports errors by return value: false,
    // with RecursionError set, past the limit; leave() after each true.
    static bool enter() noexcept { return enter(levels()); }
    static void leave() noexcept { leave(levels()); }

private:
#if NATIVE_SHARED_RECURSION_COUNT
    using Levels = PyThreadState*;
    static Levels levels() noexcept { return PyThreadState_Get(); }
    static bool enter(Levels ts) noexcept { return internals::enter_python_level(ts); }
    static void leave(Levels ts) noexcept { internals::leave_python_level(ts); }
#elif PY_VERSION_HEX >= 0x030C0000
    using Levels = int*;
    // The thread's count, found once per guard: without the static TLS
    // model a thread-local lookup in a shared library is a call, which the
    // compiler would repeat for each use of the address were it not hidden
    // from it.
    static Levels levels() noexcept { return internals::opaque(&native_levels_); }
    NATIVE_STATIC_TLS static inline thread_local int native_levels_ = 0;  // native levels on this thread
    static bool enter(Levels depth) noexcept;                             // native/core/error.cpp
    static void leave(Levels depth) noexcept {
        Py_LeaveRecursiveCall();
        --*depth;
    }
#else
    struct Levels {};
    static Levels levels() noexcept { return {}; }
    static bool enter(Levels) noexcept { return Py_EnterRecursiveCall("") == 0; }
    static void leave(Levels) noexcept { Py_LeaveRecursiveCall(); }
#endif

    [[no_unique_address]] Levels depth_;
};

// While alive, `e` is the exception being handled, as inside an `except`
// block: whatever the handler raises gets it as its __context__, and
// traceback.print_exc() prints it.
class Handling {
public:
    explicit Handling(const PyError& e) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *type_, *value_, *tb_;  // the outer handled exception, restored after
};

// Inside a catch block: makes the caught C++ exception the Python error
// (a PyError its own exception, anything else a MemoryError or SystemError).
// The unwinding of a thread the interpreter ends is thrown on instead
// (native/core/exiting.hpp): every catch-all calls one of these two, and no
// function between it and the interpreter is noexcept.
void set_error_from_current_exception();
// The C++ exception being handled, as a Python error: a PyError as it is,
// anything else as set_error_from_current_exception makes it. Only inside a
// catch handler.
PyError caught_error();

// Runs `body` at an entry point from Python: a C++ exception never crosses
// into the interpreter (only the unwinding of a thread being ended, through
// its C frames). Returns `failed` after setting the Python error.
template <class R, class F>
R translate(R failed, F&& body) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return failed;
    }
}

}  // namespace native
