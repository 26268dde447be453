// Owning reference to a Python object.
//
// Every strong reference held by C++ code lives in a Ref; a raw PyObject*
// anywhere else is borrowed and says so.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "native/core/exiting.hpp"

#include <utility>

namespace native {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Nothing is released by a thread the interpreter is ending
    // (native/core/exiting.hpp).
    ~Ref() {
        if (p_ && !exiting::abandoned()) Py_DECREF(p_);
    }

    Ref& operator=(const Ref& o) noexcept {
        Ref(o).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }

    // Takes over a new reference (possibly null).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed one (possibly null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Borrowed pointer handed on to a call that adds its own reference.
    PyObject* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Drops the reference; the old object is released only after the slot
    // is cleared, so a finalizer that looks at the holder sees it empty.
    void reset() noexcept {
        PyObject* old = std::exchange(p_, nullptr);
        Py_XDECREF(old);
    }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

private:
    PyObject* p_ = nullptr;
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace native
