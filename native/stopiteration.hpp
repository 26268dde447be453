// The StopIteration that carries an iteration's result.
//
// Each result gets an exception of its own, as a generator's `return` gives.
// A kept one, filled again for the next result, would cost less, but nothing
// tells the runtime when its holder lets go of it: it would keep the
// traceback and context it gathered on its way (and with them frames and
// their locals) alive until the next result.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace native {

// Raises StopIteration carrying `value` (stolen), as `return value` ends a
// generator: a tuple or an exception arrives as the value, None gives no
// arguments. Always returns null.
PyObject* raise_stop_iteration(PyObject* value) noexcept;

}  // namespace native
