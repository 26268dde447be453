// Data binding: filling a card tree or legacy container with data.
#include "corvane/lanthorn/state.hpp"

#include <string>

namespace lanthorn::binding {

using namespace native;

namespace {

Ref fill_body(const Call& c) {
    RecursionGuard depth;
    State& st = c.state<State>();
    PyObject* fields = c[0];
    PyObject* data = c[1];
    PyObject* inplace = c[2];   // True or False
    PyObject* generate = c[3];  // True or False
    PyObject* hook = c[4];

    Ref card = global(c.module(), st.Card);
    if (isinstance(fields, card.get()))
        return call_method_kw(fields, st.fill, st.kw_inplace_generate, data, inplace, generate);

    // A legacy container: fill its direct children ourselves.
    Ref target = Ref::borrow(fields);
    if (inplace == Py_False) {
        Ref copy = global(c.module(), st.copy);
        Ref deepcopy = getattr(copy.get(), st.deepcopy);
        target = call(deepcopy.get(), fields);
    }
    Ref output_field = global(c.module(), st.OutputField);
    Ref name2field = new_dict();
    Ref children = call_method(target.get(), st.children);
    for_each_element(children.get(), [&](PyObject* child) {
        // An output field is entered without a test; another child only
        // when it has a name and is a card.
        if (!isinstance(child, output_field.get()) && (!hasattr(child, st.name) || !isinstance(child, card.get())))
            return;
        Ref name = getattr(child, st.name);
        set_item(name2field.get(), name.get(), child);
    });

    for_each_item(data, [&](PyObject* key, PyObject* value) {
        if (Ref child = lookup(name2field.get(), key)) call_method(child.get(), st.set_output, value);
    });
    call(hook, target.get(), data);
    if (generate == Py_True) return call_method(target.get(), st.generate);
    return target;
}

Ref fill_hook_body(const Call&) { return none(); }

Ref parse_body(const Call& c) {
    RecursionGuard depth;
    State& st = c.state<State>();
    PyObject* fields = c[0];
    PyObject* data = c[1];
    bool strict = c[2] == Py_True;

    Ref card = global(c.module(), st.Card);
    if (isinstance(fields, card.get())) {
        Ref parsed = call_method(fields, st.parse_all, data);
        if (parsed.get() != Py_None && !PyDict_CheckExact(parsed.get()))
            raise_format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(parsed.get())->tp_name);
        return parsed;
    }

    Ref input_field = global(c.module(), st.InputField);
    Ref input_card = global(c.module(), st.InputCard);
    Ref key2field = new_dict();
    Ref children = call_method(fields, st.children);
    for_each_element(children.get(), [&](PyObject* child) {
        if (isinstance(child, input_field.get()) || isinstance(child, input_card.get())) {
            Ref name = getattr(child, st.name);
            set_item(key2field.get(), name.get(), child);
        }
    });

    // A snapshot of the keys: the walk deletes and rewrites entries.
    Ref keys = own(PyDict_Keys(data));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);  // borrowed: the snapshot is ours alone
        Ref field = lookup(key2field.get(), key);
        if (!field) {
            check(PyDict_DelItem(data, key));
            continue;
        }
        try {
            PyObject* raw = PyDict_GetItemWithError(data, key);
            if (!raw) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
                raise_pending();
            }
            Ref value = Ref::borrow(raw);
            Ref parsed = call_method(field.get(), st.parse, value.get());
            set_item(data, key, parsed.get());
        } catch (PyError& e) {
            // Lenient parsing turns a failed value into None, but an interrupt,
            // an exit request or a cancellation still ends the call.
            if (strict || !e.matches(PyExc_Exception)) throw;
            set_item(data, key, Py_None);
        }
    }
    return Ref::borrow(data);
}

