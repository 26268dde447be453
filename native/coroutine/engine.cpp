// The engine that drives a coroutine body, the Frame it reads, and the
// awaiting that both engines share.
#include "native/coroutine/engine.hpp"

#include "native/core/api.hpp"
#include "native/function/function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstddef>

namespace native {

// ---- awaiting, for both engines ---------------------------------------------

PySendResult send_counted(Runtime& rt, PyObject* iter, PyObject* value, PyObject** result) {
    // A native coroutine counts its own steps (Engine::resume), once started,
    // as a Python frame counts itself once entered.
    if (Py_TYPE(iter) == rt.coroutine_type) return PyIter_Send(iter, value, result);
    if (!RecursionGuard::enter()) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult r = PyIter_Send(iter, value, result);
    RecursionGuard::leave();
    return r;
}

PyObject* call_counted(PyObject* callable, PyObject* arg) {
    if (!RecursionGuard::enter()) return nullptr;
    PyObject* r = arg ? PyObject_CallOneArg(callable, arg) : PyObject_CallNoArgs(callable);
    RecursionGuard::leave();
    return r;
}

namespace {
// A generator made a coroutine by types.coroutine, which `await` takes as it is.
bool iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    // Asked of every generator an __await__ returns: no attribute lookups.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(o))));
    return reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE;
#else
    Ref code = Ref::steal(PyObject_GetAttrString(o, "gi_code"));
    Ref flags = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_flags")) : Ref();
    long bits = flags ? PyLong_AsLong(flags.get()) : -1;
    if (bits == -1) PyErr_Clear();
    return bits != -1 && (bits & CO_ITERABLE_COROUTINE);
#endif
}

// The value a StopIteration carries: its own stored value (the first
// argument), not whatever a subclass makes of the `value` attribute, as the
// interpreter reads it. Null with the error set.
PyObject* stored_value(PyObject* stop) {
    Ref descr = Ref::steal(PyObject_GetAttrString(PyExc_StopIteration, "value"));  // the member itself
    descrgetfunc get = descr ? Py_TYPE(descr.get())->tp_descr_get : nullptr;
    if (!get) return descr ? PyObject_GetAttrString(stop, "value") : nullptr;
    return get(descr.get(), stop, PyExc_StopIteration);
}
}  // namespace

PyObject* awaited_already() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
}

PyObject* await_iterator_general(Runtime& rt, PyObject* awaitable) {
    PyTypeObject* t = Py_TYPE(awaitable);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (PyCoro_CheckExact(awaitable)) {
        Ref inner = Ref::steal(PyObject_GetAttrString(awaitable, "cr_await"));
        if (!inner) return nullptr;
        if (inner.get() != Py_None) return awaited_already();
        return Py_NewRef(awaitable);
    }
    if (t == rt.coroutine_type) {
        // One of ours: driven through its send slot, no iterator needed.
        if (engine_of(awaitable)->delegate()) return awaited_already();
        return Py_NewRef(awaitable);
    }
    if (!getter) {
        if (iterable_coroutine(awaitable)) return Py_NewRef(awaitable);
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* iter = getter(awaitable);
    if (iter && (PyCoro_CheckExact(iter) || iterable_coroutine(iter))) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_CLEAR(iter);
    } else if (iter && !PyIter_Check(iter)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iter)->tp_name);
        Py_CLEAR(iter);
    }
    return iter;
}

int close_awaited(Runtime& rt, PyObject* awaited) {
    Ref meth = Ref::steal(PyObject_GetAttr(awaited, rt.s_close));
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(awaited);
        PyErr_Clear();
        return 0;
    }
    Ref r = Ref::steal(call_counted(meth.get(), nullptr));
    return r ? 0 : -1;
}

void delegate_exit(Runtime& rt, Ref& delegate, Engine::State& state, PyObject* exit, std::optional<PyError>& error) {
    state = Engine::State::running;
    if (close_awaited(rt, delegate.get()) == 0) {
        if (exit)
            set_raised(exit);
        else
            PyErr_SetNone(PyExc_GeneratorExit);
    }
    error.emplace(PyError::fetch());
    delegate.reset();
}

