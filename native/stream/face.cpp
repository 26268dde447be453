// The async generator face over stream bodies (native/stream/engine.hpp):
// __aiter__/__anext__, asend/athrow/aclose and their step awaitables, and
// asyncio's first-iteration and finaliser hooks.
#include "native/core/api.hpp"
#include "native/function/function.hpp"
#include "native/coroutine/object.hpp"
#include "native/stream/object.hpp"

namespace native {

namespace {

// Calls asyncio's first-iteration hook and remembers its finaliser.
int run_hooks(PyObject* self) {
    auto* g = as_stream(self);
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    Ref hooks = Ref::steal(PyObject_CallNoArgs(get_hooks));
    if (!hooks) return -1;
    bool pair = PyTuple_Check(hooks.get()) && PyTuple_GET_SIZE(hooks.get()) == 2;
    PyObject* firstiter = pair ? PyTuple_GET_ITEM(hooks.get(), 0) : Py_None;  // borrowed from hooks
    PyObject* finalizer = pair ? PyTuple_GET_ITEM(hooks.get(), 1) : Py_None;
    if (finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
    if (firstiter == Py_None) return 0;
    Ref r = Ref::steal(PyObject_CallOneArg(firstiter, self));
    return r ? 0 : -1;
}
// ... once, at the first step.
inline int init_hooks(PyObject* self) { return as_stream(self)->hooks_inited ? 0 : run_hooks(self); }

// ---- the awaitable of one step: asend(), athrow() and aclose() --------------

enum class Mode : unsigned char { send, throw_, close };
enum class StepState : unsigned char { init, iter, closed };

// The interpreter's messages for the steps of one mode.
struct ModeText {
    const char* reuse;    // the step awaited again
    const char* running;  // another step is in progress
};

const ModeText& text_of(Mode mode) noexcept {
    static constexpr ModeText texts[] = {
        // send: __anext__() and asend()
        {"cannot reuse already awaited __anext__()/asend()", "anext(): asynchronous generator is already running"},
        // throw_: athrow()
        {"cannot reuse already awaited aclose()/athrow()", "athrow(): asynchronous generator is already running"},
        // close: aclose()
        {"cannot reuse already awaited aclose()/athrow()", "aclose(): asynchronous generator is already running"},
    };
    return texts[static_cast<int>(mode)];
}

struct StepObject {
    PyObject_HEAD PyObject* stream;
    PyObject* value;  // what asend sends first, or the exception athrow throws
    Mode mode;
    StepState state;
};

StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

PyObject* make_step(PyObject* stream, Mode mode, PyObject* value) {
    Runtime& rt = as_stream(stream)->engine.runtime();
    auto* s = recycled_new<StepObject, &Runtime::step_free>(rt, rt.stream_step_type);
    if (!s) return nullptr;
    s->stream = Py_NewRef(stream);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = StepState::init;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

// The step is over: the generator is free for the next one.
void end_step(StepObject* s) {
    if (s->state == StepState::iter && s->stream) as_stream(s->stream)->running_async = false;
    s->state = StepState::closed;
}

// What the generator's own unwrapping makes of one engine step, before the
// step awaitable adds its mode's rules: NEXT passes an awaited object's value
// up to the event loop; a value the body yielded ends the await (RETURN, no
// StopIteration is made on this path) and frees the generator for the next
// step; the body's end is StopAsyncIteration.
PySendResult unwrap(StreamObject* g, Step step, PyObject* out, PyObject** result) {
    *result = nullptr;
    switch (step) {
        case Step::yielded: *result = out; return PYGEN_NEXT;
        case Step::body_yielded:
            g->running_async = false;
            *result = out;
            return PYGEN_RETURN;
        case Step::returned:
            Ref::steal(out).reset();
            PyErr_SetNone(PyExc_StopAsyncIteration);
            break;
        case Step::failed: break;
    }
    if (g->engine.state() == StreamEngine::State::finished || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit))
        g->closed = true;
    g->running_async = false;
    return PYGEN_ERROR;
}

// aclose()'s rules over an unwrapped step: a value yielded is the body
// ignoring GeneratorExit, and the body's end (or that exception) is the
// await's success.
PySendResult close_rules(StepObject* s, PySendResult r, PyObject** result) {
    if (r == PYGEN_RETURN) {
        Py_CLEAR(*result);
        as_stream(s->stream)->running_async = false;
        s->state = StepState::closed;
        PyErr_SetString(PyExc_RuntimeError, text_of(GenKind::async_generator).ignored_exit);
        return PYGEN_ERROR;
    }
    if (r == PYGEN_ERROR &&
        (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return r;
}

// From 3.13 a step that is refused or closed is over, a throw() into a step
// that has not begun takes the generator as its first send() does, and a
// step dropped before it began warns as a coroutine never awaited.
constexpr bool strict_steps = PY_VERSION_HEX >= 0x030D0000;

// A throw() into a step before 3.13: straight into the body, whatever state
// the step is in. Only a step of __anext__()/asend() ends when it fails;
// athrow()/aclose() stay as they were (a later send() begins them, or finds
// the body finished), and aclose() leaves the running flag to the step that
// owns it.
PySendResult legacy_throw(StepObject* s, const Thrown& thrown, PyObject** result) {
    auto* g = as_stream(s->stream);
    bool flag = g->running_async;
    PyObject* out = nullptr;
    Step step = g->engine.throw_in(thrown, &out);
    PySendResult r = unwrap(g, step, out, result);
    switch (s->mode) {
        case Mode::send:
            if (r != PYGEN_NEXT) s->state = StepState::closed;
            return r;
        case Mode::throw_: return r;
        case Mode::close:
            if (r == PYGEN_ERROR) g->running_async = flag;
            return close_rules(s, r, result);
    }
    return r;
}

// Runs the step one step further. `thrown` is the exception of a throw()
// into the step, or null for a send() (of `arg`).
PySendResult step_advance(PyObject* self, PyObject* arg, const Thrown* thrown, PyObject** result) {
    StepObject* s = as_step(self);
    *result = nullptr;
    // What nearly every step is: __anext__()'s, begun with None, of a
    // generator between items; the general path below takes the same turns.
    if (s->state == StepState::init && s->mode == Mode::send && !thrown && arg == Py_None && !s->value) {
        auto* g = as_stream(s->stream);
        if (!g->running_async && g->engine.between_items()) {
            s->state = StepState::iter;
            g->running_async = true;
            PyObject* out = nullptr;
            Step step = g->engine.next(&out);
            if (step == Step::body_yielded) {
                // unwrap()'s turn for a value, taken at once.
                g->running_async = false;
                s->state = StepState::closed;
                *result = out;
                return PYGEN_RETURN;
            }
            PySendResult r = unwrap(g, step, out, result);
            if (r != PYGEN_NEXT) s->state = StepState::closed;
            return r;
        }
    }
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).reuse);
        return PYGEN_ERROR;
    }
    auto* g = as_stream(s->stream);
    bool throwing = s->mode != Mode::send;  // athrow() or aclose()
    if (throwing && !thrown && g->engine.state() == StreamEngine::State::finished) {
        // Nothing left to throw into: the await is over at once.
        s->state = StepState::closed;
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (thrown && !strict_steps) return legacy_throw(s, *thrown, result);
    Thrown first{s->value};
    if (s->state == StepState::init) {
        if (g->running_async) {
            if (throwing || strict_steps) s->state = StepState::closed;
            PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).running);
            return PYGEN_ERROR;
        }
        if (!thrown && throwing) {
            if (g->closed) {
                s->state = StepState::closed;
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            // The step is left as it was: it can still begin.
            if (arg != Py_None) {
                PyErr_SetString(PyExc_RuntimeError, text_of(GenKind::coroutine).just_started);
                return PYGEN_ERROR;
            }
            // The first send of athrow()/aclose() throws its exception.
            if (s->mode == Mode::close) g->closed = true;
            thrown = &first;
        } else if (!thrown && arg == Py_None && s->value) {
            arg = s->value;  // asend(value)
        }
    }
    s->state = StepState::iter;
    g->running_async = true;
    PyObject* out = nullptr;
    Step step = thrown ? g->engine.throw_in(*thrown, &out) : g->engine.send(arg, &out);
    PySendResult r = unwrap(g, step, out, result);
    if (r != PYGEN_NEXT) s->state = StepState::closed;
    return s->mode == Mode::close ? close_rules(s, r, result) : r;
}

// Before 3.13 close() only marks the step done. From 3.13 it closes the
// generator as close() closes a coroutine: GeneratorExit thrown in, and the
// end (or that exception) taken as success.
PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* s = as_step(self);
    if (!strict_steps || s->state == StepState::closed) {
        s->state = StepState::closed;
        Py_RETURN_NONE;
    }
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    Thrown thrown{exit.get()};
    PySendResult r = step_advance(self, Py_None, &thrown, &out);
    end_step(s);
    // The step's own end is success too; the rest is a coroutine's close().
    if (r == PYGEN_ERROR && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    Step step = r == PYGEN_NEXT ? Step::yielded : r == PYGEN_RETURN ? Step::returned : Step::failed;
    if (close_outcome(GenKind::coroutine, step, out) < 0) return nullptr;
    Py_RETURN_NONE;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    StepObject* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->stream);
    Py_VISIT(s->value);
    return 0;
}

Runtime& step_runtime(PyObject* self) {
    PyObject* stream = as_step(self)->stream;
    return stream ? as_stream(stream)->engine.runtime() : state_of(Py_TYPE(self));
}

// Also what dealloc does first: an abandoned step leaves the generator free
// for the next one.
int step_clear(PyObject* self) {
    StepObject* s = as_step(self);
    end_step(s);
    Py_CLEAR(s->stream);
    Py_CLEAR(s->value);
    return 0;
}

// Dropped before it began (from 3.13): the warning of a coroutine never
// awaited, naming the generator's method. The object is not handed to the
// warning machinery, so nothing can revive it.
void warn_unawaited(StepObject* s) {
    static constexpr const char* methods[] = {"asend", "athrow", "aclose"};
    SavedError saved;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine method '%s' of %R was never awaited",
                         methods[static_cast<int>(s->mode)], as_stream(s->stream)->engine.function()->qualname) < 0)
        PyErr_WriteUnraisable(s->stream);
}

