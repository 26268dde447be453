// corvane.fields.containers.tooltip: the TooltipCard container card.
#include "native/core/api.hpp"
#include "native/function/function.hpp"
#include "native/module/module.hpp"
#include "native/core/runtime.hpp"

namespace tooltip {

using namespace native;

// The interned names the bodies use: member and text.
// clang-format off
#define TOOLTIP_NAMES(X, T)         \
    X(child, "child")               \
    X(children, "children")         \
    X(clear, "clear")               \
    X(comment, "comment")           \
    X(generate, "generate")         \
    X(name, "name")                 \
    X(placement, "placement")       \
    X(sxMap, "sxMap")               \
    X(s_card, "card")               \
    X(s_content, "content")         \
    X(s_data, "data")               \
    X(s_TooltipCard, "TooltipCard") \
    X(Card, "Card")                 \
    X(dataclass, "dataclass")
// clang-format on

struct Names {
    // Both kinds of list entry become one plain member here. The same list is expanded again for
    // names_table, so a name added to it gets its member and its table row together.
    TOOLTIP_NAMES(NATIVE_NAME_MEMBER, NATIVE_NAME_MEMBER)
};

// Per-module state: init() fills the names, the bodies read them through state_of, and release()
// gives them up.
struct State {
    Runtime rt;  // first: the module kit checks it
    Names names;

    // The module kit's calls: the state's own part.
    int init();
    void release();
};

namespace {

// The list's last expansion, so it has to stay above the #undef.
constexpr NameDef<Names> names_table[] = {TOOLTIP_NAMES(NATIVE_NAME, NATIVE_NAMES_TUPLE)};
#undef TOOLTIP_NAMES

// Returns a reference into the module's state, not a copy; it must not outlive that state.
const Names& names(const Call& c) { return state_of<State>(c).names; }

// Each body calls the same method of its child, which may be a tooltip
// again (or this very card): the depth is counted as Python counts it.

Ref generate_body(const Call& c) {
    // Held until the body returns or throws, so the nested generate() call below runs while this
    // level is still counted.
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    Ref result = new_dict();
    // A constant, not the type's name: a subclass that inherits this method still reports
    // "TooltipCard".
    set_item(result.get(), nm.s_card, nm.s_TooltipCard);
    // The child describes itself before the tooltip's own fields are read.
    Ref child = getattr(self, nm.child);
    // Looked up by name at run time, so an override in the child's class is honoured. The result
    // is stored without a check of its type.
    Ref content = call_method(child.get(), nm.generate);
    set_item(result.get(), nm.s_content, content.get());
    Ref data = new_dict();
    // Each name object serves twice, as the attribute to read and as the key to store under, so
    // the keys can't drift from the attribute names. The values go in uncopied: changing "sxMap"
    // in the returned data changes the card's own dict.
    for (PyObject* attr : {nm.name, nm.comment, nm.placement, nm.sxMap}) {
        Ref v = getattr(self, attr);
        set_item(data.get(), attr, v.get());
    }
    set_item(result.get(), nm.s_data, data.get());
    return result;
}

// Builds the list from the outside in. A tooltip named "a" around an unnamed tooltip whose child
// returns [x] gives [a] + ([] + [x]), that is [a, x].
Ref children_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    Ref own_name = getattr(self, nm.name);
    Ref cards = new_list();
    // The test is identity with None, not truth, so a card with an empty name is still listed.
    if (own_name.get() != Py_None) append(cards.get(), self);
    Ref child = getattr(self, nm.child);
    Ref theirs = call_method(child.get(), nm.children);
    // Adding makes a new list, so a list that the child keeps and hands out is not changed. A
    // child that returns a tuple ends in a TypeError, as list + tuple does in Python.
    return own(PyNumber_Add(cards.get(), theirs.get()));
}

Ref clear_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    Ref child = getattr(c[0], nm.child);
    // Whatever the child returns is dropped; the caller gets None.
    call_method(child.get(), nm.clear);
    return none();
}

Ref repr_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    Ref child = getattr(c[0], nm.child);
    // %R runs the child's own repr, so nested tooltips print as Tooltip(Tooltip(...)).
    return own(PyUnicode_FromFormat("Tooltip(%R)", child.get()));
}

// Shared by the four definitions below, which is why their bodies find the card at c[0].
const Param self_only[] = {{"self"}};

