// The native coroutine object: the layout, allocation and collection, and
// its cr_* attributes (native/coroutine.cpp adds the protocol on top); and
// the pieces of iteration that it and the async generator face
// (native/asyncgen.cpp) share.
#pragma once

#include "native/coroutine.hpp"
#include "native/stopiteration.hpp"

#include <initializer_list>

namespace native {

struct GenObject {
    PyObject_VAR_HEAD  // ob_size: the number of owned arguments after the object
        Function* fn;
    PyObject* weakrefs;
    // The finaliser ran. The collector then marks the object as
    // finalised, a mark that would silence the next object in its memory.
    bool finalized;
    Frame frame;
    Engine engine;
};

// The size of the object before its arguments.
constexpr Py_ssize_t gen_basicsize =
    Py_ssize_t((sizeof(GenObject) + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*));

inline GenObject* as_gen(PyObject* o) noexcept { return reinterpret_cast<GenObject*>(o); }

// A new object of `type` (a type of `rt`'s module) running fn's body over `args` (each gets a new
// reference); tracked by the collector. Throws on failure.
Ref make_gen(Runtime& rt, PyTypeObject* type, Function* fn, PyObject* const* args, size_t nargs, Ref&& kwargs);

// __sizeof__, with the body's frame.
PyObject* gen_sizeof(PyObject* self, PyObject*);

// throw(type[, value[, traceback]]) arguments as one exception instance.
Ref exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

// One step of an iteration as am_send reports it. `thrown` is the exception
// of a throw() (`arg` is then None); null for a send() of `arg`.
using Advance = PySendResult (*)(PyObject* self, PyObject* arg, const Thrown* thrown, PyObject** result);

// send(), __next__ and throw() over an Advance.
PyObject* send_with(Advance advance, PyObject* self, PyObject* arg) noexcept;
PyObject* throw_with(Advance advance, PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;

template <Advance advance>
PyObject* send_method(PyObject* self, PyObject* arg) {
    return send_with(advance, self, arg);
}

// tp_iternext. The end without a value needs no exception: whoever wants
// one (next(), a Python-level __next__) makes it, the interpreter's await
// and for loop take None without one.
template <Advance advance>
PyObject* next_slot(PyObject* self) {
    PyObject* value;
    PySendResult r = advance(self, Py_None, nullptr, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_ERROR) return nullptr;
    if (value == Py_None) {
        Py_DECREF(value);
        return nullptr;
    }
    return raise_stop_iteration(value);
}
template <Advance advance>
PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_with(advance, self, args, nargs);
}
template <Advance advance>
PySendResult am_send_slot(PyObject* self, PyObject* arg, PyObject** result) {
    return advance(self, arg, nullptr, result);
}

// The send/throw/close methods of an object driven by `advance`, with the
// interpreter's docstrings for one kind (or none) and a __sizeof__ (or none).
struct IterationDocs {
    const char* send;
    const char* throw_;
    const char* close;
};
template <Advance advance, PyCFunction close, const IterationDocs* docs = nullptr, PyCFunction size = nullptr>
PyMethodDef iteration_methods[] = {
    {"send", send_method<advance>, METH_O, docs ? docs->send : nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<advance>)), METH_FASTCALL,
     docs ? docs->throw_ : nullptr},
    {"close", close, METH_NOARGS, docs ? docs->close : nullptr},
    {size ? "__sizeof__" : nullptr, size, METH_NOARGS, nullptr},  // without one, this ends the table
    {nullptr, nullptr, 0, nullptr},
};

// Allocation and tp_dealloc of the small iterator objects, whose memory is
// kept in one of the module's free lists (`list`, a member of Runtime).
template <class T, auto list>
T* recycled_new(Runtime& rt, PyTypeObject* type) noexcept {
    if (void* mem = (rt.*list).take()) {
        PyObject_Init(static_cast<PyObject*>(mem), type);
        return static_cast<T*>(mem);
    }
    return PyObject_GC_New(T, type);
}
// `runtime` finds the module's Runtime from the object before `clear` runs.
template <inquiry clear, auto list, Runtime& (*runtime)(PyObject*)>
void recycling_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Runtime& rt = runtime(self);
    clear(self);
    if (!(rt.*list).give(self)) type->tp_free(self);
    Py_DECREF(type);  // the reference every instance of a heap type holds, in its header
}

// The type of the iterator an await drives (a step awaitable, the iterator
// __await__ returns): GC-tracked, its own iterator, `awaitable` adds
// __await__ returning itself.
PyTypeObject* make_iterator_type(PyObject* module, const char* name, int basicsize, PyMethodDef* methods,
                                 destructor dealloc, traverseproc traverse, inquiry clear, iternextfunc next,
                                 sendfunc am_send, bool awaitable);

// The heap type of the object: its slots and attributes, with the given
// finaliser, repr and methods, and `protocol`: its am_* slots.
PyTypeObject* make_gen_type(PyObject* module, const char* name, destructor finalize, reprfunc repr,
                            PyMethodDef* methods, std::initializer_list<PyType_Slot> protocol);

}  // namespace native
