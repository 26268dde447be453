// Native coroutines: C++20 coroutine bodies behind Python coroutine objects.
//
// A body is a C++ coroutine returning `Async`; it reads its arguments from a
// Frame and awaits Python awaitables with `co_await`, which delegates exactly
// as Python's `await` does (values, throw() and close() pass through the
// awaited object). One Engine drives a body; the coroutine type
// (native/coroutine/object.hpp is its object) is a thin Python face over it.
//
// Rules for writing bodies (each learnt the hard way on g++ 12):
//  - Await into a local first: a co_await inside a braced initializer is
//    miscompiled (temporaries destroyed twice), one inside an initializer
//    list does not compile, and none is allowed inside a catch handler
//    (capture the error, leave the handler, then await).
//  - Take no reference parameters besides the Frame: the caller's arguments
//    are gone once the call returns. The Frame, owned by the Python object,
//    holds them and hands out borrowed pointers.
//  - The cycle collector cannot see C++ locals. Whatever a body holds across
//    a suspension goes through `Frame::keep` (for the rest of the body),
//    which the object owns and traverses.
//  - An error a body catches and reports itself gets the body's traceback
//    entry first (`Frame::trace`), as a Python frame has its entry by the
//    time an except clause runs.
//  - Catch PyError and test its Python class (`matches`); rethrow the rest.
//    A catch-all is a bare `except:` and would swallow GeneratorExit.
#pragma once

#include "native/core/error.hpp"
#include "native/core/runtime.hpp"
#include "native/function/function.hpp"

#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace native {

class Engine;

// What object drives a body: its messages and its StopIteration rules.
enum class GenKind : unsigned char { coroutine, async_generator };

// The interpreter's messages for one kind, each chosen here only.
struct KindText {
    const char* already_executing;  // ValueError: a step while the body runs
    const char* reuse;              // RuntimeError: a step after the end (null: see native/stream/engine.cpp)
    const char* just_started;       // TypeError: a value sent before the start
    const char* ignored_exit;       // RuntimeError: the body yielded on close
    const char* raised_stop;        // RuntimeError: StopIteration left the body
    const char* raised_stop_async;  // RuntimeError: StopAsyncIteration left it (async generators)
};
const KindText& text_of(GenKind kind) noexcept;

// The result of one step of a body, as seen by the object that drives it.
enum class Step {
    yielded,       // an awaited object yielded a value up to the event loop
    body_yielded,  // the body produced a value (async generators: native/stream/engine.hpp)
    returned,      // the body finished with a value
    failed,        // the body (or the step) raised; the error is pending
};

class Async {
public:
    struct promise_type;
    using handle = std::coroutine_handle<promise_type>;

    struct Awaiter {
        Engine* engine;
        PyObject* awaitable;  // borrowed for the duration of the co_await
        bool await_ready();
        void await_suspend(std::coroutine_handle<>) noexcept {}
        Ref await_resume();
    };
    // co_await on an owned awaitable hands it to the engine at once, so that
    // no C++ local holds it across the suspension (the collector sees only
    // what the engine holds).
    struct OwningAwaiter {
        Engine* engine;
        Ref awaitable;
        bool await_ready();
        void await_suspend(std::coroutine_handle<>) noexcept {}
        Ref await_resume();
    };

    struct promise_type {
        Engine* engine = nullptr;
        Ref result;
        std::optional<PyError> error;

        // Frames come from the interpreter's allocator: small ones are cheap,
        // and tracemalloc sees them. The size is kept in front for __sizeof__.
        static void* operator new(std::size_t size);
        static void operator delete(void* p) noexcept;
        static std::size_t frame_size(void* frame) noexcept;

        Async get_return_object() noexcept { return Async(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref r) noexcept { result = std::move(r); }
        void unhandled_exception();
        Awaiter await_transform(PyObject* awaitable) noexcept { return {engine, awaitable}; }
        Awaiter await_transform(const Ref& awaitable) noexcept { return {engine, awaitable.get()}; }
        OwningAwaiter await_transform(Ref&& awaitable) noexcept { return {engine, std::move(awaitable)}; }
    };

    Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Async(const Async&) = delete;
    ~Async() {
        if (h_) h_.destroy();
    }
    handle release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Async(handle h) noexcept : h_(h) {}
    handle h_;
};

// What a body sees of its Python object: the bound arguments and a place to
// keep references across suspensions.
class Frame {
public:
    PyObject* arg(size_t i) const noexcept { return args_[i]; }  // borrowed
    Function* fn() const noexcept { return fn_; }                // borrowed
    PyObject* const* args() const noexcept { return args_; }
    // The **kwargs dict (borrowed); null when no keyword went into it.
    PyObject* kwargs() const noexcept { return kwargs_.get(); }
    PyObject* module() const noexcept;  // borrowed
    // Takes ownership for the rest of the object's life; returns it borrowed.
    PyObject* keep(Ref r);
    // Adds the body's traceback entry to an error it caught.
    void trace(PyError& e) const noexcept;

