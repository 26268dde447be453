/*
 * Sets up and tears down the per-module state that the coroutine, function and stream code shares.
 * init_runtime fills it in stages, types first and interned names last, and stops at the first
 * failure with -1, leaving what it already stored in place. The collector then walks it through
 * traverse, and clear drops the references in an order that matters.
 */
#include "native/runtime.hpp"

#include "native/coroutine.hpp"
#include "native/function.hpp"
#include "native/stream.hpp"

namespace native {

int init_runtime(PyObject* module, Runtime& rt, const TypeNames& names) {
    rt.function_type = make_function_type(module, names.function);
    if (!rt.function_type) return -1;
    rt.coroutine_type = make_coroutine_type(module, names.coroutine);
    if (!rt.coroutine_type) return -1;
    rt.coroutine_wrapper_type = make_coroutine_wrapper_type(module, names.coroutine_wrapper);
    if (!rt.coroutine_wrapper_type) return -1;
    if (!(rt.stream_type = make_stream_type(module, names.async_generator))) return -1;
    if (!(rt.stream_step_type = make_stream_step_type(module, names.async_generator_step))) return -1;
    rt.module_name = PyModule_GetNameObject(module);
    if (!rt.module_name) return -1;
    rt.coroutine_marker = nullptr;  // looked up with the first coroutine function
    // Module state is raw memory in which no constructor has run, so each free list is constructed
    // in place.
    new (&rt.step_free) decltype(rt.step_free)();
    new (&rt.wrapper_free) decltype(rt.wrapper_free)();
    for (auto& list : rt.coroutine_free) new (&list) std::remove_reference_t<decltype(list)>();
    if (!(rt.s_throw = PyUnicode_InternFromString("throw"))) return -1;
    if (!(rt.s_close = PyUnicode_InternFromString("close"))) return -1;
    if (!(rt.s_value = PyUnicode_InternFromString("value"))) return -1;
    if (!(rt.s_name = PyUnicode_InternFromString("__name__"))) return -1;
    if (!(rt.s_qualname = PyUnicode_InternFromString("__qualname__"))) return -1;
    if (!(rt.s_class = PyUnicode_InternFromString("__class__"))) return -1;
    return 0;
}

// The types lead back to their module (runtime_of_type relies on it), a cycle the collector can
// see only through these visits. The strs are left out because a str refers to no other object.
int Runtime::traverse(visitproc visit, void* arg) {
    Py_VISIT(function_type);
    Py_VISIT(coroutine_type);
    Py_VISIT(coroutine_wrapper_type);
    Py_VISIT(stream_type);
    Py_VISIT(stream_step_type);
    Py_VISIT(coroutine_marker);
    return 0;
}

void Runtime::clear() {
    // The free lists first, while the types their blocks name still live.
    step_free.close();
    wrapper_free.close();
    for (auto& list : coroutine_free) list.close();
    // Py_CLEAR nulls each pointer before releasing it, so a repeated clear skips these members.
    Py_CLEAR(coroutine_marker);
    Py_CLEAR(module_name);
    Py_CLEAR(s_throw);
    Py_CLEAR(s_close);
    Py_CLEAR(s_value);
    Py_CLEAR(s_name);
    Py_CLEAR(s_qualname);
    Py_CLEAR(s_class);
    // The types last: an object that dies meanwhile reads its type.
    Py_CLEAR(function_type);
    Py_CLEAR(coroutine_type);
    Py_CLEAR(coroutine_wrapper_type);
    Py_CLEAR(stream_type);
    Py_CLEAR(stream_step_type);
}

}  // namespace native