Delegated delegate_throw(Runtime& rt, Ref& delegate, Engine::State& state, const Thrown& thrown, PyObject** result,
                         std::optional<PyError>& error) {
    *result = nullptr;
    if (PyErr_GivenExceptionMatches(thrown.exc, PyExc_GeneratorExit)) {
        delegate_exit(rt, delegate, state, thrown.exc, error);
        return Delegated::raised;
    }
    Ref meth = Ref::steal(PyObject_GetAttr(delegate.get(), rt.s_throw));
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Delegated::refused;
        PyErr_Clear();
        state = Engine::State::running;
        set_raised(thrown.exc);
    } else {
        state = Engine::State::running;
        // A generator or coroutine is thrown into as the interpreter throws
        // into one: with the instance, the same exception its own throw()
        // would make of the arguments. Anything else gets them as given.
        PyObject* d = delegate.get();
        if (!thrown.args || PyGen_CheckExact(d) || PyCoro_CheckExact(d)) {
            *result = call_counted(meth.get(), thrown.exc);
        } else if (RecursionGuard::enter()) {
            *result = PyObject_Vectorcall(meth.get(), thrown.args, size_t(thrown.nargs), nullptr);
            RecursionGuard::leave();
        }
        if (*result) {
            state = Engine::State::suspended;
            return Delegated::yielded;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyError stop = PyError::fetch();
            *result = stored_value(stop.value());
        }
    }
    if (!*result) error.emplace(PyError::fetch());
    meth.reset();
    delegate.reset();
    return *result ? Delegated::returned : Delegated::raised;
}

bool raise_from_body(GenKind kind, PyError& error) {
    const KindText& text = text_of(kind);
    const char* message = error.matches(PyExc_StopIteration) ? text.raised_stop
                          : kind == GenKind::async_generator && error.matches(PyExc_StopAsyncIteration)
                              ? text.raised_stop_async
                              : nullptr;
    if (!message) {
        error.restore();
        return false;
    }
    PyObject* original = error.value();
    PyErr_SetString(PyExc_RuntimeError, message);
    PyError replacement = PyError::fetch();
    PyException_SetCause(replacement.value(), Py_NewRef(original));
    PyException_SetContext(replacement.value(), Py_NewRef(original));
    replacement.restore();
    return true;
}

