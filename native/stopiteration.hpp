// The StopIteration that carries an iteration's result.
//
// From 3.12 on, `await` drives the iterator that __await__ returns (and an
// async generator's step) through tp_iternext, so every result travels in a
// StopIteration: a type call to make one and a dealloc to free it, more than
// the rest of a short await costs. The runtime keeps one that nobody else
// holds and fills it again, with the value and arguments a new one would
// have and none of the traceback, context or cause an old one had.
#pragma once

#include "native/internals.hpp"
#include "native/runtime.hpp"

namespace native {

// Raises StopIteration carrying `value` (stolen), as `return value` ends a
// generator: a tuple or an exception arrives as the value, None gives no
// arguments. Always returns null.
PyObject* raise_stop_iteration(PyObject* value) noexcept;

#if NATIVE_REUSED_STOP_ITERATION
// The same, with the runtime's StopIteration where that is sound: the caller
// holds the only reference to the iterator and drops it right after taking
// the value (the interpreter's await and for loop do), and that iterator's
// dealloc calls release_stop_value, so that the value lives no longer than
// it would in a StopIteration of its own.
PyObject* raise_stop_iteration(Runtime& rt, PyObject* value) noexcept;

// Lets go of the value in the runtime's StopIteration, or of the exception
// itself while somebody else holds it.
void release_stop_value(Runtime& rt) noexcept;
#else
// Before 3.12 the interpreter's await takes results through am_send, and an
// unnormalised StopIteration costs little: nothing is kept. Nor is it where
// the in-place refill is not known to be sound (native/internals.hpp).
inline PyObject* raise_stop_iteration(Runtime&, PyObject* value) noexcept { return raise_stop_iteration(value); }
inline void release_stop_value(Runtime&) noexcept {}
#endif

}  // namespace native
