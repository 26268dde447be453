// Data binding: filling a card tree or legacy container with data.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::binding {

using namespace native;

namespace {

Ref fill_body(const Call& c) {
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
    Ref it = own(PyObject_GetIter(children.get()));
    while (Ref child = Ref::steal(PyIter_Next(it.get()))) {
        Ref name;
        if (isinstance(child.get(), output_field.get())) {
            name = getattr(child.get(), st.name);
        } else {
            if (!hasattr(child.get(), st.name) || !isinstance(child.get(), card.get())) continue;
            name = getattr(child.get(), st.name);
        }
        set_item(name2field.get(), name.get(), child.get());
    }
    if (PyErr_Occurred()) raise_pending();

    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(data);
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        // The calls below may run any code; hold on to the entry meanwhile.
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        PyObject* child = dict_get(name2field.get(), key.get());
        if (child) {
            Ref keep = Ref::borrow(child);
            call_method(child, st.set_output, value.get());
        }
        if (PyDict_GET_SIZE(data) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    call(hook, target.get(), data);
    if (generate == Py_True) return call_method(target.get(), st.generate);
    return target;
}

Ref fill_hook_body(const Call&) { return none(); }

const Param fill_params[] = {
    {"fields", "Union[Card, Field]"},
    {"data", "Dict[str, Any]", Check::dict},
    {"inplace", "bool", Check::boolean},
    {"generate", "bool", Check::boolean},
    {"hook", "Callable[[Any, Dict[str, Any]], None]"},
};
const Param hook_params[] = {{"a"}, {"b"}};

}  // namespace

const FunctionDef fill = {
    "fill",
    "AsyncPage.fill",
    "Fill a card or V1 fields with data.\n"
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
    fill_params,
    5,
    nullptr,
    nullptr,
    nullptr,
    fill_body,
};

const FunctionDef fill_hook = {
    "<lambda>", "AsyncPage.fill.<locals>.<lambda>", nullptr, hook_params, 2, nullptr, nullptr, nullptr,
    fill_hook_body,
};

}  // namespace lanthorn::binding