int close_outcome(GenKind kind, Step step, PyObject* value) {
    Ref result = Ref::steal(value);
    switch (step) {
        case Step::yielded:
        case Step::body_yielded:
            result.reset();
            PyErr_SetString(PyExc_RuntimeError, text_of(kind).ignored_exit);
            return -1;
        case Step::returned: return 0;
        case Step::failed: break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// ---- the body's frame ------------------------------------------------------

namespace {
// In front of each C++ frame: its size, padded so the frame stays aligned.
constexpr std::size_t frame_header = alignof(std::max_align_t);
}  // namespace

void* Async::promise_type::operator new(std::size_t size) {
    void* p = PyMem_Malloc(size + frame_header);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    return static_cast<char*>(p) + frame_header;
}

void Async::promise_type::operator delete(void* p) noexcept {
    if (p) PyMem_Free(static_cast<char*>(p) - frame_header);
}

std::size_t Async::promise_type::frame_size(void* frame) noexcept {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(frame) - frame_header) + frame_header;
}

void Async::promise_type::unhandled_exception() { error.emplace(caught_error()); }

bool Async::Awaiter::await_ready() { return engine->start_await(awaitable); }
Ref Async::Awaiter::await_resume() { return engine->take_delivered(); }
bool Async::OwningAwaiter::await_ready() {
    bool ready = engine->start_await(awaitable.get());
    awaitable.reset();
    return ready;
}
Ref Async::OwningAwaiter::await_resume() { return engine->take_delivered(); }

PyObject* Frame::module() const noexcept { return fn_->module; }

PyObject* Frame::keep(Ref r) {
    if (!held_) held_ = std::make_unique<std::vector<Ref>>();
    PyObject* p = r.get();
    held_->push_back(std::move(r));
    return p;
}

void Frame::trace(PyError& e) const noexcept {
    e.restore();
    add_traceback(fn_);
    e = PyError::fetch();
}

int Frame::traverse(visitproc visit, void* arg, size_t nargs) {
    for (size_t i = 0; i < nargs; ++i) Py_VISIT(args_[i]);
    Py_VISIT(kwargs_.get());
    if (held_)
        for (const Ref& r : *held_) Py_VISIT(r.get());
    return 0;
}

// ---- the engine -------------------------------------------------------------

const KindText& text_of(GenKind kind) noexcept {
    static constexpr KindText coroutine = {
        "coroutine already executing",
        "cannot reuse already awaited coroutine",
        "can't send non-None value to a just-started coroutine",
        "coroutine ignored GeneratorExit",
        "coroutine raised StopIteration",
        nullptr,
    };
    static constexpr KindText async_generator = {
        "async generator already executing",
        nullptr,  // a finished one has no more values, and raises what is thrown in
        "can't send non-None value to a just-started async generator",
        "async generator ignored GeneratorExit",
        "async generator raised StopIteration",
        "async generator raised StopAsyncIteration",
    };
    return kind == GenKind::coroutine ? coroutine : async_generator;
}

void Engine::start(Async body) noexcept {
    frame_ = body.release();
    frame_.promise().engine = this;
    state_ = State::created;
}

void Engine::destroy_frame() {
    at_once_ = nullptr;
    if (!frame_) return;
    // Destroying the frame drops what its locals hold, which can run Python
    // code; the caller's pending error must survive that.
    SavedError saved;
    std::exchange(frame_, {}).destroy();
}

int Engine::traverse(visitproc visit, void* arg) {
    Py_VISIT(delegate_.get());
    Py_VISIT(yielded_.get());
    Py_VISIT(delivered_.get());
    if (delivered_error_) Py_VISIT(delivered_error_->value());
    return 0;
}

void Engine::clear() {
    // Finished first: code run by what the frame drops finds nothing to resume.
    state_ = State::finished;
    destroy_frame();
    delegate_.reset();
    yielded_.reset();
    delivered_.reset();
    delivered_error_.reset();
}

bool Engine::start_await(PyObject* awaitable) {
    Ref iter = Ref::steal(await_iterator(*rt_, awaitable));
    if (!iter) {
        delivered_error_.emplace(PyError::fetch());
        return true;
    }
    PyObject* result = nullptr;
    // Inside resume(), whose count is this body's level. The first step of an
    // exact coroutine or generator enters its Python frame, which counts the
    // next level, as the interpreter does: no level of its own here.
    PyObject* it = iter.get();
    bool counted = PyCoro_CheckExact(it) || PyGen_CheckExact(it);
    switch (counted ? PyIter_Send(it, Py_None, &result) : send_counted(*rt_, it, Py_None, &result)) {
        case PYGEN_RETURN: delivered_ = Ref::steal(result); return true;
        case PYGEN_ERROR: delivered_error_.emplace(PyError::fetch()); return true;
        case PYGEN_NEXT: break;
    }
    delegate_ = std::move(iter);
    yielded_ = Ref::steal(result);
    return false;
}

Ref Engine::take_delivered() {
    if (delivered_error_) {
        PyError e = std::move(*delivered_error_);
        delivered_error_.reset();
        throw e;
    }
    Ref v = std::move(delivered_);
    return v ? v : none();
}

Step Engine::run_at_once(PyObject** out) {
    PlainBody body = std::exchange(at_once_, nullptr);
    state_ = State::running;
    try {
        Call call{fr_->fn(), fr_->args(), fr_->kwargs()};
        Ref result = body(call);
        state_ = State::finished;
        *out = result ? result.release() : Py_NewRef(Py_None);
        return Step::returned;
    } catch (...) {
        PyError error = caught_error();
        state_ = State::finished;
        return body_failed(std::move(error), out);
    }
}

namespace {
// Whether the error's newest traceback entry is already the body's own (a
// body that traced an error it caught and raised it again).
bool traced_by(PyObject* exc, Function* fn) {
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    if (!tb) return false;
    Ref frame = Ref::steal(PyObject_GetAttrString(tb.get(), "tb_frame"));
    if (!frame) {
        PyErr_Clear();
        return false;
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.get()))));
    return code.get() == fn->code;
}
}  // namespace

