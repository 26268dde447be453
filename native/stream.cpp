// The state machine of stream bodies: the loop of native/stream.hpp, step by
// step, as Engine would run it written as a C++ coroutine.
#include "native/stream.hpp"

#include "native/api.hpp"
#include "native/function.hpp"

#include <structmember.h>

#include <cstddef>

namespace native {

namespace {

// `async for`'s asynchronous iterator of `source`, and the awaitable of its
// next item, with the messages of the interpreter's own loop.
Ref async_iterator(PyObject* source) {
    PyTypeObject* t = Py_TYPE(source);
    unaryfunc slot = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!slot)
        raise_format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", t->tp_name);
    Ref iter = own(slot(source));
    PyTypeObject* it = Py_TYPE(iter.get());
    if (!it->tp_as_async || !it->tp_as_async->am_anext)
        raise_format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                     it->tp_name);
    return iter;
}

// The iterator of `__anext__()`'s awaitable: the slot is looked up at every
// step (a class can lose it meanwhile), and a failure to find the iterator
// is raised from the await error, as the interpreter chains them.
Ref async_next(Runtime& rt, PyObject* iter) {
    PyTypeObject* it = Py_TYPE(iter);
    unaryfunc slot = it->tp_as_async ? it->tp_as_async->am_anext : nullptr;
    if (!slot)
        raise_format(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                     it->tp_name);
    Ref next = own(slot(iter));
    Ref awaited = Ref::steal(await_iterator(rt, next.get()));
    if (awaited) return awaited;
    PyError cause = PyError::fetch();
    PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                 Py_TYPE(next.get())->tp_name);
    PyError error = PyError::fetch();
    PyException_SetCause(error.value(), Py_NewRef(cause.value()));
    PyException_SetContext(error.value(), Py_NewRef(cause.value()));
    throw error;
}

}  // namespace

StreamEngine::StreamEngine(Runtime& rt, Function* fn, const StreamDef& def, PyObject* source) noexcept
    : rt_(&rt), fn_(fn), def_(&def), source_(Ref::borrow(source)) {}

int StreamEngine::traverse(visitproc visit, void* arg) {
    Py_VISIT(source_.get());
    Py_VISIT(iter_.get());
    Py_VISIT(pending_.get());
    Py_VISIT(item_.get());
    return 0;
}

void StreamEngine::clear() noexcept {
    state_ = State::finished;
    // Each released after its member is cleared: what they hold can run code.
    Ref gone = std::move(pending_);
    gone = std::move(item_);
    gone = std::move(iter_);
    gone = std::move(source_);
}

// ---- the body -----------------------------------------------------------------

Step StreamEngine::run(At at, PyError* error, PyObject* item, PyObject** out) noexcept {
    state_ = State::running;
    try {
        if (item) return yield_line(Ref::steal(item), out);
        if (at == At::start) {
            iter_ = async_iterator(source_.get());
        } else if (error) {
            // At the await of an item, the source's end ends the loop.
            if (at == At::await && error->matches(PyExc_StopAsyncIteration)) return returned(out);
            PyError e = std::move(*error);
            throw e;
        }
        return next_item(out);
    } catch (PyError& e) {
        return failed(e, out);
    } catch (...) {
        // Not an error of Python code: it skips the body's except clauses.
        PyError e = caught_error();
        return escaped(e, false, out);
    }
}

Step StreamEngine::next_item(PyObject** out) {
    Ref iter;
    try {
        iter = async_next(*rt_, iter_.get());
    } catch (PyError& e) {
        // __anext__ itself may end the loop, as a plain method does.
        if (e.matches(PyExc_StopAsyncIteration)) return returned(out);
        throw;
    }
    PyObject* result = nullptr;
    PySendResult r = send_counted(*rt_, iter.get(), Py_None, &result);
    if (r == PYGEN_NEXT) {
        pending_ = std::move(iter);
        state_ = State::suspended;
        *out = result;
        return Step::yielded;
    }
    if (r == PYGEN_ERROR) {
        PyError e = PyError::fetch();
        iter.reset();
        if (e.matches(PyExc_StopAsyncIteration)) return returned(out);
        throw e;
    }
    iter.reset();
    return yield_line(Ref::steal(result), out);
}

Step StreamEngine::yield_line(Ref item, PyObject** out) {
    item_.swap(item);  // the previous item goes when `item` does, after the slot is set
    item.reset();
    Ref line = def_->transform(fn_->module, item_.get());
    state_ = State::suspended;
    *out = line.release();
    return Step::body_yielded;
}

Step StreamEngine::returned(PyObject** out) noexcept {
    state_ = State::finished;
    *out = Py_NewRef(Py_None);
    return Step::returned;
}

// An error reached the body's except clauses.
Step StreamEngine::failed(PyError& e, PyObject** out) noexcept {
    // The body's traceback entry first, as a Python frame has it by the time
    // an except clause runs.
    e.restore();
    add_traceback(fn_);
    e = PyError::fetch();
    try {
        if (!def_->handle(fn_->module, e)) return returned(out);
    } catch (...) {
        PyError raised = caught_error();
        return escaped(raised, false, out);
    }
    return escaped(e, true, out);
}

