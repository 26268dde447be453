#include "native/core/runtime.hpp"

namespace native {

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