// Appends `text` as a URL query component: the UTF-8 bytes of unreserved
// characters as they are, every other byte as %XX.
void append_quoted(std::string& out, PyObject* text) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) raise_pending();
    static const char hex[] = "0123456789ABCDEF";
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char ch = static_cast<unsigned char>(utf8[i]);
        bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (unreserved) {
            out.push_back(char(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
}

Ref redirect_url_body(const Call& c) {
    PyObject* to = c[0];
    PyObject* params = c.kwargs;
    if (to == Py_None) return none();
    std::string query;
    bool any = false;
    if (params) for_each_item(params, [&](PyObject* key, PyObject* value) {
        if (value == Py_None) return;
        Ref value_text = PyUnicode_CheckExact(value) ? Ref::borrow(value) : own(PyObject_Str(value));
        if (any) query.push_back('&');
        append_quoted(query, key);
        query.push_back('=');
        append_quoted(query, value_text.get());
        any = true;
    });
    if (!any) return Ref::borrow(to);
    Py_ssize_t len = PyUnicode_GET_LENGTH(to);
    const char* sep = "?";
    if (PyUnicode_FindChar(to, '?', 0, len, 1) >= 0)
        sep = len > 0 && PyUnicode_READ_CHAR(to, len - 1) == '&' ? "" : "&";
    Ref tail = own(PyUnicode_FromFormat("%s%s", sep, query.c_str()));
    return own(PyUnicode_Concat(to, tail.get()));
}

const Param fill_params[] = {
    {"fields", "Union[Card, Field]"},
    {"data", "Dict[str, Any]", Check::dict},
    {"inplace", "bool", Check::boolean, defaults::False},
    {"generate", "bool", Check::boolean, defaults::True},
    {"hook", "Callable[[Any, Dict[str, Any]], None]", Check::any, defaults::function(fill_hook)},
};
const Param hook_params[] = {{"a"}, {"b"}};
const Param parse_params[] = {
    {"fields", "Union[Card, Field]"},
    {"data", "Dict[str, Any]", Check::dict},
    {"strict", "bool", Check::boolean, defaults::True},
};
const Param redirect_params[] = {{"to", "Optional[str]", Check::str_or_none}};

}  // namespace

const FunctionDef fill = {
    .name = "fill",
    .qualname = "AsyncPage.fill",
    .doc = "Fill a card or V1 fields with data.\n"
        "\n"
        "        A Card fills itself: the data is handed to its own fill(). Any other\n"
        "        container is filled here: each key of data that names one of its\n"
        "        output children (or a named card among them) is given to that\n"
        "        child's set_output().\n"
        "\n"
        "        Args:\n"
        "            fields (Union[Card, Field]): The card, or the legacy container of fields.\n"
        "            data (Dict[str, Any]): Values by field name.\n"
        "            inplace (bool): Fill the given container instead of a deep copy of it.\n"
        "            generate (bool): Return the generated content instead of the container.\n"
        "            hook (Callable[[Any, Dict[str, Any]], None]): Called with the filled\n"
        "                legacy container and the data; not used for a Card.\n"
        "\n"
        "        Returns:\n"
        "            The generated content, or the filled container.\n"
        "        ",
    .kind = Kind::static_method,
    .params = fill_params,
    .plain = fill_body,
};

const FunctionDef fill_hook = {
    .name = "<lambda>",
    .qualname = "AsyncPage.fill.<locals>.<lambda>",
    .params = hook_params,
    .plain = fill_hook_body,
};

const FunctionDef parse = {
    .name = "parse",
    .qualname = "AsyncPage.parse",
    .doc = "Parse input data into Card or legacy field structure.\n"
        "\n"
        "        A Card parses all of its data itself (parse_all). For any other\n"
        "        container, each submitted key that names one of its input children\n"
        "        is converted by that child's parse(); every other key is removed.\n"
        "        The given dict is changed in place.\n"
        "\n"
        "        Args:\n"
        "            fields (Union[Card, Field]): The card, or the legacy container of fields.\n"
        "            data (Dict[str, Any]): The submitted values by field name.\n"
        "            strict (bool): Raise exceptions on invalid values.\n"
        "\n"
        "        Returns:\n"
        "            Dict[str, Any]: Parsed data dictionary.\n"
        "        ",
    .kind = Kind::static_method,
    .params = parse_params,
    .returns = "Dict[str, Any]",
    .plain = parse_body,
};

const FunctionDef redirect_url = {
    .name = "redirect_url",
    .qualname = "AsyncPage.redirect_url",
    .doc = "Build a redirect URL with optional query parameters.\n"
        "\n"
        "        Parameters whose value is None are left out; names and values are\n"
        "        percent-encoded as URL query components.\n"
        "\n"
        "        Args:\n"
        "            to (Optional[str]): Base URL.\n"
        "            **kwargs: Query parameters.\n"
        "\n"
        "        Returns:\n"
        "            Optional[str]: The URL, or None when to is None.\n"
        "        ",
    .kind = Kind::static_method,
    .params = redirect_params,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .returns = "Optional[str]",
    .plain = redirect_url_body,
};

}  // namespace lanthorn::binding
