// Native async generators of one fixed shape, run without a C++ coroutine:
//
//     async def body():
//         try:
//             async for item in source:
//                 yield transform(item)
//         except BaseException as e:
//             if handle(e): raise     # handle() false: the body ends
//
// A hand-written state machine (StreamEngine) drives it with the contract
// and the messages of Engine, behind the same async generator face
// (native/asyncgen.cpp), so each item costs about what the same loop written
// directly in C costs. The generic engine stays the one for every other body.
#pragma once

#include "native/coroutine.hpp"

namespace native {

// What one kind of stream does with each item and with a failure.
struct StreamDef {
    // The value yielded for `item`; raises PyError.
    Ref (*transform)(PyObject* module, PyObject* item);
    // The body's except clauses for `e` (which already has the body's
    // traceback entry): true when `e` goes on unchanged, false when the body
    // then ends; raises PyError for an error of the handler itself.
    bool (*handle)(PyObject* module, PyError& e);
};

// Drives one stream body through the send/throw/close protocol of Engine.
class StreamEngine {
public:
    using State = Engine::State;

    StreamEngine(Runtime& rt, Function* fn, const StreamDef& def, PyObject* source) noexcept;

    Step send(PyObject* value, PyObject** out);
    Step throw_in(const Thrown& thrown, PyObject** out);
    int close();

    State state() const noexcept { return state_; }
    Runtime& runtime() const noexcept { return *rt_; }
    PyObject* delegate() const noexcept { return pending_.get(); }  // borrowed
    Function* function() const noexcept { return fn_; }             // borrowed: the object owns it
    int traverse(visitproc visit, void* arg);
    void clear() noexcept;

private:
    // Where the body goes on: its start, its yield, or the await of an item.
    enum class At : unsigned char { start, yield, await };
    // Runs the body from `at` until it yields, ends or fails. With `error`,
    // that error is raised at `at`; `item` is what an await returned.
    Step run(At at, PyError* error, PyObject* item, PyObject** out) noexcept;  // item: stolen
    Step next_item(PyObject** out);
    Step yield_line(Ref item, PyObject** out);
    Step failed(PyError& e, PyObject** out) noexcept;
    Step escaped(PyError& e, bool traced, PyObject** out) noexcept;
    Step returned(PyObject** out) noexcept;

    Runtime* rt_;
    Function* fn_;
    const StreamDef* def_;
    Ref source_;
    Ref iter_;     // the source's asynchronous iterator, once started
    Ref pending_;  // the iterator of the awaited next item while it is suspended
    Ref item_;     // the last item, held as the loop variable
    State state_ = State::created;
};

// The object: the async generator face over a StreamEngine.
struct StreamObject {
    PyObject_HEAD PyObject* weakrefs;
    bool hooks_inited;   // the first step has run asyncio's hooks
    bool closed;         // aclose() began, or the body ended
    bool running_async;  // a step awaitable is in progress
    PyObject* finalizer;
    PyObject* fn;  // the Function whose name, code and traceback entries the body shows
    StreamEngine engine;
};

inline StreamObject* as_stream(PyObject* o) noexcept { return reinterpret_cast<StreamObject*>(o); }

// A new stream body (fn: an async generator function naming it).
Ref make_stream(Function* fn, const StreamDef& def, PyObject* source);

// The object's own slots; native/asyncgen.cpp adds the protocol.
extern PyGetSetDef stream_getset[];
extern PyMemberDef stream_members[];
int stream_traverse(PyObject* self, visitproc visit, void* arg);
int stream_clear(PyObject* self);
void stream_dealloc(PyObject* self);
PyObject* stream_sizeof(PyObject* self, PyObject*);

PyTypeObject* make_stream_type(PyObject* module, const char* name);
PyTypeObject* make_stream_step_type(PyObject* module, const char* name);

}  // namespace native
