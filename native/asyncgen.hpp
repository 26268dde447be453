// Native async generators: a body that co_yields values, driven by the same
// Engine as coroutines, behind the async generator protocol (__aiter__,
// __anext__, asend, athrow, aclose, and asyncio's first-iteration and
// finaliser hooks).
#pragma once

#include "native/coroutine.hpp"

namespace native {

// An async generator running `fn`'s body (which must co_yield) over `args`.
Ref make_async_generator(Function* fn, PyObject* const* args, size_t nargs);

PyTypeObject* make_async_generator_type(PyObject* module, const char* name);
PyTypeObject* make_async_generator_step_type(PyObject* module, const char* name);

}  // namespace native
