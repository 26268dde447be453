#include "native/coroutine.hpp"

#include "native/api.hpp"
#include "native/function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstddef>

namespace native {

// ---- the body side ----------------------------------------------------------

namespace {
constexpr std::size_t frame_header = alignof(std::max_align_t);
}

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

void Async::promise_type::unhandled_exception() noexcept {
    try {
        throw;
    } catch (PyError& e) {
        error.emplace(std::move(e));
    } catch (...) {
        set_error_from_current_exception();
        error.emplace(PyError::fetch());
    }
}

Async::Yielder Async::promise_type::yield_value(Ref value) noexcept {
    engine->set_body_yield(std::move(value));
    return Yielder{engine};
}

bool Async::Awaiter::await_ready() noexcept { return engine->start_await(awaitable); }
Ref Async::Awaiter::await_resume() { return engine->take_delivered(); }
bool Async::OwningAwaiter::await_ready() noexcept {
    bool ready = engine->start_await(awaitable.get());
    awaitable.reset();
    return ready;
}
Ref Async::OwningAwaiter::await_resume() { return engine->take_delivered(); }
Ref Async::Yielder::await_resume() { return engine->take_delivered(); }

PyObject* Frame::module() const noexcept { return fn_->module; }

PyObject* Frame::keep(Ref r) {
    PyObject* p = r.get();
    kept_.push_back(std::move(r));
    return p;
}

int Frame::traverse(visitproc visit, void* arg, size_t nargs) {
    for (size_t i = 0; i < nargs; ++i) Py_VISIT(args_[i]);
    Py_VISIT(kwargs_.get());
    for (const Ref& r : kept_) Py_VISIT(r.get());
    return 0;
}

void Frame::clear(size_t nargs) noexcept {
    for (size_t i = 0; i < nargs; ++i) Py_CLEAR(args_[i]);
    kwargs_.reset();
    std::vector<Ref> kept;
    kept.swap(kept_);
}

// ---- the engine -------------------------------------------------------------

Engine* engine_of(PyObject* coroutine);  // of a native coroutine object

void Engine::start(Async body) noexcept {
    frame_ = body.release();
    frame_.promise().engine = this;
    state_ = State::created;
}

Engine::~Engine() { destroy_frame(); }

void Engine::destroy_frame() noexcept {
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

void Engine::clear() noexcept {
    destroy_frame();
    state_ = State::finished;
    delegate_.reset();
    yielded_.reset();
    delivered_.reset();
    delivered_error_.reset();
}

bool Engine::start_await(PyObject* awaitable) noexcept {
    // The iterator behind `await awaitable`, found as the interpreter does.
    Ref iter;
    if (PyCoro_CheckExact(awaitable)) {
        PyObject* inner = PyObject_GetAttrString(awaitable, "cr_await");
        if (inner && inner != Py_None) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        bool refused = !inner || inner != Py_None;
        Py_XDECREF(inner);
        if (refused) {
            delivered_error_.emplace(PyError::fetch());
            return true;
        }
        iter = Ref::borrow(awaitable);
    } else if (Py_TYPE(awaitable) == rt_->coroutine_type) {
        // One of ours: driven through its send slot, no iterator needed.
        if (engine_of(awaitable)->delegate()) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            delivered_error_.emplace(PyError::fetch());
            return true;
        }
        iter = Ref::borrow(awaitable);
    } else {
        PyTypeObject* t = Py_TYPE(awaitable);
        unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
        if (!getter) {
            PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        } else {
            iter = Ref::steal(getter(awaitable));
            if (iter && PyCoro_CheckExact(iter.get())) {
                PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
                iter.reset();
            } else if (iter && !PyIter_Check(iter.get())) {
                PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                             Py_TYPE(iter.get())->tp_name);
                iter.reset();
            }
        }
        if (!iter) {
            delivered_error_.emplace(PyError::fetch());
            return true;
        }
    }
    PyObject* result = nullptr;
    switch (PyIter_Send(iter.get(), Py_None, &result)) {
    case PYGEN_RETURN:
        delivered_ = Ref::steal(result);
        return true;
    case PYGEN_ERROR:
        delivered_error_.emplace(PyError::fetch());
        return true;
    case PYGEN_NEXT:
        break;
    }
    delegate_ = std::move(iter);
    yielded_ = Ref::steal(result);
    body_yield_ = false;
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

void Engine::set_body_yield(Ref value) noexcept {
    yielded_ = std::move(value);
    body_yield_ = true;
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
        set_error_from_current_exception();
        state_ = State::finished;
        return body_failed(PyError::fetch(), out);
    }
}

