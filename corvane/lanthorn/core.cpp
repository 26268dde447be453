// Page core: construction, card discovery, content and processing hooks.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::core {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define CORE_NAMES(X, T)                                \
    X(AsyncPage, "AsyncPage")                           \
    X(Card, "Card")                                     \
    X(__init__, "__init__")                             \
    X(__name__, "__name__")                             \
    X(_get_io_cards, "_get_io_cards")                   \
    X(ajax_get, "ajax_get")                             \
    X(ajax_post, "ajax_post")                           \
    X(broker, "broker")                                 \
    X(cache, "cache")                                   \
    X(children, "children")                             \
    X(compiled, "compiled")                             \
    X(fields, "fields")                                 \
    X(fill, "fill")                                     \
    X(generate_events, "generate_events")               \
    X(get_content, "get_content")                       \
    X(getmembers, "getmembers")                         \
    X(global_data, "global_data")                       \
    X(inspect, "inspect")                               \
    X(io, "io")                                         \
    X(is_typed, "is_typed")                             \
    X(name, "name")                                     \
    X(use_centrifuge_support, "use_centrifuge_support") \
    X(use_socketio_support, "use_socketio_support")
// clang-format on
LANTHORN_UNIT_NAMES(core, CORE_NAMES)
#undef CORE_NAMES

Ref init_body(const Call& c) {
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* is_typed = c[1];  // already reduced to its truth value
    // The cooperative parent call: super(AsyncPage, self).__init__().
    Ref cls = global(c.module(), nm.AsyncPage);
    // The class comes from the module's globals and not from the type of self. With the type of
    // self, a subclass instance would find AsyncPage.__init__ as its own parent again and recurse
    // without end.
    Ref parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), cls.get(), self);
    call_method(parent.get(), nm.__init__);
    // The attributes are set only after the parent initialiser has returned, so if that raises,
    // the page gets none of them from here.
    setattr(self, nm.is_typed, is_typed);
    for (PyObject* attr : {nm.global_data, nm.ajax_post, nm.ajax_get}) {
        // Each pass makes its own dict. One dict shared by the three attributes would mix the
        // handlers that register_ajax in http.cpp stores separately in ajax_post and ajax_get.
        Ref d = new_dict();
        setattr(self, attr, d.get());
    }
    // These must exist even while unset: require_io in events.cpp reads io and takes None to mean
    // that there is no manager. A missing attribute would fail there with AttributeError instead
    // of its RuntimeError.
    for (PyObject* attr : {nm.io, nm.broker, nm.cache, nm.compiled}) setattr(self, attr, Py_None);
    return none();
}

// The order here fixes the indexes in init_body: self is c[0] and is_typed is c[1]. Leaving
// is_typed out gives False.
const Param init_params[] = {{"self"}, {"is_typed", "bool", Check::boolean, defaults::False}};

// Collects the Card instances reachable as attributes of the page, inherited ones included.
// inspect.getmembers sorts by name, so the dict is in name order and not in order of definition,
// and properties of the page are evaluated on the way.
Ref get_possible_fields_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    Ref inspect = global(c.module(), nm.inspect);
    Ref getmembers = getattr(inspect.get(), nm.getmembers);
    Ref members = call(getmembers.get(), c[0]);
    Ref card = global(c.module(), nm.Card);
    Ref result = new_dict();
    for_each_pair(members.get(), [&](PyObject* name, PyObject* value) {
        // The length test must come first, since reading characters 0 and 1 needs at least two of
        // them. Only the start of the name counts: "__x" is skipped, while "_x" and the
        // one-character "_" go on to the type test.
        bool dunder = PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
                      PyUnicode_READ_CHAR(name, 1) == '_';
        if (!dunder && isinstance(value, card.get())) set_item(result.get(), name, value);
    });
    return result;
}

