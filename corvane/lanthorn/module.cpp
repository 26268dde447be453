// Start-up of corvane.lanthorn: the module body and the creation of its
// classes.
#include "corvane/lanthorn/state.hpp"
#include "native/module/dataclass.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace lanthorn {

using namespace native;

namespace {

// The names of the module body itself.
// clang-format off
#define START_NAMES(X, T)               \
    X(AsyncPage, "AsyncPage")           \
    X(Compilation, "Compilation")       \
    X(dataclass, "dataclass")
// clang-format on
LANTHORN_UNIT_NAMES(start, START_NAMES)
#undef START_NAMES

const Unit start_unit = make_unit<Names, names_table>();

// Every unit, in the order of UnitId.
const Unit* const units[] = {
    &start_unit, &core::unit,  &binding::unit,   &events::unit,
    &http::unit, &cache::unit, &devserver::unit, &compilation::unit,
};
static_assert(std::size(units) == size_t(UnitId::count));

}  // namespace

int State::init() {
    for (size_t i = 0; i < std::size(units); ++i) {
        if (!(names[i] = PyMem_RawCalloc(1, units[i]->names_size))) {
            PyErr_NoMemory();
            return -1;
        }
        if (units[i]->intern(names[i]) < 0) return -1;
    }
    if (!(empty_tuple = PyTuple_New(0))) return -1;
    return 0;
}

int State::traverse(visitproc visit, void* arg) {
    Py_VISIT(wrapped_generator);
    return 0;
}

void State::release() {
    for (size_t i = 0; i < std::size(units); ++i) {
        if (!names[i]) continue;
        units[i]->clear(names[i]);
        PyMem_RawFree(std::exchange(names[i], nullptr));
    }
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

// The module body's statements, each binding into the namespace `ns`.
class Body {
public:
    explicit Body(PyObject* module) : module_(module), ns_(PyModule_GetDict(module)) {}

    // import a, b, c
    void import(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            Ref name = interned(n);
            Ref mod = import_module(name.get(), ns_, nullptr, 0, ns_);
            set_item(ns_, name.get(), mod.get());
        }
    }

    // from <module> import names; `level` 1 for the package of this module.
    // With the import system's own __import__, a module that is already
    // loaded and holds every name gives what the import system would give,
    // without its machinery (the fromlist walk runs Python code); anything
    // else goes the full way, a replaced __import__ called as the
    // interpreter calls it.
    void from(const char* module, std::initializer_list<const char*> names, int level = 0) {
        if (Ref mod = default_import(ns_) ? loaded(module, level) : nullptr) {
            Ref values[8];
            Ref keys[8];
            size_t n = 0;
            for (const char* name : names) {
                if (n == std::size(values)) break;
                keys[n] = interned(name);
                if (!(values[n] = getattr_opt(mod.get(), keys[n].get()))) break;
                ++n;
            }
            if (n == names.size()) {
                for (size_t i = 0; i < n; ++i) set_item(ns_, keys[i].get(), values[i].get());
                return;
            }
        }
        import_names(ns_, module, names, level);
    }

    // try: <step> except Exception: print(message, file=sys.stderr)
    template <class F>
    void probe(const char* message, F&& step) {
        try {
            step();
        } catch (PyError& e) {
            if (!e.matches(PyExc_Exception)) throw;
            Ref line = text(message);
            print(module_, {line.get()}, true);
        }
    }

    // class <name>(<base>): <doc> <methods>. With `dataclass`, its fields
    // come first and the class is that dataclass, with native __init__,
    // __repr__ and __eq__ (native/module/dataclass.hpp).
    void define_class(PyObject* name, const char* doc, PyObject* base, std::span<const FunctionDef* const> methods,
                      const DataclassDef* dataclass = nullptr) {
        const char* qualname = PyUnicode_AsUTF8(name);
        if (!qualname) raise_pending();
        Ref ns = class_namespace(module_, qualname, doc);
        if (dataclass) add_fields(module_, ns.get(), dataclass->fields);
        add_methods(module_, ns.get(), methods);
        Ref cls;
        if (dataclass) {
            Ref decorator = global(module_, names(module_).dataclass);
            cls = make_dataclass(module_, qualname, base, ns.get(), *dataclass, decorator.get());
        } else {
            cls = make_class(qualname, base, ns.get());
        }
        set_item(ns_, name, cls.get());
    }

private:
    // sys.modules[<the absolute name>], fully initialised (the import
    // system's wait for a module another thread is loading included), or
    // null. A relative name is resolved against __package__ only where the
    // import system would take it without a word: a str equal to the
    // package of __spec__.
    Ref loaded(const char* module, int level) {
        Ref name;
        if (level == 0) {
            name = interned(module);
        } else {
            if (level != 1 || !package()) return nullptr;
            name = own(PyUnicode_FromFormat("%U.%s", package_.get(), module));
        }
        Ref mod = Ref::steal(PyImport_GetModule(name.get()));
        if (!mod && PyErr_Occurred()) raise_pending();
        if (mod && !PyModule_Check(mod.get())) return nullptr;
        return mod;
    }

    PyObject* package() {
        if (package_checked_) return package_.get();
        package_checked_ = true;
        Ref package = lookup(ns_, interned("__package__").get());
        Ref import_info = lookup(ns_, interned("__spec__").get());
        if (!package || !PyUnicode_CheckExact(package.get()) || PyUnicode_GET_LENGTH(package.get()) == 0 ||
            !import_info || import_info.get() == Py_None)
            return nullptr;
        Ref parent = getattr(import_info.get(), interned("parent").get());
        if (PyUnicode_CheckExact(parent.get()) && equals(parent.get(), package.get())) package_ = std::move(package);
        return package_.get();
    }

    PyObject* module_;
    PyObject* ns_;  // borrowed: the module's dict
    Ref package_;
    bool package_checked_ = false;
};

void run_body(PyObject* module) {
    state_of<State>(module).wrapped_generator = make_function(module, http::wrapped_generator).release();
    const Names& nm = names(module);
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
    body.define_class(nm.Compilation, compilation_doc, object, compilation::record_methods, &compilation_record);
    // The methods of AsyncPage: each unit's, unit by unit.
    std::vector<const FunctionDef*> page_methods;
    for (const Unit* u : units) page_methods.insert(page_methods.end(), u->methods.begin(), u->methods.end());
    body.define_class(nm.AsyncPage, page_doc, object, page_methods);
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

// The entry point the interpreter looks up by name.
PyMODINIT_FUNC PyInit_lanthorn();
PyMODINIT_FUNC PyInit_lanthorn() { return native::Module<lanthorn::State, lanthorn::traits>::init(); }