Step Engine::body_failed(PyError error, PyObject** out) {
    *out = nullptr;
    // A StopIteration leaving a body would read as its end (PEP 479).
    bool generator = kind_[0] == 'a';
    bool stop = error.matches(PyExc_StopIteration) || (generator && error.matches(PyExc_StopAsyncIteration));
    if (!stop) {
        error.restore();
        add_traceback(fr_->fn());
        return Step::failed;
    }
    PyObject* original = error.value();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", kind_,
                 PyErr_GivenExceptionMatches(original, PyExc_StopIteration) ? "StopIteration" : "StopAsyncIteration");
    PyError replacement = PyError::fetch();
    PyException_SetCause(replacement.value(), Py_NewRef(original));
    PyException_SetContext(replacement.value(), Py_NewRef(original));
    replacement.restore();
    add_traceback(fr_->fn());
    return Step::failed;
}

Step Engine::resume(PyObject** out) {
    if (at_once_) return run_at_once(out);
    state_ = State::running;
    frame_.resume();
    if (!frame_.done()) {
        state_ = State::suspended;
        *out = yielded_.release();
        return body_yield_ ? Step::body_yielded : Step::yielded;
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

Step Engine::send(PyObject* value, PyObject** out) {
    *out = nullptr;
    switch (state_) {
    case State::running:
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_);
        return Step::failed;
    case State::finished:
        PyErr_Format(PyExc_RuntimeError, "cannot reuse already awaited %s", kind_);
        return Step::failed;
    case State::created:
        if (value != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_);
            return Step::failed;
        }
        return resume(out);
    case State::suspended:
        break;
    }
    if (!delegate_) {
        delivered_ = Ref::borrow(value);
        return resume(out);
    }
    state_ = State::running;
    PyObject* result = nullptr;
    PySendResult r = PyIter_Send(delegate_.get(), value, &result);
    state_ = State::suspended;
    if (r == PYGEN_NEXT) {
        *out = result;
        return Step::yielded;
    }
    if (r == PYGEN_RETURN)
        delivered_ = Ref::steal(result);
    else
        delivered_error_.emplace(PyError::fetch());
    delegate_.reset();
    return resume(out);
}

Step Engine::throw_in(PyObject* exc, PyObject** out) {
    *out = nullptr;
    switch (state_) {
    case State::running:
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_);
        return Step::failed;
    case State::created:
        // Thrown in before the start: the body never runs.
        destroy_frame();
        state_ = State::finished;
        [[fallthrough]];
    case State::finished:
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return Step::failed;
    case State::suspended:
        break;
    }
    if (delegate_ && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // The awaited object is closed first; its own failure, if any, is
        // what the body then sees.
        state_ = State::running;
        int err = close_delegate();
        state_ = State::suspended;
        delegate_.reset();
        if (err == 0) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        delivered_error_.emplace(PyError::fetch());
        return resume(out);
    }
    if (delegate_) {
        PyObject* meth = PyObject_GetAttr(delegate_.get(), rt_->s_throw);
        if (!meth && !PyErr_ExceptionMatches(PyExc_AttributeError)) return Step::failed;
        if (meth) {
            state_ = State::running;
            PyObject* result = PyObject_CallOneArg(meth, exc);
            state_ = State::suspended;
            Py_DECREF(meth);
            if (result) {
                *out = result;
                return Step::yielded;
            }
            delegate_.reset();
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyError stop = PyError::fetch();
                PyObject* v = PyObject_GetAttr(stop.value(), rt_->s_value);
                if (v)
                    delivered_ = Ref::steal(v);
                else
                    delivered_error_.emplace(PyError::fetch());
            } else {
                delivered_error_.emplace(PyError::fetch());
            }
            return resume(out);
        }
        // No throw() on the awaited object: the body gets the exception.
        PyErr_Clear();
        delegate_.reset();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    delivered_error_.emplace(PyError::fetch());
    return resume(out);
}