// An error leaves the body; `traced` when it has the body's entry already.
Step StreamEngine::escaped(PyError& e, bool traced, PyObject** out) noexcept {
    state_ = State::finished;
    *out = nullptr;
    // The body's entry first; a replacement made after the body is left gets none.
    if (!traced) {
        e.restore();
        add_traceback(fn_);
        e = PyError::fetch();
    }
    raise_from_body(GenKind::async_generator, e);
    return Step::failed;
}

// ---- the protocol ---------------------------------------------------------------

Step StreamEngine::send(PyObject* value, PyObject** out) {
    *out = nullptr;
    switch (gate(GenKind::async_generator, state_, Op::send, value)) {
        case Gate::go: break;
        default: return Step::failed;
    }
    if (state_ == State::created) return run(At::start, nullptr, nullptr, out);
    if (!pending_) return run(At::yield, nullptr, nullptr, out);
    PyObject* result = nullptr;
    std::optional<PyError> error;
    switch (delegate_send(*rt_, pending_, state_, value, &result, error)) {
        case Delegated::yielded: *out = result; return Step::yielded;
        case Delegated::returned: return run(At::await, nullptr, result, out);
        default: return run(At::await, &*error, nullptr, out);
    }
}

Step StreamEngine::throw_in(const Thrown& thrown, PyObject** out) {
    *out = nullptr;
    switch (gate(GenKind::async_generator, state_, Op::throw_, thrown.exc)) {
        case Gate::go: break;
        case Gate::finished: {
            // Thrown in before the start: the body never runs. Before 3.12 the
            // interpreter still enters the body, whose StopIteration rule then
            // applies; from 3.12 the exception comes out as it is.
#if PY_VERSION_HEX < 0x030C0000
            PyError e = PyError::fetch();
            return escaped(e, false, out);
#else
            add_traceback(fn_);
            return Step::failed;
#endif
        }
        default: return Step::failed;
    }
    if (!pending_) {
        set_raised(thrown.exc);
        PyError e = PyError::fetch();
        return run(At::yield, &e, nullptr, out);
    }
    PyObject* result = nullptr;
    std::optional<PyError> error;
    switch (delegate_throw(*rt_, pending_, state_, thrown, &result, error)) {
        case Delegated::yielded: *out = result; return Step::yielded;
        case Delegated::returned: return run(At::await, nullptr, result, out);
        case Delegated::raised: return run(At::await, &*error, nullptr, out);
        case Delegated::refused: break;
    }
    return Step::failed;
}

int StreamEngine::close() {
    switch (gate(GenKind::async_generator, state_, Op::close, nullptr)) {
        case Gate::go: break;
        case Gate::failed: return -1;
        default: return 0;
    }
    At at = pending_ ? At::await : At::yield;
    std::optional<PyError> error;
    if (pending_) {
        delegate_exit(*rt_, pending_, state_, nullptr, error);
    } else {
        PyErr_SetNone(PyExc_GeneratorExit);
        error.emplace(PyError::fetch());
    }
    PyObject* r = nullptr;
    Step step = run(at, &*error, nullptr, &r);
    return close_outcome(GenKind::async_generator, step, r);
}

}  // namespace native

// ---- the object -------------------------------------------------------------------

namespace native {

namespace {

Function* function_of(PyObject* o) noexcept { return as_stream(o)->engine.function(); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(function_of(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(function_of(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_stream(self)->running_async); }
PyObject* get_await(PyObject* self, void*) {
    PyObject* d = as_stream(self)->engine.delegate();
    return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
    PyObject* code = code_of(function_of(self));
    return code ? Py_NewRef(code) : nullptr;
}

}  // namespace

PyGetSetDef stream_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},      {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"ag_running", get_running, nullptr, nullptr, nullptr}, {"ag_await", get_await, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, nullptr, nullptr},      {"ag_code", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef stream_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StreamObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

Ref make_stream(Function* fn, const StreamDef& def, PyObject* source) {
    Runtime& rt = runtime_of(fn->module);
    StreamObject* s = PyObject_GC_New(StreamObject, rt.stream_type);
    if (!s) raise_pending();
    s->weakrefs = nullptr;
    s->hooks_inited = false;
    s->closed = false;
    s->running_async = false;
    s->finalizer = nullptr;
    s->fn = Py_NewRef(reinterpret_cast<PyObject*>(fn));
    new (&s->engine) StreamEngine(rt, fn, def, source);
    PyObject_GC_Track(s);
    return Ref::steal(reinterpret_cast<PyObject*>(s));
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    StreamObject* s = as_stream(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->fn);
    Py_VISIT(s->finalizer);
    return s->engine.traverse(visit, arg);
}

int stream_clear(PyObject* self) {
    StreamObject* s = as_stream(self);
    s->engine.clear();
    Py_CLEAR(s->finalizer);
    return 0;
}

void stream_dealloc(PyObject* self) {
    StreamObject* s = as_stream(self);
    // A finished body needs no finaliser: nothing is left to close.
    if (s->engine.state() != Engine::State::finished && PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (s->weakrefs) PyObject_ClearWeakRefs(self);
    s->engine.clear();
    s->engine.~StreamEngine();
    Py_CLEAR(s->finalizer);
    Py_CLEAR(s->fn);
    type->tp_free(self);
    Py_DECREF(type);  // the reference every instance of a heap type holds, in its header
}

PyObject* stream_sizeof(PyObject* self, PyObject*) { return PyLong_FromSsize_t(Py_TYPE(self)->tp_basicsize); }

}  // namespace native