// The public entry: it checks that the page has fields, leaves the selection to _get_io_cards and
// then checks the type of what comes back.
Ref get_io_cards_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    // init_body does not set fields, so a page that gets it from nowhere else ends here.
    if (!hasattr(self, nm.fields)) {
        // The name is that of the instance's own class, so for a subclass called Shop the message
        // reads "In Shop" and not "In AsyncPage".
        Ref cls_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), nm.__name__);
        raise_format(PyExc_NotImplementedError, "In %S", cls_name.get());
    }
    Ref fields = getattr(self, nm.fields);  // read again after the test, as hasattr() then self.fields
    // The helper is looked up on self, so a subclass can replace it. That is why its result is
    // checked below although the helper in this unit returns a list.
    Ref cards = call_method(self, nm._get_io_cards, fields.get());
    // The test is for an exact list: a list subclass is refused too, and a tuple gives "Expected
    // list, got tuple". None passes through to the caller.
    if (cards.get() != Py_None && !PyList_CheckExact(cards.get()))
        raise_format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(cards.get())->tp_name);
    return cards;
}

// An attribute that exists and is true; AttributeError means absent.
bool flag_set(PyObject* o, PyObject* name) {
    Ref v = getattr_opt(o, name);
    // The null test guards truthy, because an absent attribute leaves no object to test.
    return v && truthy(v.get());
}

Ref get_io_cards_helper_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    // c[0] is the card itself, since this is a static method without self. Elements are taken as
    // children() yields them; nothing here descends into their own children.
    Ref children = call_method(c[0], nm.children);
    Ref result = new_list();
    for_each_element(children.get(), [&](PyObject* element) {
        // This return leaves only the lambda, so the loop goes on with the next element. An
        // element without a name is dropped even if it has a support flag set.
        if (!hasattr(element, nm.name)) return;
        // One true flag is enough, and the element is appended once even if both are true. The
        // second flag is not read when the first is true.
        if (flag_set(element, nm.use_socketio_support) || flag_set(element, nm.use_centrifuge_support))
            append(result.get(), element);
    });
    // With no match this is an empty list, not None, so callers can iterate over it directly.
    return result;
}

// Coroutine bodies that await nothing: they run at the coroutine's first step.
Ref get_content_body(const Call& c) {
    const Names& nm = names(c);
    PyObject* self = c[0];
    if (!hasattr(self, nm.fields)) raise_empty(PyExc_NotImplementedError);
    Ref fields = getattr(self, nm.fields);  // read again after the test, on purpose
    Ref data = new_dict();
    // The caller gets what fill returns, not the dict passed in, so a fill that only wrote into
    // the dict and returned None would yield None. The dict is new for each call, so no content
    // carries over between requests.
    return call_method(self, nm.fill, fields.get(), data.get());
}

// Its own Compilation makes the events (compilation.cpp).
Async get_compiled_events_body(Frame& f) {
    const Names& nm = names(f);
    PyObject* self = f.arg(0);
    // Read before the await: a compilation finishing meanwhile does not count.
    PyObject* compiled = f.keep(getattr(self, nm.compiled));
    // Declared outside the block so that it outlives meth and kwargs, which are released before
    // the coroutine suspends.
    Ref pending;
    {
        Ref meth = getattr(self, nm.get_content);
        // The copy keeps get_content from sharing the dict held by the frame. Without keywords
        // f.kwargs() is null, which PyDict_Copy does not accept, hence the new dict.
        Ref kwargs = f.kwargs() ? own(PyDict_Copy(f.kwargs())) : new_dict();
        // PyObject_Call needs a real tuple for the positional arguments even when there are none.
        // State::init creates this one once, and self is already bound in meth.
        pending = own(PyObject_Call(meth.get(), state_of<State>(f).empty_tuple, kwargs.get()));
    }
    Ref content = co_await std::move(pending);
    // This uses the object read before the await, even if the page's compiled attribute was
    // replaced in the meantime.
    co_return call_method(compiled, nm.generate_events, content.get());
}