int Engine::close_delegate() noexcept {
    PyObject* d = delegate_.get();
    PyObject* meth = PyObject_GetAttr(d, rt_->s_close);
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(d);
        PyErr_Clear();
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

int Engine::close() {
    switch (state_) {
    case State::created:
        destroy_frame();
        state_ = State::finished;
        return 0;
    case State::finished:
        return 0;
    case State::running:
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_);
        return -1;
    case State::suspended:
        break;
    }
    int err = 0;
    if (delegate_) {
        state_ = State::running;
        err = close_delegate();
        state_ = State::suspended;
        delegate_.reset();
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    delivered_error_.emplace(PyError::fetch());
    PyObject* r = nullptr;
    switch (resume(&r)) {
    case Step::yielded:
    case Step::body_yielded:
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_);
        return -1;
    case Step::returned:
        Py_DECREF(r);
        return 0;
    case Step::failed:
        break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// ---- throw() arguments, as generators take them ----------------------------

// Turns throw(type[, value[, traceback]]) into one exception instance.
Ref exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        raise_pending();
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        raise_pending();
#endif
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    Ref exc;
    if (PyExceptionClass_Check(type)) {
        if (value != Py_None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exc = Ref::borrow(value);
        } else if (value == Py_None) {
            exc = own(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            exc = own(PyObject_Call(type, value, nullptr));
        } else {
            exc = own(PyObject_CallOneArg(type, value));
        }
        if (!PyExceptionInstance_Check(exc.get()))
            raise_format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", type,
                         Py_TYPE(exc.get())->tp_name);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = Ref::borrow(type);
    } else {
        raise_format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
    }
    if (tb != Py_None) check(PyException_SetTraceback(exc.get(), tb));
    return exc;
}

// ---- the coroutine object ---------------------------------------------------

namespace {

struct CoroutineObject {
    PyObject_VAR_HEAD  // ob_size: the number of owned arguments after the struct
    Function* fn;
    PyObject* weakrefs;
    Frame frame;
    Engine engine;
};

constexpr Py_ssize_t coroutine_basicsize =
    (sizeof(CoroutineObject) + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*);

CoroutineObject* as_coroutine(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

}  // namespace

Engine* engine_of(PyObject* coroutine) { return &as_coroutine(coroutine)->engine; }

namespace {
PyObject** coroutine_args(PyObject* o) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + coroutine_basicsize);
}

// Value-returning steps as send()/throw() report them.
PyObject* step_result(Step s, PyObject* out) {
    switch (s) {
    case Step::yielded:
    case Step::body_yielded:
        return out;
    case Step::returned:
        if (out == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            // Wrapped, so that a tuple or an exception arrives as the value.
            PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(out);
        return nullptr;
    case Step::failed:
        return nullptr;
    }
    return nullptr;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    Step s = as_coroutine(self)->engine.send(arg, result);
    switch (s) {
    case Step::yielded:
    case Step::body_yielded:
        return PYGEN_NEXT;
    case Step::returned:
        return PYGEN_RETURN;
    case Step::failed:
        break;
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    Step s = as_coroutine(self)->engine.send(arg, &out);
    return step_result(s, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&] {
        Ref exc = exception_from_throw_args(args, nargs);
        PyObject* out = nullptr;
        Step s = as_coroutine(self)->engine.throw_in(exc.get(), &out);
        return step_result(s, out);
    });
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    if (as_coroutine(self)->engine.close() < 0) return nullptr;
    Py_RETURN_NONE;
}

void coroutine_finalize(PyObject* self) {
    CoroutineObject* co = as_coroutine(self);
    SavedError saved;
    switch (co->engine.state()) {
    case Engine::State::created:
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", co->fn->qualname) < 0)
            PyErr_WriteUnraisable(self);
        co->engine.close();
        break;
    case Engine::State::suspended:
        if (co->engine.close() < 0) PyErr_WriteUnraisable(self);
        break;
    default:
        break;
    }
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* co = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(co->fn));
    if (int r = co->frame.traverse(visit, arg, size_t(Py_SIZE(co)))) return r;
    return co->engine.traverse(visit, arg);
}

int coroutine_clear(PyObject* self) {
    CoroutineObject* co = as_coroutine(self);
    co->engine.clear();
    co->frame.clear(size_t(Py_SIZE(co)));
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    CoroutineObject* co = as_coroutine(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (co->weakrefs) PyObject_ClearWeakRefs(self);
    co->engine.~Engine();
    co->frame.clear(size_t(Py_SIZE(co)));
    co->frame.~Frame();
    Py_CLEAR(co->fn);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->fn->qualname, self);
}

PyObject* coroutine_await(PyObject* self);

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->fn->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->fn->qualname); }
PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->engine.state() == Engine::State::running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->engine.state() == Engine::State::suspended);
}
PyObject* get_await(PyObject* self, void*) {
    PyObject* d = as_coroutine(self)->engine.delegate();
    return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
    PyObject* code = code_of(as_coroutine(self)->fn);
    return code ? Py_NewRef(code) : nullptr;
}
// A frame while the body can still run (inspect reads the state from it).
PyObject* get_frame(PyObject* self, void*) {
    CoroutineObject* co = as_coroutine(self);
    if (co->engine.state() == Engine::State::finished) Py_RETURN_NONE;
    return translate<PyObject*>(nullptr, [&] {
        Ref frame = frame_of(co->fn);
#if PY_VERSION_HEX < 0x030B0000
        // 3.10's inspect tells a suspended coroutine from a fresh one by this.
        if (co->engine.state() != Engine::State::created)
            reinterpret_cast<PyFrameObject*>(frame.get())->f_lasti = 0;
#endif
        return frame.release();
    });
}