void step_dealloc(PyObject* self) {
    StepObject* s = as_step(self);
    if (strict_steps && s->state == StepState::init && s->stream) warn_unawaited(s);
    recycling_dealloc<step_clear, &Runtime::step_free, step_runtime>(self);
}

// ---- the generator object -----------------------------------------------------

PyObject* stream_anext(PyObject* self) {
    if (init_hooks(self) < 0) return nullptr;
    return make_step(self, Mode::send, nullptr);
}

PyObject* stream_asend(PyObject* self, PyObject* value) {
    if (init_hooks(self) < 0) return nullptr;
    return make_step(self, Mode::send, value);
}

PyObject* stream_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&] {
        Ref exc = exception_from_throw_args(args, nargs);
        if (init_hooks(self) < 0) raise_pending();
        return make_step(self, Mode::throw_, exc.get());
    });
}

PyObject* stream_aclose(PyObject* self, PyObject*) {
    if (init_hooks(self) < 0) return nullptr;
    Ref exc = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    return exc ? make_step(self, Mode::close, exc.get()) : nullptr;
}

void stream_finalize(PyObject* self) {
    auto* g = as_stream(self);
    if (g->engine.state() == StreamEngine::State::finished) return;
    SavedError saved;
    if (g->finalizer && !g->closed) {
        // asyncio schedules aclose() on the loop that iterated us.
        Ref r = Ref::steal(PyObject_CallOneArg(g->finalizer, self));
        if (!r) PyErr_WriteUnraisable(self);
        return;
    }
    if (g->engine.close() < 0) PyErr_WriteUnraisable(self);
}

PyObject* stream_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", as_stream(self)->engine.function()->qualname,
                                self);
}

PyMethodDef stream_methods[] = {
    {"asend", stream_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", stream_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", stream_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* make_stream_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(stream_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
        {Py_tp_methods, stream_methods},
        {Py_tp_getset, stream_getset},
        {Py_tp_members, stream_members},
        {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
        {0, nullptr},
    };
    return make_type(module, name, int(sizeof(StreamObject)), 0, slots);
}

PyTypeObject* make_stream_step_type(PyObject* module, const char* name) {
    return make_iterator_type(module, name, int(sizeof(StepObject)), iteration_methods<step_advance, step_close>,
                              step_dealloc, step_traverse, step_clear, next_slot<step_advance>,
                              am_send_slot<step_advance>, true);
}

}  // namespace native
