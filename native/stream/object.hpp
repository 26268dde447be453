// The stream object: an async generator (native/stream/face.cpp) over a
// StreamEngine (native/stream/engine.hpp).
#pragma once

#include "native/stream/engine.hpp"

namespace native {

// The object: the async generator face over a StreamEngine.
struct StreamObject {
    PyObject_HEAD PyObject* weakrefs;
    bool hooks_inited;   // the first step has run asyncio's hooks
    bool closed;         // aclose() began, or the body ended
    bool running_async;  // a step awaitable is in progress
    PyObject* finalizer;
    StreamEngine engine;
};

inline StreamObject* as_stream(PyObject* o) noexcept { return reinterpret_cast<StreamObject*>(o); }

// A new stream body (fn: an async generator function naming it).
Ref make_stream(Function* fn, const StreamDef& def, PyObject* source);

// The object's own slots; native/stream/face.cpp adds the protocol.
extern PyGetSetDef stream_getset[];
extern PyMemberDef stream_members[];
int stream_traverse(PyObject* self, visitproc visit, void* arg);
int stream_clear(PyObject* self);
void stream_dealloc(PyObject* self);
PyObject* stream_sizeof(PyObject* self, PyObject*);

PyTypeObject* make_stream_type(PyObject* module, const char* name);
PyTypeObject* make_stream_step_type(PyObject* module, const char* name);

}  // namespace native
