// The coroutine face over the shared object: send/throw/close, __await__ and
// its iterator, and the "never awaited" warning.
#include "native/generator.hpp"

#include "native/api.hpp"
#include "native/function.hpp"

namespace native {

Engine* engine_of(PyObject* coroutine) { return &as_gen(coroutine)->engine; }

namespace {

// The one step behind send, throw and the am_send slot, for the coroutine and its await iterator
// alike. A null `thrown` means send `arg`; otherwise `arg` is ignored and the exception goes in.
// Both kinds of yield become PYGEN_NEXT.
PySendResult coroutine_advance(PyObject* self, PyObject* arg, const Thrown* thrown, PyObject** result) {
    Engine& engine = as_gen(self)->engine;
    switch (thrown ? engine.throw_in(*thrown, result) : engine.send(arg, result)) {
        case Step::yielded:
        case Step::body_yielded: return PYGEN_NEXT;
        case Step::returned: return PYGEN_RETURN;
        case Step::failed: break;
    }
    *result = nullptr;
    // A failed step hands out no value: the result is null and the error is left pending.
    return PYGEN_ERROR;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    if (as_gen(self)->engine.close() < 0) return nullptr;
    Py_RETURN_NONE;
}

// Can run while another exception is propagating, so `saved` keeps that one aside from the warning
// and from whatever close() runs.
void coroutine_finalize(PyObject* self) {
    GenObject* co = as_gen(self);
    co->finalized = true;
    SavedError saved;
    switch (co->engine.state()) {
        case Engine::State::created:
            // Negative when a warnings filter turns the warning into an exception; a finalizer has
            // no caller to raise to, so it is reported as unraisable.
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", co->fn->qualname) < 0)
                PyErr_WriteUnraisable(self);
            co->engine.close();
            break;
        case Engine::State::suspended:
            // Runs the body's cleanup by raising GeneratorExit at its await. A body that awaits on
            // regardless makes close() fail with "coroutine ignored GeneratorExit", which ends up
            // here.
            if (co->engine.close() < 0) PyErr_WriteUnraisable(self);
            break;
        default: break;
    }
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_gen(self)->fn->qualname, self);
}

constexpr IterationDocs coroutine_docs = {
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.",
    "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
    "raise\nStopIteration.",
    "close() -> raise GeneratorExit inside coroutine.",
};

// ---- the iterator that __await__ returns ------------------------------------

struct WrapperObject {
    // Strong reference, null once wrapper_clear has run.
    PyObject_HEAD PyObject* coroutine;
};

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* coroutine_await(PyObject* self) {
    // A delegate means the body is suspended inside an await, so someone is already driving it; a
    // second iterator would interleave steps.
    if (as_gen(self)->engine.delegate()) return awaited_already();
    Runtime& rt = as_gen(self)->engine.runtime();
    auto* w = recycled_new<WrapperObject, &Runtime::wrapper_free>(rt, rt.coroutine_wrapper_type);
    if (!w) return nullptr;
    w->coroutine = Py_NewRef(self);
    // Tracked only after the field is set, since a collection may call wrapper_traverse from then
    // on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

PySendResult wrapper_advance(PyObject* self, PyObject* arg, const Thrown* thrown, PyObject** result) {
    return coroutine_advance(wrapped(self), arg, thrown, result);
}
PyObject* wrapper_close(PyObject* self, PyObject* arg) { return coroutine_close(wrapped(self), arg); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types own a reference to their type, which the collector must see to free
    // a cycle through it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
Runtime& wrapper_runtime(PyObject* self) {
    PyObject* co = wrapped(self);
    // The coroutine is gone if the collector cleared the wrapper before its deallocation; the type
    // then leads to the runtime.
    return co ? as_gen(co)->engine.runtime() : runtime_of_type(Py_TYPE(self));
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}
}  // namespace

PyTypeObject* make_coroutine_type(PyObject* module, const char* name) {
    PyMethodDef* methods = iteration_methods<coroutine_advance, coroutine_close, &coroutine_docs, gen_sizeof>;
    // With am_send filled, PyIter_Send gets a return value directly, with no StopIteration made to
    // carry it.
    return make_gen_type(module, name, coroutine_finalize, coroutine_repr, methods,
                         {{Py_am_await, reinterpret_cast<void*>(coroutine_await)},
                          {Py_am_send, reinterpret_cast<void*>(am_send_slot<coroutine_advance>)}});
}

PyTypeObject* make_coroutine_wrapper_type(PyObject* module, const char* name) {
    return make_iterator_type(
        module, name, int(sizeof(WrapperObject)), iteration_methods<wrapper_advance, wrapper_close>,
        recycling_dealloc<wrapper_clear, &Runtime::wrapper_free, wrapper_runtime>, wrapper_traverse, wrapper_clear,
        next_slot<wrapper_advance>, am_send_slot<wrapper_advance>, false);
}

}  // namespace native
