// HTTP endpoints: AJAX handler tables and streamed event responses.
#include "corvane/lanthorn/state.hpp"

#include "native/asyncgen.hpp"

#include <optional>

namespace lanthorn::http {

using namespace native;

namespace {

Ref register_ajax_body(const Call& c) {
    State& st = c.state<State>();
    PyObject* self = c[0];
    PyObject* pathname = c[1];
    PyObject* method = c[3];
    PyObject* table_name = equals(method, st.s_POST) ? st.ajax_post : equals(method, st.s_GET) ? st.ajax_get : nullptr;
    if (table_name) {
        Ref table = getattr(self, table_name);
        Ref key = own(PyUnicode_Substring(pathname, 1, PyUnicode_GET_LENGTH(pathname)));
        check(PyObject_SetItem(table.get(), key.get(), c[2]));
    }
    return Ref::borrow(pathname);
}

// `async for` over `source`: its asynchronous iterator, with the messages of
// the interpreter's own loop.
Ref aiter(PyObject* source) {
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

// The awaitable of the next element, as `async for` asks for it.
Ref anext(PyObject* iter) {
    Ref next = own(Py_TYPE(iter)->tp_as_async->am_anext(iter));
    PyTypeObject* t = Py_TYPE(next.get());
    if (PyCoro_CheckExact(next.get()) || PyGen_Check(next.get()) || (t->tp_as_async && t->tp_as_async->am_await))
        return next;
    // Raised from the await error, as the interpreter chains them.
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    PyError cause = PyError::fetch();
    PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s", t->tp_name);
    PyError error = PyError::fetch();
    PyException_SetCause(error.value(), Py_NewRef(cause.value()));
    PyException_SetContext(error.value(), Py_NewRef(cause.value()));
    throw error;
}

// The stream's handlers, as in
//     except asyncio.CancelledError:
//         print("Streaming cancelled by client", file=sys.stderr); raise
//     except Exception:
//         traceback.print_exc(file=sys.stderr)
// True when `e` goes on (re-raised unchanged).
bool handle_failure(Frame& f, PyError& e) {
    State& st = f.state<State>();
    {
        Handling handling(e);
        Ref asyncio = global(f.module(), st.asyncio);
        Ref cancelled = getattr(asyncio.get(), st.CancelledError);
        if (e.matches(cancelled.get())) {
            Ref message = text("Streaming cancelled by client");
            print(f.module(), {message.get()}, true);
            return true;
        }
        if (!e.matches(PyExc_Exception)) return true;
    }
    Handling handling(e);
    Ref traceback = global(f.module(), st.traceback);
    Ref print_exc = getattr(traceback.get(), st.print_exc);
    Ref sys = global(f.module(), st.sys);
    Ref err = getattr(sys.get(), st.stderr_);
    PyObject* args[] = {err.get()};
    vcall(print_exc.get(), args, 0, st.kw_file);
    return false;
}

// The body of the response: one line of JSON text per event of the source.
Async wrapped_generator_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* source = f.arg(0);
    try {
        PyObject* iter = f.keep(aiter(source));
        while (true) {
            Ref next = anext(iter);
            Ref got;
            try {
                got = co_await std::move(next);
            } catch (PyError& e) {
                if (e.matches(PyExc_StopAsyncIteration)) break;
                throw;
            }
            // Held by the object, not the C++ frame, while the chunk is out.
            PyObject* event = f.set_local(0, std::move(got));
            Ref line;
            {
                Ref json = call_method(event, st.to_json);
                line = own(PyNumber_Add(json.get(), st.s_newline));
            }
            co_yield std::move(line);
        }
    } catch (PyError& e) {
        // The body's traceback entry first, as a Python frame has it by the
        // time an except clause runs.
        f.trace(e);
        if (handle_failure(f, e)) throw;
    }
    co_return none();
}

const Param register_params[] = {{"self"},
                                 {"pathname", "str", Check::str},
                                 {"ajax_fn", "Callable[..., Any]"},
                                 {"method", "Literal['GET', 'POST']", Check::any, defaults::text("POST")}};
const Param streaming_params[] = {{"event_generator", "AsyncGenerator[SocketIOEvent, None]"}};

Ref create_streaming_body(const Call& c) {
    State& st = c.state<State>();
    PyObject* source = c[0];
    Ref body = make_async_generator(reinterpret_cast<Function*>(st.wrapped_generator), &source, 1);
    Ref response = global(c.module(), st.StreamingResponse);
    Ref headers = new_dict();
    set_item(headers.get(), st.s_cache_control, st.s_no_cache);
    set_item(headers.get(), st.s_accel_buffering, st.s_no);
    PyObject* args[] = {body.get(), st.s_text_plain, headers.get()};
    return vcall(response.get(), args, 1, st.kw_media_type_headers);
}

}  // namespace

const FunctionDef wrapped_generator = {
    .name = "wrapped_generator",
    .qualname = "AsyncPage.create_ajax_event_streaming.<locals>.wrapped_generator",
    .kind = Kind::async_generator,
    .returns = "AsyncGenerator[str, None]",
    .coroutine = wrapped_generator_body,
};

const FunctionDef register_ajax = {
    .name = "register_ajax",
    .qualname = "AsyncPage.register_ajax",
    .doc = "Register an AJAX endpoint.\n"
           "\n"
           "        The handler is stored under the pathname without its first character,\n"
           "        in ajax_post or ajax_get by the method; any other method stores nothing.\n"
           "\n"
           "        Args:\n"
           "            pathname (str): The endpoint's path, e.g. \"/predict\".\n"
           "            ajax_fn (Callable[..., Any]): The handler.\n"
           "            method (Literal['GET', 'POST']): The HTTP method.\n"
           "\n"
           "        Returns:\n"
           "            str: The pathname.\n"
           "        ",
    .params = register_params,
    .returns = "str",
    .plain = register_ajax_body,
};

const FunctionDef create_ajax_event_streaming = {
    .name = "create_ajax_event_streaming",
    .qualname = "AsyncPage.create_ajax_event_streaming",
    .doc = "Wrap async generator as a streaming response.\n"
           "\n"
           "        Each event becomes one line of JSON text (its to_json() and a line feed),\n"
           "        sent as soon as the source yields it.\n"
           "\n"
           "        Args:\n"
           "            event_generator (AsyncGenerator[SocketIOEvent, None]): The source of events.\n"
           "\n"
           "        Returns:\n"
           "            StreamingResponse: A text/plain response streaming the events.\n"
           "        ",
    .kind = Kind::static_method,
    .params = streaming_params,
    .returns = "StreamingResponse",
    .plain = create_streaming_body,
};

}  // namespace lanthorn::http
