// Start-up of corvane.lanthorn: the module body and the creation of its
// classes.
#include "corvane/lanthorn/state.hpp"
#include "native/dataclass.hpp"

namespace lanthorn {

using namespace native;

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

// Every interned name of the state, and its text.
#define LANTHORN_SLOT(n, ...) &State::n,
#define LANTHORN_TEXT(n) #n,
#define LANTHORN_TEXT_OF(n, s) s,
constexpr PyObject* State::*name_slots[] = {LANTHORN_NAMES(LANTHORN_SLOT) LANTHORN_TEXTS(LANTHORN_SLOT)};
constexpr const char* name_texts[] = {LANTHORN_NAMES(LANTHORN_TEXT) LANTHORN_TEXTS(LANTHORN_TEXT_OF)};
constexpr PyObject* State::*kwname_slots[] = {LANTHORN_KWNAMES(LANTHORN_SLOT)};
#undef LANTHORN_SLOT
#undef LANTHORN_TEXT
#undef LANTHORN_TEXT_OF
}  // namespace

int State::init() {
    if (intern_names(*this, name_slots, name_texts) < 0) return -1;
#define LANTHORN_TUPLE(n, ...) \
    if (!(n = make_names({__VA_ARGS__}))) return -1;
    LANTHORN_KWNAMES(LANTHORN_TUPLE)
#undef LANTHORN_TUPLE
    if (!(empty_tuple = PyTuple_New(0))) return -1;
    return 0;
}

int State::traverse(visitproc visit, void* arg) {
    Py_VISIT(wrapped_generator);
    return 0;
}

void State::release() {
    clear_names(*this, name_slots);
    clear_names(*this, kwname_slots);
    Py_CLEAR(empty_tuple);
    Py_CLEAR(wrapped_generator);
}

namespace {

const char page_doc[] = "Base class for asynchronous pages.\n"
                        "\n"
                        "    Provides methods for:\n"
                        "        - filling and parsing data\n"
                        "        - generating events\n"
                        "        - SocketIO or Centrifuge integration\n"
                        "        - caching via Redis\n"
                        "        - AJAX registration\n"
                        "    ";

// The methods of AsyncPage, in the order of the class body.
const FunctionDef* const page_methods[] = {
    &core::init,
    &core::get_possible_fields,
    &core::get_io_cards,
    &core::get_io_cards_helper,
    &core::get_content,
    &compilation::get_compiled_events,
    &core::process,
    &binding::fill,
    &binding::parse,
    &binding::redirect_url,
    &events::emit,
    &events::reload,
    &events::alert,
    &events::hint,
    &http::register_ajax,
    &http::create_ajax_event_streaming,
    &cache::lock,
    &cache::page_lock,
    &cache::save_value,
    &cache::load_value,
    &devserver::debug,
    &compilation::compile,
    &compilation::collect_lazy_fields,
    &compilation::is_compiled,
};

const char compilation_doc[] = "Represents a precompiled page containing Card fields and lazy-mapped events.\n"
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

const FieldDef compilation_fields[] = {
    {"fields", "Optional[Card]", defaults::None},
    {"compiled_content", "Optional[Dict[str, Any]]", defaults::None},
    {"lazy_mapping", "Dict[str, LazyCard]", defaults::dict_factory},
    {"compiled_components", "Dict[str, Any]", defaults::dict_factory},
    {"level", "Literal['fields', 'data', 'none']", defaults::text("fields")},
};

const Dataclass compilation_record{compilation_fields};

const FunctionDef* const compilation_methods[] = {
    &compilation::generate_events,
    &compilation::generate_events_from_fields,
    &compilation::generate_events_from_fill_data,
    &compilation::generate_events_from_content,
    &compilation::to_camel_case,
};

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
            State& st = state_of(module_);
            Ref sys = global(module_, st.sys);
            Ref stderr_ = getattr(sys.get(), st.stderr_);
            Ref print = global(module_, st.print);
            Ref line = text(message);
            PyObject* args[] = {line.get(), stderr_.get()};
            vcall(print.get(), args, 1, st.kw_file);
        }
    }

    // class <name>(<base>): <doc> <methods>. With `dataclass`, its fields
    // come first and the class is that dataclass, with native __init__,
    // __repr__ and __eq__ (native/dataclass.hpp).
    void define_class(PyObject* name, const char* doc, PyObject* base, std::span<const FunctionDef* const> methods,
                      const DataclassDef* dataclass = nullptr) {
        const char* qualname = PyUnicode_AsUTF8(name);
        if (!qualname) raise_pending();
        Ref ns = class_namespace(module_, qualname, doc);
        if (dataclass) add_fields(module_, ns.get(), dataclass->fields);
        add_methods(module_, ns.get(), methods);
        Ref cls;
        if (dataclass) {
            Ref decorator = global(module_, state_of(module_).dataclass);
            cls = make_dataclass(module_, qualname, base, ns.get(), *dataclass, decorator.get());
        } else {
            cls = make_class(qualname, base, ns.get());
        }
        set_item(ns_, name, cls.get());
    }

private:
    PyObject* module_;
    PyObject* ns_;  // borrowed: the module's dict
};

void run_body(PyObject* module) {
    State& st = state_of(module);
    st.wrapped_generator = make_function(module, http::wrapped_generator).release();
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
    PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    body.define_class(st.Compilation, compilation_doc, object, compilation_methods, &compilation_record);
    body.define_class(st.AsyncPage, page_doc, object, page_methods);
}

constexpr ModuleTraits traits = {
    "lanthorn",
    {
        "corvane.lanthorn.function",
        "corvane.lanthorn.coroutine",
        "corvane.lanthorn.coroutine_wrapper",
        "corvane.lanthorn.async_generator",
        "corvane.lanthorn.async_generator_asend",
    },
    run_body,
};

}  // namespace

}  // namespace lanthorn

PyMODINIT_FUNC PyInit_lanthorn() { return native::Module<lanthorn::State, lanthorn::traits>::init(); }
