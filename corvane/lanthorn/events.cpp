// Client events: sending events to browsers through the page's SocketIO
// manager.
#include "corvane/lanthorn/state.hpp"

#include <iterator>
#include <vector>

namespace lanthorn {

using namespace native;

namespace events {

namespace {

// The names this unit's bodies look up.
// clang-format off
#define EVENTS_NAMES(X, T) \
    X(asyncio, "asyncio")  \
    X(data, "data")        \
    X(emit, "emit")        \
    X(gather, "gather")    \
    X(io, "io")            \
    X(message, "message")  \
    X(name, "name")        \
    X(print, "print")      \
    X(stderr_, "stderr")   \
    X(sys, "sys")          \
    X(target, "target")    \
    X(value, "value")      \
    T(kw_file, "file")     \
    T(kw_to, "to")
// clang-format on
LANTHORN_UNIT_NAMES(events, EVENTS_NAMES)
#undef EVENTS_NAMES

}  // namespace
}  // namespace events

void print(PyObject* module, std::span<PyObject* const> items, bool to_stderr) {
    const events::Names& nm = events::names(module);
    Ref print = global(module, nm.print);
    Ref file;
    if (to_stderr) {
        Ref sys = global(module, nm.sys);
        file = getattr(sys.get(), nm.stderr_);
    }
    PyObject* args[8];  // the items and the file
    if (items.size() >= std::size(args)) raise(PyExc_SystemError, "print: too many items");
    size_t n = 0;
    for (PyObject* item : items) args[n++] = item;
    if (file) args[n] = file.get();
    vcall(print.get(), args, n, file ? nm.kw_file : nullptr);
}

namespace events {

namespace {

// Refuses a page without a SocketIO manager (its `io` is None).
void require_io(const Names& nm, PyObject* self) {
    Ref io = getattr(self, nm.io);
    if (io.get() == Py_None) raise(PyExc_RuntimeError, "SocketIO not supported!");
}

// The event name and payload of one send.
struct Event {
    Ref name, payload;
};

// io.emit(name, payload, to=to): the awaitable of one send. `io` is read
// again here, after the test in require_io, and before `make_event` reads
// the arguments; `emit` is looked up by the call.
template <class MakeEvent>
Ref send(const Names& nm, PyObject* self, PyObject* to, MakeEvent make_event) {
    Ref io = getattr(self, nm.io);
    Event event = make_event();
    return call_method_kw(io.get(), nm.emit, nm.kw_to, event.name.get(), event.payload.get(), to);
}

Async emit_body(Frame& f) {
    const Names& nm = names(f);
    PyObject* self = f.arg(0);
    PyObject* event = f.arg(1);
    PyObject* to = f.arg(2);
    require_io(nm, self);
    Ref gathered;
    {
        Ref events = PyList_Check(event) ? Ref::borrow(event) : own(PyList_New(1));
        if (!PyList_Check(event)) PyList_SET_ITEM(events.get(), 0, Py_NewRef(event));
        Ref asyncio = global(f.module(), nm.asyncio);
        Ref gather = getattr(asyncio.get(), nm.gather);
        Ref sends = new_list();
        for_each_element(events.get(), [&](PyObject* record) {
            Ref pending = send(nm, self, to, [&] {
                Ref name = getattr(record, nm.name);
                return Event{std::move(name), getattr(record, nm.data)};
            });
            append(sends.get(), pending.get());
        });
        Ref args = own(PyList_AsTuple(sends.get()));
        gathered = own(PyObject_Call(gather.get(), args.get(), nullptr));
    }
    co_await std::move(gathered);
    co_return none();
}

// What reload, alert and hint print.
using Line = std::vector<Ref>;

// {"message": message}: the payload that alert and hint start from.
Ref message_payload(const Names& nm, PyObject* message) {
    Ref payload = new_dict();
    set_item(payload.get(), nm.message, message);
    return payload;
}

// What reload, alert and hint share: refuse without a manager, print the
// line that `make_line` makes, then send the event that `make_event` makes
// (its reads come after the print) to the argument `to_arg`.
template <Line (*make_line)(Frame&), Event (*make_event)(Frame&), size_t to_arg>
Async print_then_send(Frame& f) {
    const Names& nm = names(f);
    PyObject* self = f.arg(0);
    require_io(nm, self);
    Ref pending;
    {
        Line line = make_line(f);
        std::vector<PyObject*> items;
        for (const Ref& item : line) items.push_back(item.get());
        print(f.module(), items);
        pending = send(nm, self, f.arg(to_arg), [&] { return make_event(f); });
    }
    co_await std::move(pending);
    co_return none();
}

Line reload_line(Frame&) { return Line{text("Reload: ")}; }
Event reload_event(Frame&) { return Event{text("corvreload"), new_dict()}; }

// alert(message, alert_type, to)
Line alert_line(Frame& f) {
    const Names& nm = names(f);
    return Line{text("Alert: "), Ref::borrow(f.arg(1)), getattr(f.arg(2), nm.value)};
}
// The event name is the alert's value read again, after the print.
Event alert_event(Frame& f) {
    const Names& nm = names(f);
    return Event{getattr(f.arg(2), nm.value), message_payload(nm, f.arg(1))};
}

// hint(field, message, to)
Line hint_line(Frame& f) { return Line{text("HINT: "), Ref::borrow(f.arg(1)), Ref::borrow(f.arg(2))}; }
Event hint_event(Frame& f) {
    const Names& nm = names(f);
    Event hint{text("corvhint"), message_payload(nm, f.arg(2))};
    Ref target = getattr(f.arg(1), nm.name);  // read once "message" is in
    set_item(hint.payload.get(), nm.target, target.get());
    return hint;
}

const Param emit_params[] = {{"self"},
                             {"event", "Union[List[SocketIOEvent], SocketIOEvent]"},
                             {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param reload_params[] = {{"self"}, {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param alert_params[] = {{"self"},
                              {"message", "str", Check::str},
                              {"alert_type", "AlertType", Check::any, defaults::attribute("AlertType", "DEFAULT")},
                              {"to", "Optional[str]", Check::str_or_none, defaults::None}};
const Param hint_params[] = {{"self"},
                             {"field", "Any"},
                             {"message", "str", Check::str},
                             {"to", "Optional[str]", Check::str_or_none, defaults::None}};

}  // namespace

// The end of every sending method's docstring: its `to` and its refusal.
#define SENDS_DOC_TAIL \
    "            to (Optional[str]): Target recipient or broadcast.\n" \
    "\n" \
    "        Raises:\n" \
    "            RuntimeError: If the page has no SocketIO manager.\n" \
    "        "

const FunctionDef emit = {
    .name = "emit",
    .qualname = "AsyncPage.emit",
    .doc =
        "Emit SocketIO event(s) to connected clients.\n"
        "\n"
        "        All sends of one call run concurrently.\n"
        "\n"
        "        Args:\n"
        "            event (Union[List[SocketIOEvent], SocketIOEvent]): The event, or a list of events.\n" SENDS_DOC_TAIL,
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
           "        Args:\n" SENDS_DOC_TAIL,
    .kind = Kind::coroutine,
    .params = reload_params,
    .returns = "None",
    .coroutine = print_then_send<reload_line, reload_event, 1>,
};

const FunctionDef alert = {
    .name = "alert",
    .qualname = "AsyncPage.alert",
    .doc = "Send an alert message to the client.\n"
           "\n"
           "        Args:\n"
           "            message (str): The alert text.\n"
           "            alert_type (AlertType): The kind of alert; its value names the event.\n" SENDS_DOC_TAIL,
    .kind = Kind::coroutine,
    .params = alert_params,
    .returns = "None",
    .coroutine = print_then_send<alert_line, alert_event, 3>,
};

const FunctionDef hint = {
    .name = "hint",
    .qualname = "AsyncPage.hint",
    .doc = "Send a hint message for a specific field.\n"
           "\n"
           "        Args:\n"
           "            field (Any): The field the hint is shown at; its name is the target.\n"
           "            message (str): The hint text.\n" SENDS_DOC_TAIL,
    .kind = Kind::coroutine,
    .params = hint_params,
    .returns = "None",
    .coroutine = print_then_send<hint_line, hint_event, 3>,
};

#undef SENDS_DOC_TAIL

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&emit, &reload, &alert, &hint};

const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace events

}  // namespace lanthorn
