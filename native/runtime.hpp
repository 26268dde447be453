// The shared layer's per-module state.
//
// Each extension module keeps a Runtime as the first member of its module
// state: the layer's heap types (made once per module object, so the two
// modules never share types) and the interned names the layer itself uses.
#pragma once

#include "native/freelist.hpp"
#include "native/ref.hpp"

namespace native {

// Fully qualified type names of one module's copies of the layer's types;
// they must be string literals (the interpreter keeps the pointers).
struct TypeNames {
    const char* function;
    const char* coroutine;
    const char* coroutine_wrapper;
    const char* async_generator;
    const char* async_generator_step;
};

struct Runtime {
    PyTypeObject* function_type;
    PyTypeObject* coroutine_type;
    PyTypeObject* coroutine_wrapper_type;
    PyTypeObject* stream_type;  // async generators (native/stream.hpp), under the names above
    PyTypeObject* stream_step_type;
    PyObject* module_name;       // the module's __name__
    PyObject* coroutine_marker;  // what asyncio.iscoroutinefunction looks for
    PyObject* s_throw;
    PyObject* s_close;
    PyObject* s_value;
    PyObject* s_name;
    PyObject* s_qualname;
    PyObject* s_class;

    // Async generator steps (one is made per event) and the iterators that
    // `await` asks native coroutines for.
    FreeList<16, PyObject_GC_Del> step_free;
    FreeList<16, PyObject_GC_Del> wrapper_free;
    // Finished coroutine objects, by their number of arguments.
    FreeList<16, PyObject_GC_Del> coroutine_free[4];

    int traverse(visitproc visit, void* arg);
    void clear();
};

// Fills `rt` for `module`; returns -1 with an error set on failure.
int init_runtime(PyObject* module, Runtime& rt, const TypeNames& names);

inline Runtime& runtime_of(PyObject* module) {
    // The module kit (native/module.hpp) checks that a Runtime starts every state.
    return *static_cast<Runtime*>(PyModule_GetState(module));
}
inline Runtime& runtime_of_type(PyTypeObject* type) { return *static_cast<Runtime*>(PyType_GetModuleState(type)); }

}  // namespace native