// The error gets the body's entry first; a replacement for it, made after
// the body is left, gets none (as the interpreter's).
Step Engine::body_failed(PyError error, PyObject** out) {
    *out = nullptr;
    if (!traced_by(error.value(), fr_->fn())) fr_->trace(error);
    raise_from_body(GenKind::coroutine, error);
    return Step::failed;
}

Step Engine::resume(PyObject** out) {
    if (at_once_) return run_at_once(out);
    state_ = State::running;
    // Each step of a body is one level of recursion: bodies that await each
    // other recurse through here, as Python frames do through theirs. As
    // there, a refused step ends the body without running it.
    if (!RecursionGuard::enter()) {
        PyError refused = PyError::fetch();
        state_ = State::finished;
        destroy_frame();
        refused.restore();
        return Step::failed;
    }
    frame_.resume();
    RecursionGuard::leave();
    if (!frame_.done()) {
        state_ = State::suspended;
        *out = yielded_.release();
        return Step::yielded;
    }
    state_ = State::finished;
    Async::promise_type& p = frame_.promise();
    Ref result = std::move(p.result);
    std::optional<PyError> error = std::move(p.error);
    destroy_frame();
    if (!error) {
        *out = result ? result.release() : Py_NewRef(Py_None);
        return Step::returned;
    }
    return body_failed(std::move(*error), out);
}

Step Engine::send_step(PyObject* value, PyObject** out) {
    *out = nullptr;
    switch (gate(GenKind::coroutine, state_, Op::send, value)) {
        case Gate::go: break;
        default: return Step::failed;
    }
    if (!delegate_) {
        if (state_ != State::created) delivered_ = Ref::borrow(value);
        return resume(out);
    }
    PyObject* result = nullptr;
    switch (delegate_send(*rt_, delegate_, state_, value, &result, delivered_error_)) {
        case Delegated::yielded: *out = result; return Step::yielded;
        case Delegated::returned: delivered_ = Ref::steal(result); break;
        default: break;
    }
    return resume(out);
}

Step Engine::throw_in(const Thrown& thrown, PyObject** out) {
    *out = nullptr;
    switch (gate(GenKind::coroutine, state_, Op::throw_, thrown.exc)) {
        case Gate::go: break;
        case Gate::finished:
            // Thrown in before the start: the body never runs. Before 3.12 the
            // interpreter still enters the body, whose StopIteration rule then
            // applies; from 3.12 the exception comes out as it is.
            destroy_frame();
#if PY_VERSION_HEX < 0x030C0000
            return body_failed(PyError::fetch(), out);
#else
            add_traceback(fr_->fn());
            return Step::failed;
#endif
        default: return Step::failed;
    }
    if (!delegate_) {
        set_raised(thrown.exc);
        delivered_error_.emplace(PyError::fetch());
        return resume(out);
    }
    PyObject* result = nullptr;
    switch (delegate_throw(*rt_, delegate_, state_, thrown, &result, delivered_error_)) {
        case Delegated::yielded: *out = result; return Step::yielded;
        case Delegated::returned: delivered_ = Ref::steal(result); break;
        case Delegated::raised: break;
        case Delegated::refused: return Step::failed;
    }
    return resume(out);
}

int Engine::close() {
    switch (gate(GenKind::coroutine, state_, Op::close, nullptr)) {
        case Gate::go: break;
        case Gate::failed: return -1;
        case Gate::finished: destroy_frame(); return 0;
        case Gate::done: return 0;
    }
    if (delegate_) {
        delegate_exit(*rt_, delegate_, state_, nullptr, delivered_error_);
    } else {
        PyErr_SetNone(PyExc_GeneratorExit);
        delivered_error_.emplace(PyError::fetch());
    }
    PyObject* r = nullptr;
    Step step = resume(&r);
    return close_outcome(GenKind::coroutine, step, r);
}

}  // namespace native