    Frame(Function* fn, PyObject** args, Ref kwargs) noexcept : fn_(fn), args_(args), kwargs_(std::move(kwargs)) {}
    int traverse(visitproc visit, void* arg, size_t nargs);
    void clear(size_t nargs) {
        for (size_t i = 0; i < nargs; ++i) Py_CLEAR(args_[i]);
        kwargs_.reset();
        held_.reset();  // clears the pointer before releasing what it held, which can run code
    }

private:
    Function* fn_;     // borrowed: the object owns it
    PyObject** args_;  // owned by the object, released in clear()
    Ref kwargs_;
    // What keep() holds; made on first use (few bodies hold anything, and
    // every coroutine object carries this pointer).
    std::unique_ptr<std::vector<Ref>> held_;
};

// The state of the module a body belongs to (native/core/runtime.hpp).
template <class State = Runtime>
State& state_of(const Frame& f) noexcept {
    return state_of<State>(f.fn());
}

Engine* engine_of(PyObject* coroutine);  // of a native coroutine object

// An exception thrown in by throw(): the instance, and throw()'s arguments
// as the caller gave them, which an awaited object's throw() gets unchanged
// (as the interpreter hands them on).
struct Thrown {
    PyObject* exc;                    // borrowed
    PyObject* const* args = nullptr;  // borrowed; null: `exc` alone
    Py_ssize_t nargs = 0;
};

// Awaiting, as both engines (this one and native/stream/engine.hpp) do it.
//
// The iterator behind `await awaitable`, found as the interpreter finds it:
// a new reference, or null with the error set. The common case inline, the
// rest in await_iterator_general.
PyObject* await_iterator_general(Runtime& rt, PyObject* awaitable);
inline PyObject* await_iterator(Runtime& rt, PyObject* awaitable) {
    PyTypeObject* t = Py_TYPE(awaitable);
    // Its own iterator (async generator steps, futures' kin): no call needed.
    // Neither kind of coroutine is one: their __await__ is their own.
    if (t->tp_as_async && t->tp_as_async->am_await == PyObject_SelfIter && PyIter_Check(awaitable))
        return Py_NewRef(awaitable);
    return await_iterator_general(rt, awaitable);
}
// One step of, or one call into, what a body awaits, each a level of
// recursion: bodies that await each other recurse through these calls.
PySendResult send_counted(Runtime& rt, PyObject* iter, PyObject* value, PyObject** result);
PyObject* call_counted(PyObject* callable, PyObject* arg);  // arg may be null
// Closes the awaited iterator, as `yield from` does when its generator is
// closed: 0, or -1 with its error set.
int close_awaited(Runtime& rt, PyObject* awaited);
// Sets "coroutine is being awaited already"; returns null.
PyObject* awaited_already() noexcept;

// Makes `error` the error leaving a body of `kind`: a StopIteration (in an
// async generator also a StopAsyncIteration) becomes the RuntimeError of
// PEP 479. True when it was replaced, by an error with no traceback yet.
bool raise_from_body(GenKind kind, PyError& error);
// What close() makes of the step a GeneratorExit led to (value: the step's
// result, stolen): 0, or -1 with the error set.
int close_outcome(GenKind kind, Step step, PyObject* value);

// Drives one coroutine body through the send/throw/close protocol of generators.
class Engine {
public:
    enum class State : unsigned char { created, suspended, running, finished };

    Engine(Runtime& rt, Frame& frame) noexcept : rt_(&rt), fr_(&frame) {}
    ~Engine() {
        if (frame_) destroy_frame();
    }
    // Takes the body, which then waits for its first send.
    void start(Async body) noexcept;
    // A body that awaits nothing runs as a plain call at the first send: no
    // C++ frame is made for it.
    void start_at_once(PlainBody body) noexcept {
        at_once_ = body;
        state_ = State::created;
    }

    // Each returns the step's outcome; *out is a new reference for the
    // value-carrying steps and null when the step failed.
    Step send(PyObject* value, PyObject** out) {
        // The first step of a body that awaits nothing (at_once_ is set
        // only until then): no state to check, no delegate to drive.
        if (at_once_ && value == Py_None) return run_at_once(out);
        return send_step(value, out);
    }
    Step throw_in(const Thrown& thrown, PyObject** out);
    // Closes the body as generator.close() does: 0, or -1 with an error set.
    int close();

