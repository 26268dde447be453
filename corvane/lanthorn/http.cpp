// HTTP endpoints: AJAX handler tables and streamed event responses.
#include "corvane/lanthorn/state.hpp"

#include "native/stream/object.hpp"

#include <cstring>

namespace lanthorn::http {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define HTTP_NAMES(X, T)                              \
    X(CancelledError, "CancelledError")               \
    X(StreamingResponse, "StreamingResponse")         \
    X(ajax_get, "ajax_get")                           \
    X(ajax_post, "ajax_post")                         \
    X(asyncio, "asyncio")                             \
    X(print_exc, "print_exc")                         \
    X(stderr_, "stderr")                              \
    X(sys, "sys")                                     \
    X(to_json, "to_json")                             \
    X(traceback, "traceback")                         \
    X(s_GET, "GET")                                   \
    X(s_POST, "POST")                                 \
    X(s_accel_buffering, "X-Accel-Buffering")         \
    X(s_cache_control, "Cache-Control")               \
    X(s_newline, "\n")                                \
    X(s_no, "no")                                     \
    X(s_no_cache, "no-cache")                         \
    X(s_text_plain, "text/plain")                     \
    T(kw_file, "file")                                \
    T(kw_media_type_headers, "media_type", "headers")
// clang-format on
LANTHORN_UNIT_NAMES(http, HTTP_NAMES)
#undef HTTP_NAMES

Ref register_ajax_body(const Call& c) {
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* pathname = c[1];
    PyObject* method = c[3];
    PyObject* table_name = equals(method, nm.s_POST) ? nm.ajax_post : equals(method, nm.s_GET) ? nm.ajax_get : nullptr;
    if (table_name) {
        Ref table = getattr(self, table_name);
        Ref key = own(PyUnicode_Substring(pathname, 1, PyUnicode_GET_LENGTH(pathname)));
        check(PyObject_SetItem(table.get(), key.get(), c[2]));
    }
    return Ref::borrow(pathname);
}

// The stream's handlers, as in
//     except asyncio.CancelledError:
//         print("Streaming cancelled by client", file=sys.stderr); raise
//     except Exception:
//         traceback.print_exc(file=sys.stderr)
// True when `e` goes on (re-raised unchanged).
bool handle_failure(PyObject* module, PyError& e) {
    const Names& nm = names(module);
    {
        Handling handling(e);
        Ref asyncio = global(module, nm.asyncio);
        Ref cancelled = getattr(asyncio.get(), nm.CancelledError);
        if (e.matches(cancelled.get())) {
            Ref message = text("Streaming cancelled by client");
            print(module, {message.get()}, true);
            return true;
        }
        if (!e.matches(PyExc_Exception)) return true;
    }
    Handling handling(e);
    Ref traceback = global(module, nm.traceback);
    Ref print_exc = getattr(traceback.get(), nm.print_exc);
    Ref sys = global(module, nm.sys);
    Ref err = getattr(sys.get(), nm.stderr_);
    PyObject* args[] = {err.get()};
    vcall(print_exc.get(), args, 0, nm.kw_file);
    return false;
}

// One line of the response: the event's JSON text and a line feed. Errors
// go by return value: this runs once per event.
PyObject* event_line(Runtime& rt, PyObject* event) {
    const Names& nm = names(rt);
    PyObject* args[] = {event};
    Ref json = Ref::steal(PyObject_VectorcallMethod(nm.to_json, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!json) return nullptr;
    PyObject* text = json.get();
    // Anything but an exact str (a subclass among them) goes through `+`,
    // which may be its own.
    if (!PyUnicode_CheckExact(text)) return PyNumber_Add(text, nm.s_newline);
    // `+` of two exact strs is their concatenation: here one new str of the
    // text's own kind (a line feed widens none) and one copy.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    Ref line = Ref::steal(PyUnicode_New(n + 1, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!line) return nullptr;
    void* data = PyUnicode_DATA(line.get());
    std::memcpy(data, PyUnicode_DATA(text), size_t(n) * size_t(kind));
    PyUnicode_WRITE(kind, data, n, '\n');
    return line.release();
}

// The body of the response:
//     async def wrapped_generator():
//         try:
//             async for event in event_generator:
//                 yield event.to_json() + "\n"
//         except ...: (handle_failure)
const StreamDef event_lines = {event_line, handle_failure};

const Param register_params[] = {{"self"},
                                 {"pathname", "str", Check::str},
                                 {"ajax_fn", "Callable[..., Any]"},
                                 {"method", "Literal['GET', 'POST']", Check::any, defaults::text("POST")}};
const Param streaming_params[] = {{"event_generator", "AsyncGenerator[SocketIOEvent, None]"}};

Ref create_streaming_body(const Call& c) {
    const Names& nm = names(c);
    PyObject* source = c[0];
    Ref body = make_stream(reinterpret_cast<Function*>(state_of<State>(c).wrapped_generator), event_lines, source);
    Ref response = global(c.module(), nm.StreamingResponse);
    Ref headers = new_dict();
    set_item(headers.get(), nm.s_cache_control, nm.s_no_cache);
    set_item(headers.get(), nm.s_accel_buffering, nm.s_no);
    PyObject* args[] = {body.get(), nm.s_text_plain, headers.get()};
    return vcall(response.get(), args, 1, nm.kw_media_type_headers);
}

}  // namespace

const FunctionDef wrapped_generator = {
    .name = "wrapped_generator",
    .qualname = "AsyncPage.create_ajax_event_streaming.<locals>.wrapped_generator",
    .kind = Kind::async_generator,
    .returns = "AsyncGenerator[str, None]",
    .stream = &event_lines,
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

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&register_ajax, &create_ajax_event_streaming};

const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace lanthorn::http
