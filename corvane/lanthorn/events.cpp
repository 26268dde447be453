// Client events: sending events to browsers through the page's SocketIO
// manager.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::events {

using namespace native;

namespace {

// The page's manager, or the refusal when it has none.
void require_io(State& st, PyObject* self) {
    Ref io = getattr(self, st.io);
    if (io.get() == Py_None) raise(PyExc_RuntimeError, "SocketIO not supported!");
}

// print(*items) to the sys.stdout of the moment.
template <class... A>
void print_line(PyObject* module, A... items) {
    State& st = state_of(module);
    Ref print = global(module, st.print);
    call(print.get(), items...);
}

// self.io.emit(name, payload, to=to): the awaitable of one send.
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
            Ref io = getattr(self, st.io);
            Ref name = getattr(record, st.name);
            Ref data = getattr(record, st.data);
            Ref pending = call_method_kw(io.get(), st.emit, st.kw_to, name.get(), data.get(), to);
            append(sends.get(), pending.get());
        });
        Ref args = own(PyList_AsTuple(sends.get()));
        gathered = own(PyObject_Call(gather.get(), args.get(), nullptr));
    }
    co_await std::move(gathered);
    co_return none();
}

Async reload_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    require_io(st, self);
    Ref pending;
    {
        Ref label = text("Reload: ");
        print_line(f.module(), label.get());
        Ref name = text("corvreload");
        Ref payload = new_dict();
        pending = send(st, self, name.get(), payload.get(), f.arg(1));
    }
    co_await std::move(pending);
    co_return none();
}

Async alert_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    PyObject* message = f.arg(1);
    PyObject* alert_type = f.arg(2);
    require_io(st, self);
    Ref pending;
    {
        Ref label = text("Alert: ");
        Ref value = getattr(alert_type, st.value);
        print_line(f.module(), label.get(), message, value.get());
        Ref name = getattr(alert_type, st.value);
        Ref payload = new_dict();
        set_item(payload.get(), st.message, message);
        pending = send(st, self, name.get(), payload.get(), f.arg(3));
    }
    co_await std::move(pending);
    co_return none();
}

Async hint_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    PyObject* field = f.arg(1);
    PyObject* message = f.arg(2);
    require_io(st, self);
    Ref pending;
    {
        Ref label = text("HINT: ");
        print_line(f.module(), label.get(), field, message);
        Ref name = text("corvhint");
        Ref payload = new_dict();
        set_item(payload.get(), st.message, message);
        Ref target = getattr(field, st.name);
        set_item(payload.get(), st.target, target.get());
        pending = send(st, self, name.get(), payload.get(), f.arg(3));
    }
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

}  // namespace lanthorn::events
