// Start-up of corvane.lanthorn: the module body and the creation of its
// classes.
#include "corvane/lanthorn/state.hpp"
#include "native/dataclass.hpp"

namespace lanthorn {

using namespace native;

Ref global(PyObject* module, PyObject* name) {
    PyObject* v = dict_get(PyModule_GetDict(module), name);
    if (!v) v = dict_get(PyEval_GetBuiltins(), name);
    if (!v) raise_format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::borrow(v);
}

namespace {
PyObject* make_names(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(Py_ssize_t(names.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}
}  // namespace

int State::init() {
#define LANTHORN_INTERN(n) \
    if (!(n = PyUnicode_InternFromString(#n))) return -1;
    LANTHORN_NAMES(LANTHORN_INTERN)
#undef LANTHORN_INTERN
#define LANTHORN_INTERN_TEXT(n, s) \
    if (!(n = PyUnicode_InternFromString(s))) return -1;
    LANTHORN_TEXTS(LANTHORN_INTERN_TEXT)
#undef LANTHORN_INTERN_TEXT
#define LANTHORN_TUPLE(n, ...) \
    if (!(n = make_names({__VA_ARGS__}))) return -1;
    LANTHORN_KWNAMES(LANTHORN_TUPLE)
#undef LANTHORN_TUPLE
    if (!(empty_tuple = PyTuple_New(0))) return -1;
    return 0;
}

int State::traverse(visitproc visit, void* arg) {
    Py_VISIT(wrapped_generator);
    return rt.traverse(visit, arg);
}

void State::clear() {
    rt.clear();
#define LANTHORN_CLEAR(n) Py_CLEAR(n);
    LANTHORN_NAMES(LANTHORN_CLEAR)
#undef LANTHORN_CLEAR
#define LANTHORN_CLEAR_TEXT(n, ...) Py_CLEAR(n);
    LANTHORN_TEXTS(LANTHORN_CLEAR_TEXT)
    LANTHORN_KWNAMES(LANTHORN_CLEAR_TEXT)
#undef LANTHORN_CLEAR_TEXT
    Py_CLEAR(empty_tuple);
    Py_CLEAR(wrapped_generator);
}

namespace {

constexpr TypeNames type_names = {
    "corvane.lanthorn.function",
    "corvane.lanthorn.coroutine",
    "corvane.lanthorn.coroutine_wrapper",
    "corvane.lanthorn.async_generator",
    "corvane.lanthorn.async_generator_asend",
};

const char page_doc[] =
    "Base class for asynchronous pages.\n"
    "\n"
    "    Provides methods for:\n"
    "        - filling and parsing data\n"
    "        - generating events\n"
    "        - SocketIO or Centrifuge integration\n"
    "        - caching via Redis\n"
    "        - AJAX registration\n"
    "    ";

// The module body's statements, each binding into the namespace `ns`.
class Body {
public:
    explicit Body(PyObject* module) : module_(module), ns_(PyModule_GetDict(module)) {}

    // import a, b, c
    void import(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            Ref name = interned(n);
            Ref mod = import_module(name.get(), ns_, nullptr, 0);
            set_item(ns_, name.get(), mod.get());
        }
    }

    // from <module> import names; `level` 1 for the package of this module.
    void from(const char* module, std::initializer_list<const char*> names, int level = 0) {
        import_names(ns_, module, names, level);
    }

    // try: <step> except Exception: print(message, file=sys.stderr)
    template <class F>
    void probe(const char* message, F&& step) {
        try {
            step();
        } catch (PyError& e) {
            if (!e.matches(PyExc_Exception)) throw;
            Ref sys = global(module_, state_of(module_).sys);
            Ref stderr_ = getattr(sys.get(), interned("stderr").get());
            Ref print = Ref::borrow(dict_get(PyEval_GetBuiltins(), interned("print").get()));
            Ref line = text(message);
            Ref kwnames = own(Py_BuildValue("(s)", "file"));
            PyObject* args[] = {line.get(), stderr_.get()};
            vcall(print.get(), args, 1, kwnames.get());
        }
    }

    void bind(const char* name, PyObject* value) { check(PyDict_SetItemString(ns_, name, value)); }
    Ref get(const char* name) { return global(module_, interned(name).get()); }

private:
    PyObject* module_;
    PyObject* ns_;  // borrowed: the module's dict
};

const char compilation_doc[] =
    "Represents a precompiled page containing Card fields and lazy-mapped events.\n"
    "\n"
    "    Attributes:\n"
    "        fields: Copy of the page's root card, taken before compilation replaced\n"
    "            its methods; None at level \"none\".\n"
    "        compiled_content: What the root card generated at compile time; None at\n"
    "            level \"none\".\n"
    "        lazy_mapping: The page's lazy cards by the name of their child.\n"
    "        compiled_components: Content of child components compiled beforehand, by\n"
    "            component name.\n"
    "        level: The compilation level: \"fields\", \"data\" or \"none\".\n"
    "    ";

// Namespace of a class made at import: __module__, __qualname__, __doc__.
Ref class_namespace(PyObject* module, const char* qualname, const char* doc) {
    Ref ns = new_dict();
    check(PyDict_SetItemString(ns.get(), "__module__", state_of(module).rt.module_name));
    Ref q = text(qualname);
    check(PyDict_SetItemString(ns.get(), "__qualname__", q.get()));
    Ref d = text(doc);
    check(PyDict_SetItemString(ns.get(), "__doc__", d.get()));
    return ns;
}

Ref make_class(const char* name, PyObject* ns) {
    Ref n = text(name);
    Ref bases = own(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), n.get(), bases.get(), ns);
}

const DataField compilation_fields[] = {
    {"fields", "Optional[Card]", DataField::Default::none},
    {"compiled_content", "Optional[Dict[str, Any]]", DataField::Default::none},
    {"lazy_mapping", "Dict[str, LazyCard]", DataField::Default::new_dict},
    {"compiled_components", "Dict[str, Any]", DataField::Default::new_dict},
    {"level", "Literal['fields', 'data', 'none']", DataField::Default::text, "fields"},
};
const DataclassDef compilation_record("Compilation", compilation_fields, 5);

Ref make_compilation_class(PyObject* module) {
    Ref ns = class_namespace(module, "Compilation", compilation_doc);
    for (const FunctionDef* def : {&compilation::generate_events, &compilation::generate_events_from_fields,
                                   &compilation::generate_events_from_fill_data,
                                   &compilation::generate_events_from_content}) {
        Ref fn = make_function(module, *def);
        check(PyDict_SetItemString(ns.get(), def->name, fn.get()));
    }
    Ref camel = call(reinterpret_cast<PyObject*>(&PyClassMethod_Type),
                     make_function(module, compilation::to_camel_case).get());
    check(PyDict_SetItemString(ns.get(), "to_camel_case", camel.get()));
    Ref dataclass = global(module, interned("dataclass").get());
    Ref field = global(module, interned("field").get());
    return make_dataclass(module, compilation_record, ns.get(), dataclass.get(), field.get());
}

// Wraps a native function as the class body's decorators would.
Ref wrap(PyTypeObject* decorator, Ref fn) {
    if (!decorator) return fn;
    return call(reinterpret_cast<PyObject*>(decorator), fn.get());
}

Ref make_page_class(PyObject* module) {
    Ref ns = class_namespace(module, "AsyncPage", page_doc);

    auto add = [&](const FunctionDef& def, PyTypeObject* decorator = nullptr, PyObject* defaults = nullptr) {
        Ref fn = wrap(decorator, make_function(module, def, defaults));
        check(PyDict_SetItemString(ns.get(), def.name, fn.get()));
    };
    PyTypeObject* staticmethod = &PyStaticMethod_Type;

    Ref init_defaults = own(Py_BuildValue("(O)", Py_False));
    add(core::init, nullptr, init_defaults.get());
    add(core::get_possible_fields);
    add(core::get_io_cards);
    add(core::get_io_cards_helper, staticmethod);
    add(core::get_content);
    add(compilation::get_compiled_events);
    add(core::process);
    Ref hook = make_function(module, binding::fill_hook);
    Ref fill_defaults = own(Py_BuildValue("(OOO)", Py_False, Py_True, hook.get()));
    add(binding::fill, staticmethod, fill_defaults.get());
    Ref parse_defaults = own(Py_BuildValue("(O)", Py_True));
    add(binding::parse, staticmethod, parse_defaults.get());
    add(binding::redirect_url, staticmethod);
    Ref to_default = own(Py_BuildValue("(O)", Py_None));
    add(events::emit, nullptr, to_default.get());
    add(events::reload, nullptr, to_default.get());
    Ref alert_type = global(module, interned("AlertType").get());
    Ref alert_default = getattr(alert_type.get(), interned("DEFAULT").get());
    Ref alert_defaults = own(Py_BuildValue("(OO)", alert_default.get(), Py_None));
    add(events::alert, nullptr, alert_defaults.get());
    add(events::hint, nullptr, to_default.get());
    Ref method_default = own(Py_BuildValue("(s)", "POST"));
    add(http::register_ajax, nullptr, method_default.get());
    add(http::create_ajax_event_streaming, staticmethod);
    Ref timeout_default = own(Py_BuildValue("(i)", 120));
    add(cache::lock, nullptr, timeout_default.get());
    add(cache::page_lock, nullptr, timeout_default.get());
    Ref flag_default = own(Py_BuildValue("(O)", Py_False));
    add(cache::save_value, nullptr, flag_default.get());
    add(cache::load_value, nullptr, flag_default.get());
    add(devserver::debug);
    Ref compile_defaults = own(Py_BuildValue("(s)", "fields"));
    add(compilation::compile, nullptr, compile_defaults.get());
    add(compilation::collect_lazy_fields, &PyClassMethod_Type);
    add(compilation::is_compiled, &PyProperty_Type);
    return make_class("AsyncPage", ns.get());
}

void run_body(PyObject* module) {
    Body body(module);
    body.import({"asyncio", "copy", "inspect", "json", "sys", "traceback"});
    body.from("dataclasses", {"dataclass", "field"});
    body.from("typing", {"Any", "AsyncGenerator", "Callable", "Dict", "List", "Literal", "Optional", "Union"});
    body.from("fastapi.responses", {"Response", "StreamingResponse"});
    body.from("fields.base", {"Field"}, 1);
    body.from("fields.common.compiled", {"CompiledCard"}, 1);
    body.from("fields.common.lazy", {"LazyCard"}, 1);
    body.probe("FastAPI socketio not installed. Emitting events is not available",
               [&] { body.from("fastapi_socketio", {"SocketManager"}); });
    body.probe("FastStream & redis not installed. Cache and Background processing are not available", [&] {
        body.from("faststream.redis.fastapi", {"RedisBroker"});
        body.from("redis.asyncio", {"StrictRedis"});
    });
    body.from("fields.card", {"Card", "InputCard"}, 1);
    body.from("fields.inputs.base", {"InputField"}, 1);
    body.from("fields.outputs.base", {"OutputField"}, 1);
    body.from("tidings", {"AlertType", "SocketIOEvent"}, 1);
    Ref compilation = make_compilation_class(module);
    body.bind("Compilation", compilation.get());
    Ref page = make_page_class(module);
    body.bind("AsyncPage", page.get());
}

int exec_module(PyObject* module) {
    State& st = state_of(module);
    if (init_runtime(module, st.rt, type_names) < 0 || st.init() < 0) return -1;
    return translate(-1, [&] {
        st.wrapped_generator = make_function(module, http::wrapped_generator).release();
        run_body(module);
        return 0;
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    return st ? st->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st) st->clear();
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lanthorn",
    nullptr,  // no module docstring
    sizeof(State),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

}  // namespace lanthorn

PyMODINIT_FUNC PyInit_lanthorn() { return PyModuleDef_Init(&lanthorn::module_def); }
