// The shared layer's per-module state.
//
// Each extension module keeps a Runtime as the first member of its module
// state: the layer's heap types (made once per module object, so the two
// modules never share types) and the interned names the layer itself uses.
#pragma once

#include "native/core/freelist.hpp"
#include "native/core/ref.hpp"

namespace native {

// Fully qualified type names of one module's copies of the layer's types;
// they must be string literals (the interpreter keeps the pointers). A
// module that defines no coroutine or async generator functions gives only
// the function type's name.
struct TypeNames {
    const char* function;
    const char* coroutine = nullptr;
    const char* coroutine_wrapper = nullptr;
    const char* stream = nullptr;       // the stream object, an async generator to Python
    const char* stream_step = nullptr;  // its asend() awaitable
};

struct Function;
struct StreamDef;

struct Runtime {
    PyTypeObject* function_type;
    PyTypeObject* coroutine_type;
    PyTypeObject* coroutine_wrapper_type;
    PyTypeObject* stream_type;  // async generators (native/stream/object.hpp)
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

    // What a call of a coroutine or async generator function makes: set with
    // the types (by the module kit, whose floor is above theirs), null in a
    // module without them.
    Ref (*new_coroutine)(Function* fn, PyObject* const* args, size_t nargs, Ref&& kwargs);
    Ref (*new_stream)(Function* fn, const StreamDef& def, PyObject* source);

    int traverse(visitproc visit, void* arg);
    void clear();
};

// Fills `rt` for `module`; returns -1 with an error set on failure
// (native/module/module.cpp: it makes the types of every floor).
int init_runtime(PyObject* module, Runtime& rt, const TypeNames& names);

// A module's state, found from the module (code that belongs to the module:
// its set-up and, through their Call or Frame, its bodies), from one of the
// module's heap types (objects of the layer's types, which hold no module),
// or from its Runtime (hooks the layer calls with it). `State` starts with
// the Runtime (the module kit, native/module/module.hpp, checks it), so the
// Runtime is also found either way.
template <class State = Runtime>
State& state_of(PyObject* module) noexcept {
    return *static_cast<State*>(PyModule_GetState(module));
}
template <class State = Runtime>
State& state_of(PyTypeObject* type) noexcept {
    return *static_cast<State*>(PyType_GetModuleState(type));
}
template <class State>
const State& state_of(const Runtime& rt) noexcept {
    return reinterpret_cast<const State&>(rt);
}

}  // namespace native
