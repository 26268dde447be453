// corvane.fields.containers.tooltip: the TooltipCard container card.
#include "native/api.hpp"
#include "native/function.hpp"
#include "native/runtime.hpp"

namespace tooltip {

using namespace native;

#define TOOLTIP_NAMES(X) X(child) X(children) X(clear) X(comment) X(generate) X(name) X(placement) X(sxMap)

struct State {
    native::Runtime rt;  // must stay first: the shared layer finds it there
#define TOOLTIP_DECLARE(n) PyObject* n;
    TOOLTIP_NAMES(TOOLTIP_DECLARE)
#undef TOOLTIP_DECLARE
    PyObject* s_card;
    PyObject* s_content;
    PyObject* s_data;
    PyObject* s_TooltipCard;

    int init() {
#define TOOLTIP_INTERN(n) \
    if (!(n = PyUnicode_InternFromString(#n))) return -1;
        TOOLTIP_NAMES(TOOLTIP_INTERN)
#undef TOOLTIP_INTERN
        if (!(s_card = PyUnicode_InternFromString("card"))) return -1;
        if (!(s_content = PyUnicode_InternFromString("content"))) return -1;
        if (!(s_data = PyUnicode_InternFromString("data"))) return -1;
        if (!(s_TooltipCard = PyUnicode_InternFromString("TooltipCard"))) return -1;
        return 0;
    }
    void release() {
        rt.clear();
#define TOOLTIP_CLEAR(n) Py_CLEAR(n);
        TOOLTIP_NAMES(TOOLTIP_CLEAR)
#undef TOOLTIP_CLEAR
        Py_CLEAR(s_card);
        Py_CLEAR(s_content);
        Py_CLEAR(s_data);
        Py_CLEAR(s_TooltipCard);
    }
};

inline State& state_of_module(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

namespace {

State& state(const Call& c) { return c.state<State>(); }

// Each body calls the same method of its child, which may be a tooltip
// again (or this very card): the depth is counted as Python counts it.

Ref generate_body(const Call& c) {
    RecursionGuard depth;
    State& st = state(c);
    PyObject* self = c[0];
    Ref result = new_dict();
    set_item(result.get(), st.s_card, st.s_TooltipCard);
    // The child describes itself before the tooltip's own fields are read.
    Ref child = getattr(self, st.child);
    Ref content = call_method(child.get(), st.generate);
    set_item(result.get(), st.s_content, content.get());
    Ref data = new_dict();
    for (PyObject* attr : {st.name, st.comment, st.placement, st.sxMap}) {
        Ref v = getattr(self, attr);
        set_item(data.get(), attr, v.get());
    }
    set_item(result.get(), st.s_data, data.get());
    return result;
}

Ref children_body(const Call& c) {
    RecursionGuard depth;
    State& st = state(c);
    PyObject* self = c[0];
    Ref own_name = getattr(self, st.name);
    Ref cards = new_list();
    if (own_name.get() != Py_None) append(cards.get(), self);
    Ref child = getattr(self, st.child);
    Ref theirs = call_method(child.get(), st.children);
    return own(PyNumber_Add(cards.get(), theirs.get()));
}

Ref clear_body(const Call& c) {
    RecursionGuard depth;
    State& st = state(c);
    Ref child = getattr(c[0], st.child);
    call_method(child.get(), st.clear);
    return none();
}

Ref repr_body(const Call& c) {
    RecursionGuard depth;
    State& st = state(c);
    Ref child = getattr(c[0], st.child);
    return own(PyUnicode_FromFormat("Tooltip(%R)", child.get()));
}

const Param self_only[] = {{"self"}};

const FunctionDef generate_def = {
    "generate",
    "TooltipCard.generate",
    "Describe the card for the browser.\n"
    "\n"
    "        Returns:\n"
    "            dict: \"card\" (always \"TooltipCard\"), \"content\" (the child's own\n"
    "            description) and \"data\" (name, comment, placement and sxMap).\n"
    "        ",
    self_only, 1, nullptr, nullptr, nullptr, generate_body,
};

const FunctionDef children_def = {
    "children",
    "TooltipCard.children",
    "List the named cards of this subtree.\n"
    "\n"
    "        Returns:\n"
    "            list: This card first when it has a name, then the child's children().\n"
    "        ",
    self_only, 1, nullptr, nullptr, nullptr, children_body,
};

const FunctionDef clear_def = {
    "clear",
    "TooltipCard.clear",
    "Clear the child card; the tooltip's own fields are kept.",
    self_only, 1, nullptr, nullptr, nullptr, clear_body,
};

const FunctionDef repr_def = {
    "__repr__", "TooltipCard.__repr__", nullptr, self_only, 1, nullptr, nullptr, nullptr, repr_body,
};

const char tooltip_doc[] =
    "A container card that shows one child card with a tooltip over it.\n"
    "\n"
    "    The browser shows the comment as a short text over the child, at the\n"
    "    preferred placement, with optional style overrides for the child's area\n"
    "    and for the tooltip itself.\n"
    "\n"
    "    Attributes:\n"
    "        child (Card): The card shown as content; the tooltip is shown over it.\n"
    "        comment (str): The tooltip text.\n"
    "        placement (str): Preferred placement of the tooltip relative to the\n"
    "            child: top, bottom, left or right, each plain or with the suffix\n"
    "            \"-start\" or \"-end\". Defaults to \"bottom\".\n"
    "        name (Optional[str]): Identifier of this card for the browser's\n"
    "            references, element id or component key. A named tooltip lists\n"
    "            itself among the named cards of children().\n"
    "        sxMap (Optional[Dict[str, Dict[str, str]]]): Style overrides: under\n"
    "            \"content\" style properties for the child's area, under \"tooltip\"\n"
    "            those of the tooltip. Property names are the browser's style names\n"
    "            in camelCase. Nothing is checked; the values go to the browser as\n"
    "            they are.\n"
    "\n"
    "    Frontend integration:\n"
    "        generate() returns the description that the browser-side component of\n"
    "        the same name reads:\n"
    "\n"
    "            {\"card\": \"TooltipCard\",\n"
    "             \"content\": <the child's description>,\n"
    "             \"data\": {\"name\": ..., \"comment\": ..., \"placement\": ..., \"sxMap\": ...}}\n"
    "\n"
    "    Example:\n"
    "        TooltipCard(\n"
    "            child=TextCard(\"total\", \"42\"),\n"
    "            comment=\"Sum of all orders\",\n"
    "            placement=\"right\",\n"
    "            name=\"total-help\",\n"
    "            sxMap={\"content\": {\"padding\": \"8px\"},\n"
    "                   \"tooltip\": {\"backgroundColor\": \"#eee\"}},\n"
    "        )\n"
    "    ";

constexpr TypeNames type_names = {
    "corvane.fields.containers.tooltip.function",
    "corvane.fields.containers.tooltip.coroutine",
    "corvane.fields.containers.tooltip.coroutine_wrapper",
    "corvane.fields.containers.tooltip.async_generator",
    "corvane.fields.containers.tooltip.async_generator_asend",
};

void run_body(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    import_names(ns, "dataclasses", {"dataclass", "field"}, 0);
    import_names(ns, "typing", {"Dict", "Literal", "Optional"}, 0);
    import_names(ns, "card", {"Card"}, 2);

    Ref cls_ns = new_dict();
    check(PyDict_SetItemString(cls_ns.get(), "__module__", state_of_module(module).rt.module_name));
    Ref qualname = text("TooltipCard");
    check(PyDict_SetItemString(cls_ns.get(), "__qualname__", qualname.get()));
    Ref doc = text(tooltip_doc);
    check(PyDict_SetItemString(cls_ns.get(), "__doc__", doc.get()));
    Ref annotations = new_dict();
    static const char* const fields[][2] = {
        {"child", "Card"},
        {"comment", "str"},
        {"placement",
         "Literal['top-start', 'top', 'top-end', 'bottom-start', 'bottom', 'bottom-end', 'left-start', 'left', "
         "'left-end', 'right-start', 'right', 'right-end']"},
        {"name", "Optional[str]"},
        {"sxMap", "Optional[Dict[Literal['content', 'tooltip'], Dict[str, str]]]"},
    };
    for (auto& f : fields) {
        Ref a = text(f[1]);
        check(PyDict_SetItemString(annotations.get(), f[0], a.get()));
    }
    check(PyDict_SetItemString(cls_ns.get(), "__annotations__", annotations.get()));
    Ref bottom = text("bottom");
    check(PyDict_SetItemString(cls_ns.get(), "placement", bottom.get()));
    check(PyDict_SetItemString(cls_ns.get(), "name", Py_None));
    Ref field = Ref::borrow(dict_get(ns, interned("field").get()));
    Ref kwnames = own(Py_BuildValue("(s)", "default_factory"));
    PyObject* args[] = {reinterpret_cast<PyObject*>(&PyDict_Type)};
    Ref sx = vcall(field.get(), args, 0, kwnames.get());
    check(PyDict_SetItemString(cls_ns.get(), "sxMap", sx.get()));
    for (const FunctionDef* def : {&generate_def, &children_def, &clear_def, &repr_def}) {
        Ref fn = make_function(module, *def);
        check(PyDict_SetItemString(cls_ns.get(), def->name, fn.get()));
    }
    Ref name = text("TooltipCard");
    Ref bases = own(PyTuple_Pack(1, dict_get(ns, interned("Card").get())));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), cls_ns.get());
    Ref dataclass = Ref::borrow(dict_get(ns, interned("dataclass").get()));
    Ref card = call(dataclass.get(), cls.get());
    check(PyDict_SetItemString(ns, "TooltipCard", card.get()));
}

int exec_module(PyObject* module) {
    State& st = state_of_module(module);
    if (init_runtime(module, st.rt, type_names) < 0 || st.init() < 0) return -1;
    return translate(-1, [&] {
        run_body(module);
        return 0;
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    return st ? st->rt.traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st) st->release();
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tooltip", nullptr, sizeof(State), nullptr, module_slots,
    traverse_module,       clear_module, free_module,
};

}  // namespace

}  // namespace tooltip

PyMODINIT_FUNC PyInit_tooltip() { return PyModuleDef_Init(&tooltip::module_def); }
