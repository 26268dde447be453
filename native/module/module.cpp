#include "native/module/module.hpp"

#include "native/core/exiting.hpp"
#include "native/coroutine/object.hpp"
#include "native/stream/object.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace native {

int init_runtime(PyObject* module, Runtime& rt, const TypeNames& names) {
    if (exiting::watch() < 0) return -1;
    rt.function_type = make_function_type(module, names.function);
    if (!rt.function_type) return -1;
    // A module without coroutines or async generators names none of their types.
    rt.coroutine_type = rt.coroutine_wrapper_type = rt.stream_type = rt.stream_step_type = nullptr;
    if (names.coroutine) {
        if (!(rt.coroutine_type = make_coroutine_type(module, names.coroutine))) return -1;
        if (!(rt.coroutine_wrapper_type = make_coroutine_wrapper_type(module, names.coroutine_wrapper))) return -1;
        if (!(rt.stream_type = make_stream_type(module, names.stream))) return -1;
        if (!(rt.stream_step_type = make_stream_step_type(module, names.stream_step))) return -1;
    }
    rt.new_coroutine = rt.coroutine_type ? make_coroutine : nullptr;
    rt.new_stream = rt.stream_type ? make_stream : nullptr;
    rt.module_name = PyModule_GetNameObject(module);
    if (!rt.module_name) return -1;
    rt.coroutine_marker = nullptr;  // looked up with the first coroutine function
    new (&rt.step_free) decltype(rt.step_free)();
    new (&rt.wrapper_free) decltype(rt.wrapper_free)();
    for (auto& list : rt.coroutine_free) new (&list) std::remove_reference_t<decltype(list)>();
    if (!(rt.s_throw = PyUnicode_InternFromString("throw"))) return -1;
    if (!(rt.s_close = PyUnicode_InternFromString("close"))) return -1;
    if (!(rt.s_value = PyUnicode_InternFromString("value"))) return -1;
    if (!(rt.s_name = PyUnicode_InternFromString("__name__"))) return -1;
    if (!(rt.s_qualname = PyUnicode_InternFromString("__qualname__"))) return -1;
    if (!(rt.s_class = PyUnicode_InternFromString("__class__"))) return -1;
    return 0;
}

NameCache::~NameCache() {
    for (Slot& slot : slots_) Py_XDECREF(slot.str);
}

PyObject* NameCache::get(const char* text) noexcept {
    // A word at a time: the length first, then a multiply-xor hash of the
    // bytes (names are short, and many are looked up).
    size_t size = std::strlen(text);
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ size, high = 0;
    for (size_t at = 0; at < size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + at, size - at < 8 ? size - at : 8);
        high |= word;
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    bool ascii = (high & 0x8080808080808080ull) == 0;
    size_t i = hash & (capacity - 1);
    // Compared with the str's own bytes, which an ASCII str's are: the
    // caller's text need not outlive the call.
    for (; slots_[i].str; i = (i + 1) & (capacity - 1)) {
        const Slot& slot = slots_[i];
        if (slot.size == size && std::memcmp(PyUnicode_1BYTE_DATA(slot.str), text, size) == 0)
            return Py_NewRef(slot.str);
    }
    PyObject* str;
#if PY_VERSION_HEX < 0x030D0000
    // What PyUnicode_InternFromString does up to 3.12, without the UTF-8
    // decoder for the ASCII texts that names are.
    if (ascii) {
        str = PyUnicode_New(Py_ssize_t(size), 127);
        if (!str) return nullptr;
        std::memcpy(PyUnicode_1BYTE_DATA(str), text, size);
        PyUnicode_InternInPlace(&str);
    } else {
        str = PyUnicode_InternFromString(text);
    }
#else
    str = PyUnicode_InternFromString(text);
#endif
    if (!str) return nullptr;
    // ASCII texts only (all names are), kept while the table is less than
    // half full, so that probes stay short.
    if (ascii && 2 * (used_ + 1) <= capacity) {
        slots_[i] = {size, Py_NewRef(str)};
        ++used_;
    }
    return str;
}

Ref class_namespace(PyObject* module, const char* qualname, const char* doc) {
    Ref ns = new_dict();
    check(PyDict_SetItemString(ns.get(), "__module__", state_of(module).module_name));
    Ref q = text(qualname);
    check(PyDict_SetItemString(ns.get(), "__qualname__", q.get()));
    if (doc) {
        Ref d = text(doc);
        check(PyDict_SetItemString(ns.get(), "__doc__", d.get()));
    }
    return ns;
}

void add_fields(PyObject* module, PyObject* ns, std::span<const FieldDef> fields) {
    Ref annotations = new_dict();
    for (const FieldDef& f : fields) {
        Ref a = text(f.annotation);
        check(PyDict_SetItemString(annotations.get(), f.name, a.get()));
    }
    check(PyDict_SetItemString(ns, "__annotations__", annotations.get()));
    for (const FieldDef& f : fields) {
        if (!f.default_.given()) continue;
        Ref value = make_default(module, f.default_);
        check(PyDict_SetItemString(ns, f.name, value.get()));
    }
}

void add_methods(PyObject* module, PyObject* ns, std::span<const FunctionDef* const> methods) {
    for (const FunctionDef* def : methods) {
        Ref method = make_method(module, *def);
        check(PyDict_SetItemString(ns, def->name, method.get()));
    }
}

Ref make_class(const char* name, PyObject* base, PyObject* ns, PyObject* decorator) {
    Ref n = text(name);
    Ref bases = own(PyTuple_Pack(1, base));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), n.get(), bases.get(), ns);
    return decorator ? call(decorator, cls.get()) : cls;
}

}  // namespace native
