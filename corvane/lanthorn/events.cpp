// Client events: sending events to browsers through the page's SocketIO
// manager.
#include "corvane/lanthorn/state.hpp"

#include <iterator>
#include <vector>

namespace lanthorn {

using namespace native;

void print(PyObject* module, std::span<PyObject* const> items, bool to_stderr) {
    State& st = state_of(module);
    Ref print = global(module, st.print);
    Ref file;
    if (to_stderr) {
        Ref sys = global(module, st.sys);
        file = getattr(sys.get(), st.stderr_);
    }
    PyObject* args[8];  // the items and the file
    if (items.size() >= std::size(args)) raise(PyExc_SystemError, "print: too many items");
    size_t n = 0;
    for (PyObject* item : items) args[n++] = item;
    if (file) args[n] = file.get();
    vcall(print.get(), args, n, file ? st.kw_file : nullptr);
}

namespace events {

namespace {

// The page's manager, or the refusal when it has none.
void require_io(State& st, PyObject* self) {
    Ref io = getattr(self, st.io);
    if (io.get() == Py_None) raise(PyExc_RuntimeError, "SocketIO not supported!");
}

// self.io.emit(name, payload, to=to): the awaitable of one send. `io` is read
// again here, after the test in require_io, as the Python methods read it.
Ref send(State& st, PyObject* self, PyObject* name, PyObject* payload, PyObject* to) {
    Ref io = getattr(self, st.io);
    return call_method_kw(io.get(), st.emit, st.kw_to, name, payload, to);
}

Async emit_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    PyObject* event = f.arg(1);
    PyObject* to = f.arg(2);
    require_io(st, self);
    Ref gathered;
    {
        Ref events = PyList_Check(event) ? Ref::borrow(event) : own(PyList_New(1));
        if (!PyList_Check(event)) PyList_SET_ITEM(events.get(), 0, Py_NewRef(event));
        Ref asyncio = global(f.module(), st.asyncio);
        Ref gather = getattr(asyncio.get(), st.gather);
        Ref sends = new_list();
        for_each_element(events.get(), [&](PyObject* record) {
            Ref name = getattr(record, st.name);
            Ref data = getattr(record, st.data);
            Ref pending = send(st, self, name.get(), data.get(), to);
            append(sends.get(), pending.get());
        });
        Ref args = own(PyList_AsTuple(sends.get()));
        gathered = own(PyObject_Call(gather.get(), args.get(), nullptr));
    }
    co_await std::move(gathered);
    co_return none();
}

// What reload, alert and hint print, and the event they then send.
using Line = std::vector<Ref>;
struct Event {
    Ref name, payload;
};

// {"message": message}: the payload that alert and hint start from.
Ref message_payload(State& st, PyObject* message) {
    Ref payload = new_dict();
    set_item(payload.get(), st.message, message);
    return payload;
}

// What reload, alert and hint share: refuse without a manager, print the
// line that `make_line` makes, then start the send to `to` of the event that
// `make_event` makes (its reads come after the print). Returns the send's
// awaitable.
template <class MakeLine, class MakeEvent>
Ref print_then_send(Frame& f, PyObject* to, MakeLine&& make_line, MakeEvent&& make_event) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    require_io(st, self);
    Line line = make_line();
    std::vector<PyObject*> items;
    for (const Ref& item : line) items.push_back(item.get());
    print(f.module(), items);
    Event event = make_event();
    return send(st, self, event.name.get(), event.payload.get(), to);
}

Async reload_body(Frame& f) {
    auto line = [] { return Line{text("Reload: ")}; };
    auto event = [] { return Event{text("corvreload"), new_dict()}; };
    Ref pending = print_then_send(f, f.arg(1), line, event);
    co_await std::move(pending);
    co_return none();
}

Async alert_body(Frame& f) {
    State& st = f.state<State>();
    PyObject *message = f.arg(1), *alert_type = f.arg(2);
    auto line = [&] { return Line{text("Alert: "), Ref::borrow(message), getattr(alert_type, st.value)}; };
    // The event name is the alert's value read again, after the print.
    auto event = [&] { return Event{getattr(alert_type, st.value), message_payload(st, message)}; };
    Ref pending = print_then_send(f, f.arg(3), line, event);
    co_await std::move(pending);
    co_return none();
}

Async hint_body(Frame& f) {
    State& st = f.state<State>();
    PyObject *field = f.arg(1), *message = f.arg(2);
    auto line = [&] { return Line{text("HINT: "), Ref::borrow(field), Ref::borrow(message)}; };
    auto event = [&] {
        Event hint{text("corvhint"), message_payload(st, message)};
        Ref target = getattr(field, st.name);  // read once "message" is in
        set_item(hint.payload.get(), st.target, target.get());
        return hint;
    };
    Ref pending = print_then_send(f, f.arg(3), line, event);
    co_await std::move(pending);
    co_return none();
}

const Param emit_params[] = {
    {"self"}, {"event", "Union[List[SocketIOEvent], SocketIOEvent]"}, {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param reload_params[] = {{"self"}, {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param alert_params[] = {
    {"self"}, {"message", "str", Check::str}, {"alert_type", "AlertType", Check::any, defaults::attribute("AlertType", "DEFAULT")}, {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param hint_params[] = {
    {"self"}, {"field", "Any"}, {"message", "str", Check::str}, {"to", "Optional[str]", Check::str_or_none, defaults::None}};

}  // namespace

const FunctionDef emit = {
    .name = "emit",
    .qualname = "AsyncPage.emit",
    .doc = "Emit SocketIO event(s) to connected clients.\n"
        "\n"
        "        All sends of one call run concurrently.\n"
        "\n"
        "        Args:\n"
        "            event (Union[List[SocketIOEvent], SocketIOEvent]): The event, or a list of events.\n"
        "            to (Optional[str]): Target recipient or broadcast.\n"
        "\n"
        "        Raises:\n"
        "            RuntimeError: If the page has no SocketIO manager.\n"
        "        ",
    .kind = Kind::coroutine,
    .params = emit_params,
    .returns = "None",
    .coroutine = emit_body,
};

const FunctionDef reload = {
    .name = "reload",
    .qualname = "AsyncPage.reload",
    .doc = "Trigger a page reload via SocketIO.\n"
        "\n"
        "        Args:\n"
        "            to (Optional[str]): Target recipient or broadcast.\n"
        "\n"
        "        Raises:\n"
        "            RuntimeError: If the page has no SocketIO manager.\n"
        "        ",
    .kind = Kind::coroutine,
    .params = reload_params,
    .returns = "None",
    .coroutine = reload_body,
};

const FunctionDef alert = {
    .name = "alert",
    .qualname = "AsyncPage.alert",
    .doc = "Send an alert message to the client.\n"
        "\n"
        "        Args:\n"
        "            message (str): The alert text.\n"
        "            alert_type (AlertType): The kind of alert; its value names the event.\n"
        "            to (Optional[str]): Target recipient or broadcast.\n"
        "\n"
        "        Raises:\n"
        "            RuntimeError: If the page has no SocketIO manager.\n"
        "        ",
    .kind = Kind::coroutine,
    .params = alert_params,
    .returns = "None",
    .coroutine = alert_body,
};

const FunctionDef hint = {
    .name = "hint",
    .qualname = "AsyncPage.hint",
    .doc = "Send a hint message for a specific field.\n"
        "\n"
        "        Args:\n"
        "            field (Any): The field the hint is shown at; its name is the target.\n"
        "            message (str): The hint text.\n"
        "            to (Optional[str]): Target recipient or broadcast.\n"
        "\n"
        "        Raises:\n"
        "            RuntimeError: If the page has no SocketIO manager.\n"
        "        ",
    .kind = Kind::coroutine,
    .params = hint_params,
    .returns = "None",
    .coroutine = hint_body,
};

}  // namespace events

}  // namespace lanthorn
