// The one door to what depends on CPython's object layout, or on the
// compiler, rather than on the C API.
//
// These shortcuts go behind the API's back:
//  - an exact str's cached hash is read from its PyASCIIObject header
//    (the legacy parse's key map);
//  - an empty asm statement keeps the compiler from a transformation that
//    costs more than it saves (native/core/error.hpp);
//  - the recursion count's thread-local sits in the static TLS block
//    (NATIVE_STATIC_TLS), read at a fixed offset from the thread pointer;
//  - from 3.12 on, a native level is counted in the thread state's own
//    count of Python levels (py_recursion_remaining), as a Python call is:
//    the public API counts only C levels, apart from Python frames;
//  - on 3.10, the frame a started coroutine shows has its f_lasti set, which
//    is how that version's inspect tells it from one not started.
// Each is taken only on the interpreters it was checked against (3.10 to
// 3.13) and with a compiler that speaks GNU C; everywhere else, or with
// CORVANE_PORTABLE defined (the CMake option of that name), the public-API
// fallback beside it is used instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if !defined(CORVANE_PORTABLE) && PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000 && defined(__GNUC__)
#define NATIVE_LAYOUT_SHORTCUTS 1
#else
#define NATIVE_LAYOUT_SHORTCUTS 0
#endif

// Inlining hints: the compiler's own choice where they are not understood.
#if defined(__GNUC__)
#define NATIVE_ALWAYS_INLINE [[gnu::always_inline]] inline
#define NATIVE_NOINLINE [[gnu::noinline]]
#define NATIVE_FLATTEN [[gnu::flatten]]
#else
#define NATIVE_ALWAYS_INLINE inline
#define NATIVE_NOINLINE
#define NATIVE_FLATTEN
#endif

// A function whose references the sanitizer's null check leaves alone.
#if defined(__GNUC__)
#define NATIVE_NO_NULL_CHECK __attribute__((no_sanitize("null")))
#else
#define NATIVE_NO_NULL_CHECK
#endif

// A thread-local of this library in the initial-exec model: found at a fixed
// offset from the thread pointer instead of through a call to
// __tls_get_addr on every use. glibc keeps room in the static TLS block for
// libraries loaded later (hundreds of bytes; each module takes an int);
// elsewhere the default model stays.
#if NATIVE_LAYOUT_SHORTCUTS && defined(__ELF__) && defined(__GLIBC__) && defined(__x86_64__)
#define NATIVE_STATIC_TLS [[gnu::tls_model("initial-exec")]]
#else
#define NATIVE_STATIC_TLS
#endif

// Native levels in the interpreter's count of Python levels (3.12, 3.13).
#if NATIVE_LAYOUT_SHORTCUTS && PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define NATIVE_SHARED_RECURSION_COUNT 1
#else
#define NATIVE_SHARED_RECURSION_COUNT 0
#endif

namespace native::internals {

#if NATIVE_SHARED_RECURSION_COUNT
// One Python level more on the thread whose state is `ts`, as the
// interpreter enters a frame: false, with RecursionError set, past the
// limit (the level is then not taken).
inline bool enter_python_level(PyThreadState* ts) noexcept {
    if (ts->py_recursion_remaining-- > 0) [[likely]]
        return true;
    ++ts->py_recursion_remaining;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
}
inline void leave_python_level(PyThreadState* ts) noexcept { ++ts->py_recursion_remaining; }
#endif

#if NATIVE_LAYOUT_SHORTCUTS && PY_VERSION_HEX < 0x030B0000
#define NATIVE_FRAME_LASTI 1
// Marks the frame a started coroutine shows as started: 3.10's inspect
// reads f_lasti, which only the evaluation loop sets.
inline void mark_started(PyObject* frame) noexcept { reinterpret_cast<PyFrameObject*>(frame)->f_lasti = 0; }
#else
#define NATIVE_FRAME_LASTI 0
#endif

// The hash of an exact str, as str.__hash__ gives it: the one it keeps when
// it has one.
inline Py_hash_t str_hash(PyObject* s) noexcept {
#if NATIVE_LAYOUT_SHORTCUTS
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(s)->hash;
    if (hash != -1) return hash;
#endif
    return PyObject_Hash(s);
}

// `p`, with the compiler made to forget where it came from (so that it does
// not repeat the work of finding it at each use).
template <class T>
inline T* opaque(T* p) noexcept {
#if NATIVE_LAYOUT_SHORTCUTS
    asm("" : "+r"(p));
#endif
    return p;
}

}  // namespace native::internals