const FunctionDef generate_def = {
    .name = "generate",
    .qualname = "TooltipCard.generate",
    .doc = "Describe the card for the browser.\n"
           "\n"
           "        Returns:\n"
           "            dict: \"card\" (always \"TooltipCard\"), \"content\" (the child's own\n"
           "            description) and \"data\" (name, comment, placement and sxMap).\n"
           "        ",
    .params = self_only,
    .plain = generate_body,
};

const FunctionDef children_def = {
    .name = "children",
    .qualname = "TooltipCard.children",
    .doc = "List the named cards of this subtree.\n"
           "\n"
           "        Returns:\n"
           "            list: This card first when it has a name, then the child's children().\n"
           "        ",
    .params = self_only,
    .plain = children_body,
};

const FunctionDef clear_def = {
    .name = "clear",
    .qualname = "TooltipCard.clear",
    .doc = "Clear the child card; the tooltip's own fields are kept.",
    .params = self_only,
    .plain = clear_body,
};

// Defined in the class body, so dataclass keeps it instead of generating a field-by-field repr.
const FunctionDef repr_def = {
    .name = "__repr__",
    .qualname = "TooltipCard.__repr__",
    .params = self_only,
    .plain = repr_body,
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

// The order matters: dataclass takes the fields as constructor arguments in this order and rejects
// one without a default after one with a default. TooltipCard(card, "hi") thus leaves placement
// "bottom" and name None. sxMap uses a factory because dataclass refuses a plain dict as a
// default, which instances would share. The annotations are text and dataclass does not enforce
// them, so a placement outside the Literal is accepted.
const FieldDef tooltip_fields[] = {
    {"child", "Card"},
    {"comment", "str"},
    {"placement",
     "Literal['top-start', 'top', 'top-end', 'bottom-start', 'bottom', 'bottom-end', 'left-start', 'left', "
     "'left-end', 'right-start', 'right', 'right-end']",
     defaults::text("bottom")},
    {"name", "Optional[str]", defaults::None},
    {"sxMap", "Optional[Dict[Literal['content', 'tooltip'], Dict[str, str]]]", defaults::dict_factory},
};

// The methods of TooltipCard, in the order of the class body.
const FunctionDef* const tooltip_methods[] = {&generate_def, &children_def, &clear_def, &repr_def};

// Follows the steps of a Python module with one decorated class: imports, class body, class
// creation, then binding the name.
void run_body(PyObject* module) {
    const Names& nm = state_of<State>(module).names;
    PyObject* ns = PyModule_GetDict(module);  // borrowed: the module owns it
    import_names(ns, "dataclasses", {"dataclass", "field"}, 0);
    import_names(ns, "typing", {"Dict", "Literal", "Optional"}, 0);
    // The last argument is the import level: 2 acts like "from ..card import Card", while 0 above
    // is an absolute import.
    import_names(ns, "card", {"Card"}, 2);

    Ref cls_ns = class_namespace(module, "TooltipCard", tooltip_doc);
    // Fields and methods must be in the namespace before make_class, since dataclass works from
    // what the finished class body holds.
    add_fields(module, cls_ns.get(), tooltip_fields);
    add_methods(module, cls_ns.get(), tooltip_methods);
    // Read back from the module's globals, so the imports above must already have run.
    Ref card = global(module, nm.Card);
    Ref dataclass = global(module, nm.dataclass);
    Ref cls = make_class("TooltipCard", card.get(), cls_ns.get(), dataclass.get());
    // Bound last: if an earlier step throws, the module never exposes a partly built class.
    set_item(ns, nm.s_TooltipCard, cls.get());
}

// Passed as a template argument to native::Module in the entry point, so its contents are fixed at
// compile time.
constexpr ModuleTraits traits = {
    "tooltip",
    {
        "corvane.fields.containers.tooltip.function",
        // No coroutines or async generators: only the function type.
    },
    run_body,
};

}  // namespace

}  // namespace tooltip

// init and release use the same table, so the names that one fills are the names the other clears.
int tooltip::State::init() { return intern_names(names, names_table); }
void tooltip::State::release() { clear_names(names, names_table); }

// The entry point the interpreter looks up by name.
PyMODINIT_FUNC PyInit_tooltip();
// The part after PyInit_ must match the last component of the module's import name, or the
// interpreter does not find the function.
PyMODINIT_FUNC PyInit_tooltip() { return native::Module<tooltip::State, tooltip::traits>::init(); }