// As process is declared a coroutine, the error appears when the coroutine is awaited, not when
// process() is called.
Ref process_body(const Call&) { raise_empty(PyExc_NotImplementedError); }

const Param self_only[] = {{"self"}};
const Param fields_param[] = {{"fields", "Card"}};

}  // namespace

const FunctionDef init = {
    .name = "__init__",
    .qualname = "AsyncPage.__init__",
    .params = init_params,
    .returns = "None",
    .plain = init_body,
};

const FunctionDef get_possible_fields = {
    .name = "get_possible_fields",
    .qualname = "AsyncPage.get_possible_fields",
    .params = self_only,
    .returns = "Dict[str, Card]",
    .plain = get_possible_fields_body,
};

const FunctionDef get_io_cards = {
    .name = "get_io_cards",
    .qualname = "AsyncPage.get_io_cards",
    .doc = "Return all cards that support IO events (SocketIO or Centrifuge).\n"
           "\n"
           "        Returns:\n"
           "            List[Card]: The cards of the page's fields that take part in live IO events.\n"
           "\n"
           "        Raises:\n"
           "            NotImplementedError: If the page has no fields.\n"
           "            TypeError: If the helper returns neither a list nor None.\n"
           "        ",
    .params = self_only,
    .returns = "List[Card]",
    .plain = get_io_cards_body,
};

const FunctionDef get_io_cards_helper = {
    .name = "_get_io_cards",
    .qualname = "AsyncPage._get_io_cards",
    .doc = "Helper to extract IO-enabled cards from a Card object.\n"
           "\n"
           "        Args:\n"
           "            fields (Card): The root card; only what its children() yields is examined.\n"
           "\n"
           "        Returns:\n"
           "            List[Card]: The named elements with SocketIO or Centrifuge support, in order.\n"
           "        ",
    .kind = Kind::static_method,
    .params = fields_param,
    .returns = "List[Card]",
    .plain = get_io_cards_helper_body,
};

// A coroutine with a .plain body, which fits only because get_content_body has no co_await. A body
// that awaits takes a Frame and goes under .coroutine, as in get_compiled_events.
const FunctionDef get_content = {
    .name = "get_content",
    .qualname = "AsyncPage.get_content",
    .doc = "Return filled content of the page.\n"
           "\n"
           "        Args:\n"
           "            **kwargs: Accepted and ignored.\n"
           "\n"
           "        Returns:\n"
           "            dict: Page content.\n"
           "\n"
           "        Raises:\n"
           "            NotImplementedError: If the page has no fields.\n"
           "        ",
    .kind = Kind::coroutine,
    .params = self_only,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .plain = get_content_body,
};

const FunctionDef get_compiled_events = {
    .name = "get_compiled_events",
    .qualname = "AsyncPage.get_compiled_events",
    .doc = "Return precompiled events for the page.\n"
           "\n"
           "        Args:\n"
           "            **kwargs: Passed on to get_content().\n"
           "\n"
           "        Returns:\n"
           "            The page content turned into update events by the page's Compilation.\n"
           "        ",
    .kind = Kind::coroutine,
    .params = self_only,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .coroutine = get_compiled_events_body,
};

const FunctionDef process = {
    .name = "process",
    .qualname = "AsyncPage.process",
    .doc = "Process form submission.\n"
           "\n"
           "        Args:\n"
           "            **data: The submitted values.\n"
           "\n"
           "        Raises:\n"
           "            NotImplementedError: Page classes that accept submissions override this method.\n"
           "        ",
    .kind = Kind::coroutine,
    .params = self_only,
    .varkw = "data",
    .varkw_annotation = "Any",
    .plain = process_body,
};

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&init,        &get_possible_fields, &get_io_cards, &get_io_cards_helper,
                                      &get_content, &get_compiled_events, &process};

// run_body in module.cpp joins the methods of the units to build AsyncPage, so a FunctionDef left
// out of the array above never reaches the class.
const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace lanthorn::core
