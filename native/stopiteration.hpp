// Ending an iteration with a value, as tp_iternext reports it.
#pragma once

#include "native/runtime.hpp"

namespace native {

// Raises StopIteration carrying `value` (stolen); always returns null.
// From 3.12 on, `await` on a native object calls tp_iternext, so each result
// travels this way: a StopIteration that nobody else holds any more is reused
// (the module keeps one spare) instead of a new one being made by a call of
// the class.
PyObject* stop_with_value(Runtime& rt, PyObject* value) noexcept;

}  // namespace native