PyObject* coroutine_sizeof(PyObject* self, PyObject*) {
    CoroutineObject* co = as_coroutine(self);
    return PyLong_FromSize_t(size_t(coroutine_basicsize) + size_t(Py_SIZE(co)) * sizeof(PyObject*) +
                             co->engine.frame_bytes());
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__sizeof__", coroutine_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- the iterator that __await__ returns ------------------------------------

struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* coroutine_await(PyObject* self) {
    if (as_coroutine(self)->engine.delegate()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Runtime& rt = runtime_of_type(Py_TYPE(self));
    WrapperObject* w;
    if (rt.wrapper_free_count > 0) {
        w = reinterpret_cast<WrapperObject*>(rt.wrapper_free[--rt.wrapper_free_count]);
        PyObject_Init(reinterpret_cast<PyObject*>(w), rt.coroutine_wrapper_type);
    } else {
        w = PyObject_GC_New(WrapperObject, rt.coroutine_wrapper_type);
        if (!w) return nullptr;
    }
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coroutine_am_send(wrapped(self), arg, result);
}
PyObject* wrapper_next(PyObject* self) {
    PyObject* out = nullptr;
    Step s = as_coroutine(wrapped(self))->engine.send(Py_None, &out);
    if (s == Step::returned) {
        // iternext reports the end with StopIteration carrying the value.
        return step_result(s, out);
    }
    return s == Step::failed ? nullptr : out;
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coroutine_send(wrapped(self), arg); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject* arg) { return coroutine_close(wrapped(self), arg); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    Runtime& rt = runtime_of_type(type);
    if (rt.wrapper_free_count < Runtime::wrapper_free_max)
        rt.wrapper_free[rt.wrapper_free_count++] = self;
    else
        type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_coroutine(Function* fn, PyObject* const* args, size_t nargs, Ref kwargs) {
    Runtime& rt = runtime_of(fn->module);
    CoroutineObject* co = PyObject_GC_NewVar(CoroutineObject, rt.coroutine_type, Py_ssize_t(nargs));
    if (!co) raise_pending();
    PyObject* self = reinterpret_cast<PyObject*>(co);
    co->fn = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(fn)));
    co->weakrefs = nullptr;
    PyObject** owned = coroutine_args(self);
    for (size_t i = 0; i < nargs; ++i) owned[i] = Py_NewRef(args[i]);
    new (&co->frame) Frame(fn, owned, std::move(kwargs));
    new (&co->engine) Engine(rt, co->frame, "coroutine");
    Ref result = Ref::steal(self);  // from here on, dealloc cleans up
    if (fn->def->awaits_nothing)
        co->engine.start_at_once(fn->def->plain);
    else
        co->engine.start(fn->def->coroutine(co->frame));
    PyObject_GC_Track(self);
    return result;
}

PyTypeObject* make_coroutine_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
        {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
        {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
        {Py_tp_methods, coroutine_methods},
        {Py_tp_getset, coroutine_getset},
        {Py_tp_members, coroutine_members},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        name,
        int(coroutine_basicsize),
        int(sizeof(PyObject*)),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

PyTypeObject* make_coroutine_wrapper_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
        {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
        {Py_tp_methods, wrapper_methods},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        name,
        int(sizeof(WrapperObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace native
