#include "native/core/error.hpp"

#include <cstdarg>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace native {

PyError PyError::fetch() noexcept {
    PyError e;
#if PY_VERSION_HEX >= 0x030C0000
    e.value_ = Ref::steal(PyErr_GetRaisedException());
    if (!e.value_) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        e.value_ = Ref::steal(PyErr_GetRaisedException());
    }
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &tb);
    }
    // Normalised at once, so that class tests and re-raising see an instance.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    e.type_ = Ref::steal(type);
    e.value_ = Ref::steal(value);
    e.tb_ = Ref::steal(tb);
#endif
    return e;
}

void PyError::restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
#endif
}

void raise_pending() { throw PyError::fetch(); }

#if !NATIVE_SHARED_RECURSION_COUNT && PY_VERSION_HEX >= 0x030C0000
namespace {
// The Python frames this thread is running, as the interpreter counts them
// against the recursion limit.
int python_frames() noexcept {
    int n = 0;
    PyFrameObject* top = PyEval_GetFrame();
    if (!top) return 0;
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(top));
    while (frame) {
        ++n;
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    }
    return n;
}
}  // namespace

bool RecursionGuard::enter(Levels depth) noexcept {
    if (++*depth + python_frames() > Py_GetRecursionLimit()) {
        --*depth;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    if (Py_EnterRecursiveCall("")) {
        --*depth;
        return false;
    }
    return true;
}
#endif

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    raise_pending();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    raise_pending();
}

void raise_empty(PyObject* type) {
    PyErr_SetNone(type);
    raise_pending();
}

SavedError::SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &tb_);
#endif
}

SavedError::~SavedError() {
    if (exiting::abandoned()) return;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(exc_);
#else
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type_, value_, tb_);
#endif
}

Handling::Handling(const PyError& e) noexcept {
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    PyObject* value = e.value();
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                     PyException_GetTraceback(value));
}

Handling::~Handling() {
    if (!exiting::abandoned()) PyErr_SetExcInfo(type_, value_, tb_);
}

namespace {
// A thread the interpreter ends (native/core/exiting.hpp) goes on ending:
// the unwinding that does it must not stop in a catch-all. That unwinding
// carries no C++ object: the handler's reference is bound to null, as
// libstdc++ has it (the sanitizer's null check would call that an error).
[[gnu::cold]] NATIVE_NO_NULL_CHECK void pass_thread_exit() {
#if defined(__GLIBCXX__)
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {}
#endif
}
}  // namespace

PyError caught_error() {
    try {
        throw;
    } catch (PyError& e) {
        return std::move(e);
    } catch (...) {
        pass_thread_exit();
        set_error_from_current_exception();
        return PyError::fetch();
    }
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (PyError& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        pass_thread_exit();
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

}  // namespace native
