// The state machine of stream bodies: the loop of native/stream/engine.hpp, step by
// step, as Engine would run it written as a C++ coroutine.
#include "native/stream/engine.hpp"

#include "native/core/api.hpp"
#include "native/function/function.hpp"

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

// Why the iterator of `__anext__()`'s awaitable could not be had, as the
// interpreter's loop says it: the slot is looked up at every step (a class
// can lose it meanwhile), and a failure of the await is chained to the
// TypeError raised for it. Sets the error.
void anext_refused(PyObject* iter, PyObject* next) {
    if (!next) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                     Py_TYPE(iter)->tp_name);
        return;
    }
    PyError cause = PyError::fetch();
    PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                 Py_TYPE(next)->tp_name);
    PyError error = PyError::fetch();
    PyException_SetCause(error.value(), Py_NewRef(cause.value()));
    PyException_SetContext(error.value(), Py_NewRef(cause.value()));
    error.restore();
}

}  // namespace

StreamEngine::StreamEngine(Runtime& rt, Function* fn, const StreamDef& def, PyObject* source) noexcept
    : rt_(&rt), fn_(Ref::borrow(reinterpret_cast<PyObject*>(fn))), def_(&def), source_(Ref::borrow(source)) {}

int StreamEngine::traverse(visitproc visit, void* arg) {
    Py_VISIT(fn_.get());
    Py_VISIT(source_.get());
    Py_VISIT(iter_.get());
    Py_VISIT(pending_.get());
    Py_VISIT(item_.get());
    return 0;
}

void StreamEngine::clear() {
    state_ = State::finished;
    // Each released after its member is cleared: what they hold can run code.
    Ref gone = std::move(pending_);
    gone = std::move(item_);
    gone = std::move(iter_);
    gone = std::move(source_);
}

// ---- the body -----------------------------------------------------------------

// Inlined into both callers: once per item, the loop calls it.
NATIVE_ALWAYS_INLINE Step StreamEngine::yield_line(PyObject* item, PyObject** out) {
    Ref previous = std::exchange(item_, Ref::steal(item));
    previous.reset();  // the previous item goes after the slot is set: its release can run code
    Ref line = Ref::steal(def_->transform(*rt_, item_.get()));
    if (!line) {
        PyError e = PyError::fetch();
        return failed(e, out);
    }
    state_ = State::suspended;
    *out = line.release();
    return Step::body_yielded;
}

Step StreamEngine::run(At at, PyError* error, PyObject* item, PyObject** out) {
    state_ = State::running;
    if (item) return yield_line(item, out);
    if (at == At::start) {
        try {
            iter_ = async_iterator(source_.get());
        } catch (PyError& e) {
            return failed(e, out);
        } catch (...) {
            // Not an error of Python code: it skips the body's except clauses.
            PyError e = caught_error();
            return escaped(e, false, out);
        }
        async_gen_source_ = PyAsyncGen_CheckExact(iter_.get());
    } else if (error) {
        // At the await of an item, the source's end ends the loop.
        if (at == At::await && error->matches(PyExc_StopAsyncIteration)) return returned(out);
        PyError e = std::move(*error);
        return failed(e, out);
    }
    return next_item(out);
}

// The loop's step, written out flat: it runs once per item, so errors go
// by return value. The body's own level is taken first, before __anext__()
// runs, as a Python frame is counted as it is entered: a refused step ends
// the body without running it (nor its except clauses).
Step StreamEngine::next_item(PyObject** out) {
    if (!RecursionGuard::enter()) [[unlikely]]
        return refused(out);
    PyObject* iter = iter_.get();
    PyTypeObject* it = Py_TYPE(iter);
    unaryfunc slot = it->tp_as_async ? it->tp_as_async->am_anext : nullptr;
    if (!slot) {
        RecursionGuard::leave();
        return next_refused(nullptr, out);
    }
    Ref next = Ref::steal(slot(iter));
    if (!next) {
        // __anext__ itself may end the loop, as a plain method does.
        PyError e = PyError::fetch();
        RecursionGuard::leave();
        return item_failed(e, out);
    }
    Ref awaited;
    if (async_gen_source_) {
        // Its __anext__() gives its own step, an iterator that is its own
        // awaitable's iterator.
        awaited = std::move(next);
    } else {
        awaited = Ref::steal(await_iterator(*rt_, next.get()));
        if (!awaited) {
            RecursionGuard::leave();
            return next_refused(next.release(), out);
        }
        next.reset();
    }
    // What it awaits counts its own levels (a Python frame, a native body).
    PyObject* result = nullptr;
    PySendResult r = PyIter_Send(awaited.get(), Py_None, &result);
    RecursionGuard::leave();
    if (r == PYGEN_NEXT) {
        pending_ = std::move(awaited);
        state_ = State::suspended;
        *out = result;
        return Step::yielded;
    }
    if (r == PYGEN_ERROR) {
        // The error first: the iterator's release can run code.
        PyError e = PyError::fetch();
        awaited.reset();
        return item_failed(e, out);
    }
    awaited.reset();
    return yield_line(result, out);
}

// The step refused at its start (the error is set): the body ends there.
Step StreamEngine::refused(PyObject** out) {
    state_ = State::finished;
    *out = nullptr;
    return Step::failed;
}

// No iterator of the next item to await (the error is set; `next` is what
// __anext__ returned, if it did).
Step StreamEngine::next_refused(PyObject* next, PyObject** out) {
    Ref owned = Ref::steal(next);
    anext_refused(iter_.get(), next);
    owned.reset();
    PyError e = PyError::fetch();
    return failed(e, out);
}

// Getting the next item raised: the source's end ends the loop.
Step StreamEngine::item_failed(PyError& e, PyObject** out) {
    if (e.matches(PyExc_StopAsyncIteration)) return returned(out);
    return failed(e, out);
}

Step StreamEngine::returned(PyObject** out) {
    state_ = State::finished;
    *out = Py_NewRef(Py_None);
    return Step::returned;
}

// An error reached the body's except clauses.
Step StreamEngine::failed(PyError& e, PyObject** out) {
    // The body's traceback entry first, as a Python frame has it by the time
    // an except clause runs.
    e.restore();
    add_traceback(function());
    e = PyError::fetch();
    try {
        if (!def_->handle(function()->module, e)) return returned(out);
    } catch (...) {
        PyError raised = caught_error();
        return escaped(raised, false, out);
    }
    return escaped(e, true, out);
}

// An error leaves the body; `traced` when it has the body's entry already.
Step StreamEngine::escaped(PyError& e, bool traced, PyObject** out) {
    state_ = State::finished;
    *out = nullptr;
    // The body's entry first; a replacement made after the body is left gets none.
    if (!traced) {
        e.restore();
        add_traceback(function());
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
            add_traceback(function());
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
