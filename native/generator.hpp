// The object shared by native coroutines and async generators: the layout,
// allocation and collection, and the attributes both show (under the names
// cr_* or ag_*). native/coroutine.cpp and native/asyncgen.cpp add the
// protocol of each kind on top.
#pragma once

#include "native/coroutine.hpp"

namespace native {

struct GenObject {
    PyObject_VAR_HEAD  // ob_size: the number of owned arguments after the struct
    Function* fn;
    PyObject* weakrefs;
    PyObject* finalizer;  // async generators: from sys.get_asyncgen_hooks() at the first step
    Kind kind;
    bool hooks_inited;    // async generators: the first step has run the hooks
    bool closed;          // async generators: aclose() began, or the body ended
    bool running_async;   // async generators: a step awaitable is in progress
    Frame frame;
    Engine engine;
};

constexpr Py_ssize_t gen_basicsize =
    (sizeof(GenObject) + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*);

inline GenObject* as_gen(PyObject* o) noexcept { return reinterpret_cast<GenObject*>(o); }

// A new object of `type` running fn's body over `args` (each gets a new
// reference); tracked by the collector. Throws on failure.
Ref make_gen(PyTypeObject* type, Kind kind, Function* fn, PyObject* const* args, size_t nargs, Ref kwargs);

// The slots both kinds share.
int gen_traverse(PyObject* self, visitproc visit, void* arg);
int gen_clear(PyObject* self);
void gen_dealloc(PyObject* self);
PyObject* gen_sizeof(PyObject* self, PyObject*);

// Attribute getters both kinds share.
PyObject* gen_get_name(PyObject* self, void*);
PyObject* gen_get_qualname(PyObject* self, void*);
PyObject* gen_get_await(PyObject* self, void*);
PyObject* gen_get_code(PyObject* self, void*);
PyObject* gen_get_none(PyObject* self, void*);

// Ends an iteration with `value` (stolen) as iternext and send() report it:
// a StopIteration carrying the value. Always returns null.
PyObject* finish_with_value(PyObject* value) noexcept;

// throw(type[, value[, traceback]]) arguments as one exception instance.
Ref exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

// __weaklistoffset__ of both kinds.
extern PyMemberDef gen_members[];

// A heap type of `module` for one kind's object, with these slots.
PyTypeObject* make_gen_type(PyObject* module, const char* name, PyType_Slot* slots);

}  // namespace native
