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

// Prints the traceback of the exception being handled, as an `except`
// block's traceback.print_exc(file=sys.stderr) would.
void print_handled(PyObject* module, const PyError& e) {
    State& st = state_of(module);
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    PyObject* value = e.value();
    PyObject* tb = PyException_GetTraceback(value);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value), tb);
    try {
        Ref traceback = global(module, st.traceback);
        Ref print_exc = getattr(traceback.get(), st.print_exc);
        Ref sys = global(module, st.sys);
        Ref err = getattr(sys.get(), st.stderr_);
        PyObject* args[] = {err.get()};
        vcall(print_exc.get(), args, 0, st.kw_file);
    } catch (...) {
        PyErr_SetExcInfo(old_type, old_value, old_tb);
        throw;
    }
    PyErr_SetExcInfo(old_type, old_value, old_tb);
}

// The asynchronous iterator, as `async for` asks for it (and with its messages).
Ref aiter(PyObject* iterable) {
    PyTypeObject* t = Py_TYPE(iterable);
    unaryfunc slot = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!slot)
        raise_format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", t->tp_name);
    return own(slot(iterable));
}

// The awaitable of the next element, as `async for` asks for it.
Ref anext(PyObject* iter) {
    PyTypeObject* t = Py_TYPE(iter);
    unaryfunc slot = t->tp_as_async ? t->tp_as_async->am_anext : nullptr;
    if (!slot)
        raise_format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                     t->tp_name);
    return own(slot(iter));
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
        f.trace(e);
        Ref asyncio = global(f.module(), st.asyncio);
        Ref cancelled = getattr(asyncio.get(), st.CancelledError);
        if (e.matches(cancelled.get())) {
            Ref print = global(f.module(), st.print);
            Ref sys = global(f.module(), st.sys);
            Ref err = getattr(sys.get(), st.stderr_);
            Ref message = text("Streaming cancelled by client");
            PyObject* args[] = {message.get(), err.get()};
            vcall(print.get(), args, 1, st.kw_file);
            throw;
        }
        if (!e.matches(PyExc_Exception)) throw;
        print_handled(f.module(), e);
    }
    co_return none();
}

const Param register_params[] = {
    {"self"}, {"pathname", "str", Check::str}, {"ajax_fn", "Callable[..., Any]"}, {"method", "Literal['GET', 'POST']", Check::any, defaults::text("POST")}};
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
