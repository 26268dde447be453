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
// (native/stream/face.cpp), so each item costs about what the same loop written
// directly in C costs. The generic engine stays the one for every other body.
#pragma once

#include "native/coroutine/engine.hpp"

namespace native {

// What one kind of stream does with each item and with a failure.
struct StreamDef {
    // The value yielded for `item` (a new reference), or null with the error
    // set: it runs once per item, so it keeps to return values, and it gets
    // the module's Runtime, the start of its state, with no lookup.
    PyObject* (*transform)(Runtime& rt, PyObject* item);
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
    // Between two items: started, at its yield, awaiting nothing. A send of
    // None then is next().
    bool between_items() const noexcept { return state_ == State::suspended && !pending_; }
    // The body goes round its loop once: the next item's line, or an await
    // of that item suspended, or the body's end.
    Step next(PyObject** out) {
        state_ = State::running;
        return next_item(out);
    }
    Step throw_in(const Thrown& thrown, PyObject** out);
    int close();

    State state() const noexcept { return state_; }
    Runtime& runtime() const noexcept { return *rt_; }
    PyObject* delegate() const noexcept { return pending_.get(); }  // borrowed
    // The function whose name, code and traceback entries the body shows
    // (borrowed); kept when the engine is cleared, for the getters.
    Function* function() const noexcept { return reinterpret_cast<Function*>(fn_.get()); }
    int traverse(visitproc visit, void* arg);
    void clear();

private:
    // Where the body goes on: its start, its yield, or the await of an item.
    enum class At : unsigned char { start, yield, await };
    // Runs the body from `at` until it yields, ends or fails. With `error`,
    // that error is raised at `at`; `item` is what an await returned.
    Step run(At at, PyError* error, PyObject* item, PyObject** out);  // item: stolen
    Step next_item(PyObject** out);
    Step next_refused(PyObject* next, PyObject** out);  // next: stolen, or null
    Step refused(PyObject** out);
    Step item_failed(PyError& e, PyObject** out);
    Step yield_line(PyObject* item, PyObject** out);  // item: stolen
    Step failed(PyError& e, PyObject** out);
    Step escaped(PyError& e, bool traced, PyObject** out);
    Step returned(PyObject** out);

    Runtime* rt_;
    Ref fn_;
    const StreamDef* def_;
    Ref source_;
    Ref iter_;     // the source's asynchronous iterator, once started
    Ref pending_;  // the iterator of the awaited next item while it is suspended
    Ref item_;     // the last item, held as the loop variable
    State state_ = State::created;
    // The source is an exact async generator: its __anext__() gives its own
    // step, an iterator, with no other object to ask for.
    bool async_gen_source_ = false;
};

}  // namespace native