    State state() const noexcept { return state_; }
    Runtime& runtime() const noexcept { return *rt_; }
    // Bytes held by the body's frame while it exists.
    std::size_t frame_bytes() const noexcept { return frame_ ? Async::promise_type::frame_size(frame_.address()) : 0; }
    PyObject* delegate() const noexcept { return delegate_.get(); }  // borrowed
    int traverse(visitproc visit, void* arg);
    void clear();  // drops the frame and every reference

    // Used by the awaiters.
    bool start_await(PyObject* awaitable);
    Ref take_delivered();

private:
    Step resume(PyObject** out);
    Step send_step(PyObject* value, PyObject** out);
    void destroy_frame();

    Step run_at_once(PyObject** out);
    Step body_failed(PyError error, PyObject** out);

    Runtime* rt_;
    Frame* fr_;  // the owner's frame: its arguments, and the function for tracebacks
    PlainBody at_once_ = nullptr;
    Async::handle frame_;
    State state_ = State::finished;
    Ref delegate_;   // the iterator of the awaited object while suspended on it
    Ref yielded_;    // what the delegate yielded last
    Ref delivered_;  // what the pending co_await resumes with
    std::optional<PyError> delivered_error_;
};

// ---- the delegation core: what both engines do with an awaited object -------
//
// A body suspended in an await holds the awaited object's iterator
// (`delegate`); each step into it runs with the body marked running
// (`state`). A delegate that finishes is dropped while the body still is
// running: its finaliser may reach the body, and must find it busy, as
// Python's frame is.

// How a step into the delegate ended.
enum class Delegated : unsigned char {
    yielded,   // it yielded *result up to the driver; the body is suspended on it again
    returned,  // the await is over and gives *result (a new reference)
    raised,    // the await is over and raises `error`
    refused,   // the step failed before reaching it (error pending); nothing changed
};

inline Delegated delegate_send(Runtime& rt, Ref& delegate, Engine::State& state, PyObject* value, PyObject** result,
                               std::optional<PyError>& error);
// throw(): GeneratorExit closes the delegate first; a delegate without
// throw() passes the exception on to the body; a StopIteration from its
// throw() ends the await with the value that exception carries.
Delegated delegate_throw(Runtime& rt, Ref& delegate, Engine::State& state, const Thrown& thrown, PyObject** result,
                         std::optional<PyError>& error);
// close(), or a throw() of GeneratorExit (`exit`; null: close() makes one):
// the delegate is closed, and the body then gets `exit`, or the error of
// that close().
void delegate_exit(Runtime& rt, Ref& delegate, Engine::State& state, PyObject* exit, std::optional<PyError>& error);

// The state checks every step makes first, with the messages of `kind`.
enum class Op : unsigned char { send, throw_, close };
enum class Gate : unsigned char {
    go,        // the step runs
    failed,    // the step is refused: the error is set
    done,      // close(): nothing (more) to do
    finished,  // a body not started was closed or thrown into: it is over now
               // (thrown into: the exception is set), and its frame goes
};
inline Gate gate(GenKind kind, Engine::State& state, Op op, PyObject* value);

inline Delegated delegate_send(Runtime& rt, Ref& delegate, Engine::State& state, PyObject* value, PyObject** result,
                               std::optional<PyError>& error) {
    state = Engine::State::running;
    PySendResult r = send_counted(rt, delegate.get(), value, result);
    if (r == PYGEN_NEXT) {
        state = Engine::State::suspended;
        return Delegated::yielded;
    }
    if (r == PYGEN_ERROR) error.emplace(PyError::fetch());
    delegate.reset();
    return r == PYGEN_RETURN ? Delegated::returned : Delegated::raised;
}

inline Gate gate(GenKind kind, Engine::State& state, Op op, PyObject* value) {
    const KindText& text = text_of(kind);
    switch (state) {
        case Engine::State::suspended: return Gate::go;
        case Engine::State::running: PyErr_SetString(PyExc_ValueError, text.already_executing); return Gate::failed;
        case Engine::State::finished:
            if (op == Op::close) return Gate::done;
            // A finished coroutine cannot be reused; a finished async
            // generator has no more values, and raises what is thrown in.
            if (op == Op::throw_ && !text.reuse)
                set_raised(value);
            else if (text.reuse)
                PyErr_SetString(PyExc_RuntimeError, text.reuse);
            else
                PyErr_SetNone(PyExc_StopAsyncIteration);
            return Gate::failed;
        case Engine::State::created:
            if (op == Op::send) {
                if (value == Py_None) return Gate::go;
                PyErr_SetString(PyExc_TypeError, text.just_started);
                return Gate::failed;
            }
            state = Engine::State::finished;
            if (op == Op::throw_) set_raised(value);
            return Gate::finished;
    }
    return Gate::go;
}

}  // namespace native
