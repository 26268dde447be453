// The native coroutine object: the layout, allocation and collection, and
// its cr_* attributes (native/coroutine/face.cpp adds the protocol on top); and
// the pieces of iteration that it and the async generator face
// (native/stream/face.cpp) share.
#pragma once

#include "native/coroutine/engine.hpp"
#include "native/function/function.hpp"
#include "native/core/stopiteration.hpp"

#include <initializer_list>
#include <type_traits>

namespace native {

// The C part of the object, first: standard layout, so that offsetof (for
// __weaklistoffset__) is defined for it.
struct CoroutineHead {
    PyObject_VAR_HEAD  // ob_size: the number of owned arguments after the object
        Function* fn;
    PyObject* weakrefs;
    // The finaliser ran. The collector then marks the object as
    // finalised, a mark that would silence the next object in its memory.
    bool finalized;
};
static_assert(std::is_standard_layout_v<CoroutineHead>);

struct CoroutineObject : CoroutineHead {
    Frame frame;
    Engine engine;
};

// The size of the object before its arguments.
constexpr Py_ssize_t coroutine_basicsize =
    Py_ssize_t((sizeof(CoroutineObject) + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*));

inline CoroutineObject* as_coroutine(PyObject* o) noexcept { return reinterpret_cast<CoroutineObject*>(o); }

// A new object of `type` (a type of `rt`'s module) running fn's body over `args` (each gets a new
// reference); tracked by the collector. Throws on failure.
Ref make_coroutine_object(Runtime& rt, PyTypeObject* type, Function* fn, PyObject* const* args, size_t nargs,
                          Ref&& kwargs);

// __sizeof__, with the body's frame.
PyObject* coroutine_sizeof(PyObject* self, PyObject*);

// throw(type[, value[, traceback]]) arguments as one exception instance.
Ref exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

// One step of an iteration as am_send reports it. `thrown` is the exception
// of a throw() (`arg` is then None); null for a send() of `arg`.
using Advance = PySendResult (*)(PyObject* self, PyObject* arg, const Thrown* thrown, PyObject** result);

// send(), __next__ and throw() over an Advance.
PyObject* send_with(Advance advance, PyObject* self, PyObject* arg);
PyObject* throw_with(Advance advance, PyObject* self, PyObject* const* args, Py_ssize_t nargs);

template <Advance advance>
PyObject* send_method(PyObject* self, PyObject* arg) {
    return send_with(advance, self, arg);
}

// The attribute getters that both objects running a body have, over how
// each finds the function it runs (`function_of`) and what it awaits
// (`awaited`, borrowed or null).
template <Function* (*function_of)(PyObject*), PyObject* (*awaited)(PyObject*)>
struct BodyGetters {
    static PyObject* name(PyObject* self, void*) { return Py_NewRef(function_of(self)->name); }
    static PyObject* qualname(PyObject* self, void*) { return Py_NewRef(function_of(self)->qualname); }
    static PyObject* code(PyObject* self, void*) {
        PyObject* code = code_of(function_of(self));
        return code ? Py_NewRef(code) : nullptr;
    }
    static PyObject* await(PyObject* self, void*) {
        PyObject* d = awaited(self);
        return Py_NewRef(d ? d : Py_None);
    }
    static PyObject* none(PyObject*, void*) { Py_RETURN_NONE; }
};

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
        Py_DECREF(value);  // raw, not a Ref: the end of every await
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
    {"send", send_method<advance>, METH_O, docs != nullptr ? docs->send : nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<advance>)), METH_FASTCALL,
     docs != nullptr ? docs->throw_ : nullptr},
    {"close", close, METH_NOARGS, docs != nullptr ? docs->close : nullptr},
    {size != nullptr ? "__sizeof__" : nullptr, size, METH_NOARGS, nullptr},  // without one, this ends the table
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
PyTypeObject* make_coroutine_object_type(PyObject* module, const char* name, destructor finalize, reprfunc repr,
                                         PyMethodDef* methods, std::initializer_list<PyType_Slot> protocol);

// The coroutine object made by calling a coroutine function.
Ref make_coroutine(Function* fn, PyObject* const* args, size_t nargs, Ref&& kwargs);

PyTypeObject* make_coroutine_type(PyObject* module, const char* name);
PyTypeObject* make_coroutine_wrapper_type(PyObject* module, const char* name);

}  // namespace native
