/*
 * Turns static FunctionDef records into callable Python objects and runs the calls made on them. A
 * call enters through the object's vectorcall pointer; calls that need full binding go through
 * bind, which leaves one borrowed pointer per parameter, then the type checks, and then invoke,
 * which runs a plain body or creates a coroutine or async generator. Binding and checking report
 * failure by throwing, and the entry points turn that into a pending Python error and a null
 * result. The objects are built by make_function from a def that they keep pointing at, while
 * their names, defaults and annotations stay writable from Python and are read again when needed.
 * The remaining helpers make the code objects and frames that inspection and tracebacks use,
 * resolve names missing from the module, and wrap functions for use in a class.
 */
#include "native/function/function.hpp"

#include "native/core/api.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <algorithm>
#include <bit>

namespace native {

namespace {

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---- argument binding, with the interpreter's own messages ----------------

[[noreturn]] void too_many_positional(Function* f, PyObject* defaults, Py_ssize_t given) {
    // Runs after keywords have been processed, so a bad keyword is reported in preference to a
    // surplus argument.
    size_t n = f->def->nparams();
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    Ref sig;
    bool plural;
    // With defaults the count is a range and the noun stays plural: three parameters, one default
    // and five arguments give "takes from 2 to 3 positional arguments but 5 were given".
    if (ndefaults) {
        plural = true;
        sig = own(PyUnicode_FromFormat("from %zd to %zu", Py_ssize_t(n) - ndefaults, n));
    } else {
        // Zero counts as plural too: "takes 0 positional arguments but 1 was given".
        plural = n != 1;
        sig = own(PyUnicode_FromFormat("%zu", n));
    }
    raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// A null slot below `upto`, the number of parameters without a default, is a missing argument. The
// caller has already found one such slot, so the list built here has at least one name.
[[noreturn]] void missing_arguments(Function* f, PyObject* const* out, size_t upto) {
    Ref names = new_list();
    for (size_t i = 0; i < upto; ++i) {
        if (!out[i]) {
            Ref r = own(PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i)));
            append(names.get(), r.get());
        }
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    Ref listed;
    if (len == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        listed =
            own(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1)));
    } else {
        // Three or more names get a comma before the "and": 'a', 'b', and 'c'. Two names, above,
        // get none.
        Ref head = own(PyList_GetSlice(names.get(), 0, len - 1));
        Ref sep = text(", ");
        Ref joined = own(PyUnicode_Join(sep.get(), head.get()));
        listed = own(PyUnicode_FromFormat("%U, and %U", joined.get(), PyList_GET_ITEM(names.get(), len - 1)));
    }
    raise_format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, len,
                 len == 1 ? "" : "s", listed.get());
}

#if PY_VERSION_HEX >= 0x030D0000
// The closest parameter name to a mistyped keyword, as the interpreter
// chooses it from 3.13 on: a Levenshtein distance over UTF-8 bytes where a
// change of case costs half a move, and no more than a third of the
// characters may change.
constexpr size_t move_cost = 2;
// Limits what is left of each string once the common prefix and suffix are gone, and so fixes the
// size of edit_distance's row on the stack.
constexpr size_t max_suggestion_size = 40;

// Upper and lower case of a letter share their low five bits, so the first test rejects most pairs
// at once. Other characters can share them as well, hence the full comparison after folding: 'a'
// with 'A' costs 1, 'a' with 'b' costs 2, and 'a' with '!' passes the first test but still costs
// 2.
size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return move_cost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a = char(a + ('a' - 'A'));
    if ('A' <= b && b <= 'Z') b = char(b + ('a' - 'A'));
    return a == b ? 1 : move_cost;
}

// Any result above `max_cost` means "too far" and need not be the exact distance, which lets the
// function stop early. Callers must compare the result with the limit they passed.
size_t edit_distance(const char* a, size_t a_size, const char* b, size_t b_size, size_t max_cost) {
    if (a == b) return 0;
    while (a_size && b_size && a[0] == b[0]) ++a, ++b, --a_size, --b_size;
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
    // One string is used up, so each character left in the other is one insertion or deletion.
    if (a_size == 0 || b_size == 0) return (a_size + b_size) * move_cost;
    if (a_size > max_suggestion_size || b_size > max_suggestion_size) return max_cost + 1;
    // The shorter string becomes `a`, which indexes the row. The length difference is then a lower
    // bound on the number of moves, so a hopeless pair is dropped before the table is computed.
    if (b_size < a_size) std::swap(a, b), std::swap(a_size, b_size);
    if ((b_size - a_size) * move_cost > max_cost) return max_cost + 1;
    size_t row[max_suggestion_size];
    // A single row of the distance table is kept: row[i] is the cost of turning the first i + 1
    // characters of `a` into the part of `b` handled so far. At the start that part is empty, so
    // the costs are 2, 4, 6 and so on.
    for (size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * move_cost;
    size_t result = 0;
    for (size_t bi = 0; bi < b_size; ++bi) {
        // `distance` holds the diagonal cell and `result` the cell to the left. Starting both at
        // the diagonal value is harmless, because a substitution from there costs no more than a
        // move.
        size_t distance = result = bi * move_cost;
        size_t minimum = SIZE_MAX;
        for (size_t ai = 0; ai < a_size; ++ai) {
            size_t substitute = distance + substitution_cost(b[bi], a[ai]);
            // The old row[ai] must be read before it is overwritten below: it is the cell above
            // for this step and the diagonal for the next one.
            distance = row[ai];
            result = std::min(std::min(result, distance) + move_cost, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        // Costs do not fall from one row to the next, so once the whole row is over the limit the
        // final result would be too.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// The suggested parameter name (borrowed), or null.
PyObject* suggest_parameter(Function* f, PyObject* key) {
    Py_ssize_t key_size;
    // A key with lone surrogates has no UTF-8 form. It gets no suggestion, and the encoding error
    // is cleared so that the caller can raise its TypeError.
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (!key_text) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (size_t j = 0; j < f->def->nparams(); ++j) {
        PyObject* name = PyTuple_GET_ITEM(f->varnames, Py_ssize_t(j));
        if (PyUnicode_Compare(name, key) == 0) continue;
        Py_ssize_t name_size;
        const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_size);
        // The limit grows with both lengths, and a later name must beat the best so far, so the
        // earlier parameter wins a tie. For "nme" against "name" it is (3 + 4 + 3) * 2 / 6 = 3 and
        // the distance is 2, a match; for "nmae" it is 22 / 6 = 3 but the distance is 4, so
        // nothing is suggested. Equal names are skipped above, which keeps best_distance above
        // zero and the subtraction from wrapping.
        size_t max_distance = std::min((size_t(key_size) + size_t(name_size) + 3) * move_cost / 6, best_distance - 1);
        size_t d = edit_distance(key_text, size_t(key_size), name_text, size_t(name_size), max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) best = name, best_distance = d;
    }
    PyErr_Clear();  // a failed comparison counts as no match, as in the interpreter
    return best;
}
#endif

[[noreturn]] void unexpected_keyword(Function* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* suggestion = suggest_parameter(f, key))
        raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname,
                     key, suggestion);
#endif
    raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
}

// Returns the parameter's index, or nparams when no name matches.
size_t find_parameter(Function* f, PyObject* key) {
    size_t n = f->def->nparams();
    PyObject** names = &PyTuple_GET_ITEM(f->varnames, 0);
    // Parameter names are interned, and keywords written in source code normally are too, so
    // comparing pointers settles the usual call without running any comparison code.
    for (size_t j = 0; j < n; ++j)
        if (names[j] == key) return j;
    // Catches equal strings that are other objects, such as keys built at run time and passed with
    // **. A str subclass may define its own __eq__, so this pass can run user code and can fail.
    for (size_t j = 0; j < n; ++j) {
        int eq = PyObject_RichCompareBool(names[j], key, Py_EQ);
        if (eq < 0) raise_pending();
        if (eq) return j;
    }
    return n;
}

// Fills out[0..nparams) with borrowed references from the call and the
// defaults, and puts unclaimed keywords into `kwargs` when there is **.
// `defaults` receives the defaults tuple read: user code that runs later in
// the call may replace the function's __defaults__, and the values taken
// from it must outlive that.
void bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, Ref& kwargs,
          Ref& defaults) {
    const FunctionDef& d = *f->def;
    Py_ssize_t n = Py_ssize_t(d.nparams());
    // Surplus positional arguments are left out here and reported only after the keywords. The
    // slots from npos on start as null, which is how the steps below recognise a parameter that
    // has no value yet.
    Py_ssize_t npos = std::min(nargs, n);
    std::copy(args, args + npos, out);
    std::fill(out + npos, out + n, nullptr);
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall the keyword values follow the positional ones in the same array, in
            // the order of kwnames.
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            size_t j = find_parameter(f, key);
            if (j == size_t(n)) {
                if (!d.varkw) unexpected_keyword(f, key);
                if (!kwargs) kwargs = new_dict();  // made only when a keyword lands in it
                set_item(kwargs.get(), key, value);
            } else if (out[j]) {
                // Reached both when a positional argument already filled the slot and when two
                // keywords match the same parameter.
                raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            } else {
                out[j] = value;
            }
        }
    }
    defaults = Ref::borrow(f->defaults);  // keyword comparisons above may have run user code
    if (nargs > n) too_many_positional(f, defaults.get(), nargs);
    // As in the interpreter, the defaults belong to the last parameters; a
    // longer tuple gives its last ones.
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // With three parameters and two defaults this is 1, so parameter 1 takes item 0 and parameter
    // 2 takes item 1. With five defaults it is -2: no parameter is required, and parameter 0 takes
    // item 2.
    Py_ssize_t first_default = n - ndefaults;
    // The first gap is enough to raise, but the message collects every gap among the required
    // parameters.
    for (Py_ssize_t i = npos; i < first_default; ++i)
        if (!out[i]) missing_arguments(f, out, size_t(first_default));
    // These pointers are borrowed from the tuple that `defaults` holds, so the caller must keep
    // that Ref until the call is over.
    for (Py_ssize_t i = std::max(npos, first_default); i < n; ++i)
        if (!out[i]) out[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
}

// `expected` is the plain type name even where None is accepted as well, so a str_or_none
// parameter given an int reports "expected str, got int".
[[noreturn]] void wrong_type(const Param& p, const char* expected, PyObject* got) {
    raise_format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", p.name, expected,
                 Py_TYPE(got)->tp_name);
}

// Applies the call-time checks in parameter order, as the body of the
// Python function would: an earlier truth test runs before a later type
// error. Converted values are owned by `owned`.
void apply_checks(const FunctionDef& d, PyObject** out, Ref* owned) {
    // Bit i of the mask stands for parameter i. Each round takes the lowest set bit and then
    // clears it, so a mask of binary 101 visits parameter 0 and then parameter 2, and parameters
    // without a check cost nothing.
    for (unsigned mask = d.params.checked(); mask; mask &= mask - 1) {
        size_t i = size_t(std::countr_zero(mask));
        const Param& p = d.params[i];
        PyObject* v = out[i];
        switch (p.check) {
            case Check::any: break;
            case Check::str:
                // The exact test turns away subclasses of str as well; the dict check below does
                // the same for subclasses of dict.
                if (!PyUnicode_CheckExact(v)) wrong_type(p, "str", v);
                break;
            case Check::str_or_none:
                if (v != Py_None && !PyUnicode_CheckExact(v)) wrong_type(p, "str", v);
                break;
            case Check::dict:
                if (!PyDict_CheckExact(v)) wrong_type(p, "dict", v);
                break;
            case Check::integer:
                // A bool is not exactly an int, so True is converted to 1 here, and 2.9 becomes 2.
                if (!PyLong_CheckExact(v)) {
                    // PyNumber_Long would also parse strings, so without this test "12" would be
                    // accepted as 12 instead of being a type error.
                    if (!PyNumber_Check(v)) wrong_type(p, "int", v);
                    // The conversion may create a new object. `out` only borrows, so `owned` has
                    // to hold the reference until the body has finished.
                    owned[i] = own(PyNumber_Long(v));
                    out[i] = owned[i].get();
                }
                break;
            case Check::boolean:
                // The truth test can run a user's __bool__. Its outcome is one of the two bool
                // singletons, which need no entry in `owned`.
                if (v != Py_True && v != Py_False) out[i] = truthy(v) ? Py_True : Py_False;
                break;
        }
    }
}

// Whether calling a function of this kind makes a coroutine or an async
// generator (one test: the two kinds are next to each other).
constexpr bool makes_object(Kind k) noexcept {
    static_assert(int(Kind::async_generator) == int(Kind::coroutine) + 1);
    // A kind before coroutine wraps round to a very large unsigned value, so this one comparison
    // checks both ends of the range.
    return unsigned(k) - unsigned(Kind::coroutine) <= 1u;
}

// Runs the function on bound and checked arguments (borrowed for the call).
// Sets the error and returns null on failure; nothing C++ escapes.
NATIVE_ALWAYS_INLINE PyObject* invoke(Function* f, PyObject* const* bound, PyObject* kwargs) {
    const FunctionDef& d = *f->def;
    if (!makes_object(d.kind)) [[likely]]
        return detail::run_plain(f, d.plain, bound, kwargs);
    try {
        // Made by the floors above (native/core/runtime.hpp).
        Runtime& rt = state_of(f);
        // The coroutine object can outlive this call, so it gets a reference of its own to the
        // kwargs dict, which may be null.
        if (d.kind == Kind::coroutine) return rt.new_coroutine(f, bound, d.nparams(), Ref::borrow(kwargs)).release();
        // Of the bound arguments only the first is handed over, with None standing in when there
        // are no parameters; kwargs is not passed on.
        return rt.new_stream(f, *d.stream, d.nparams() ? bound[0] : Py_None).release();
    } catch (PyError& e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

}  // namespace

// The checks that convert or fail, then the call.
NATIVE_NOINLINE PyObject* detail::check_and_invoke(Function* f, PyObject* const* given, PyObject* kwargs) {
    // The arguments are copied because `given` is read-only while a conversion replaces its slot.
    // `owned` is local to the lambda, so converted values live until invoke returns.
    return translate<PyObject*>(nullptr, [&] {
        size_t n = f->def->nparams();
        PyObject* bound[max_params];
        std::copy(given, given + n, bound);
        Ref owned[max_params];
        apply_checks(*f->def, bound, owned);
        return invoke(f, bound, kwargs);
    });
}

// Any call that is not positional arguments (and the last defaults) only.
NATIVE_NOINLINE PyObject* detail::bind_and_invoke(Function* f, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    return translate<PyObject*>(nullptr, [&] {
        // Room for max_params pointers only: a def with more parameters would overrun this array.
        PyObject* bound[max_params];
        // Both must stay alive across the call below, since `bound` may point into the defaults
        // tuple and the body borrows the dict.
        Ref kwargs, defaults;
        bind(f, args, nargs, kwnames, bound, kwargs, defaults);
        // Arguments that already have the right types go straight to the body; only the others pay
        // for the copy and the conversions.
        if (f->def->params.all_pass(bound)) [[likely]]
            return invoke(f, bound, kwargs.get());
        return check_and_invoke(f, bound, kwargs.get());
    });
}

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    // Full binding is left to detail::bind_and_invoke. A call that reaches the lambda has no
    // keywords to collect, so kwargs is null.
    return detail::positional_call<false>(f, *f->def, args, nargsf, kwnames, [](Function* f, PyObject* const* bound) {
        return invoke(f, bound, nullptr);
    });
}

// ---- the Python face --------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    // Each instance owns a reference to its heap type, and the collector has to see it to free a
    // type that is only reachable through its own functions. The tuple varnames is not visited: it
    // holds just interned strings and cannot be part of a cycle.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->data);
    // Writable from Python: __module__ takes any object, the names take str
    // subclasses, which can have a __dict__ of their own.
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->modname);
    return 0;
}

int function_clear(PyObject* self) {
    // Breaks reference cycles, and is also the first part of function_dealloc. varnames and data
    // are not dropped here but in function_dealloc.
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->modname);
    // The names stay strings, as a cleared Python function's do: repr and
    // the getters read them. The empty string is a singleton; it cannot fail.
    Py_SETREF(f->name, PyUnicode_FromStringAndSize(nullptr, 0));
    Py_SETREF(f->qualname, PyUnicode_FromStringAndSize(nullptr, 0));
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    // The instance's reference to its heap type, dropped after the memory.
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    // Untracking comes first, so that a collection started by the releases below does not traverse
    // a half-cleared object. Weak references go next, while the fields are still intact, because
    // their callbacks can run Python code.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // function_clear has just put empty strings into the two names, so they have to be released
    // once more.
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->data);
    reinterpret_cast<PyTypeObject*>(type.get())->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
    // %U requires a real str. set_text refuses anything else and function_clear leaves an empty
    // string, so qualname is fit to print even after a collection.
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes no instance and gives the function itself; access through an
    // instance gives a bound method.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_text(PyObject*& slot, PyObject* value, const char* what) {
    // A null value means the attribute is being deleted, which is refused with the same message as
    // a wrong type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_SETREF stores the new value before it releases the old one, whose destructor may run code
    // that reads this slot.
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_text(as_function(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(as_function(self)->qualname, v, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
    // Both None and deletion (a null value) end up as null, which the getter shows as None.
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The length is not checked against the parameters, because bind copes with a tuple that is
    // longer than their number.
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(v));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    // Kept for tools that read the attribute: bind takes its default values from __defaults__
    // alone.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(v));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // After a reset to None the next read makes a new dict and stores it, so entries added through
    // the returned object are kept.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(v));
    return 0;
}

PyObject* get_code(PyObject* self, void*) {
    PyObject* code = code_of(as_function(self));
    return code ? Py_NewRef(code) : nullptr;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_function(self)->globals;
    // function_clear drops the globals, so a function that survives a collection shows None.
    return Py_NewRef(g ? g : Py_None);
}

// Pickled by reference to its qualified name in its module, as functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// An entry without a setter, __code__ or __globals__, is read-only from Python. The two generic
// __dict__ accessors find the dict through the __dictoffset__ member declared below.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are special names that CPython reads when it creates the type, to learn
// where instances keep their dict, weak reference list and vectorcall pointer. Without them
// attributes could not be set freely, weak references would fail, and calls would not find the
// vectorcall pointer.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, modname), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* code_of(Function* fn) {
    // Cached for good once made, so a later change of __qualname__ does not reach the code object.
    if (fn->code) return fn->code;
    return translate<PyObject*>(nullptr, [&] {
        const FunctionDef& d = *fn->def;
        Runtime& rt = state_of(fn->module);
        Ref filename = own(PyUnicode_FromFormat("<%U>", rt.module_name));
        // Code objects are immutable: this makes an empty one, and its replace() method below
        // returns a copy with the real signature.
        Ref empty = own(reinterpret_cast<PyObject*>(PyCode_NewEmpty(PyUnicode_AsUTF8(filename.get()), d.name, 0)));
        Py_ssize_t nparams = Py_ssize_t(d.nparams());
        // co_nlocals has to equal the length of co_varnames, while co_argcount leaves out the **
        // parameter. Two parameters and a ** give argcount 2, nlocals 3 and the CO_VARKEYWORDS
        // flag, from which inspect knows what the third name is.
        Py_ssize_t nlocals = nparams + (d.varkw ? 1 : 0);
        Ref names = new_tuple(nlocals);
        for (Py_ssize_t i = 0; i < nparams; ++i)
            PyTuple_SET_ITEM(names.get(), i, Py_NewRef(PyTuple_GET_ITEM(fn->varnames, i)));
        if (d.varkw) PyTuple_SET_ITEM(names.get(), nparams, interned(d.varkw).release());
        int flags = CO_OPTIMIZED | CO_NEWLOCALS | (d.varkw ? CO_VARKEYWORDS : 0) |
                    (d.kind == Kind::coroutine ? CO_COROUTINE : 0) |
                    (d.kind == Kind::async_generator ? CO_ASYNC_GENERATOR : 0);
        Ref replace = getattr(empty.get(), interned("replace").get());
        Ref argcount = own(PyLong_FromSsize_t(nparams));
        Ref nlocals_obj = own(PyLong_FromSsize_t(nlocals));
        Ref flags_obj = own(PyLong_FromLong(flags));
#if PY_VERSION_HEX >= 0x030B0000
        Ref kwnames =
            own(Py_BuildValue("(sssss)", "co_argcount", "co_varnames", "co_nlocals", "co_flags", "co_qualname"));
        // The values pair up with kwnames by position, so the two lists must be changed together.
        // co_qualname exists only from Python 3.11 on.
        PyObject* args[] = {argcount.get(), names.get(), nlocals_obj.get(), flags_obj.get(), fn->qualname};
#else
        Ref kwnames = own(Py_BuildValue("(ssss)", "co_argcount", "co_varnames", "co_nlocals", "co_flags"));
        PyObject* args[] = {argcount.get(), names.get(), nlocals_obj.get(), flags_obj.get()};
#endif
        // Stored only after success, so a failed attempt leaves null and the next use tries again.
        fn->code = vcall(replace.get(), args, 0, kwnames.get()).release();
        return fn->code;
    });
}

Ref frame_of(Function* fn) {
    PyObject* code = code_of(fn);
    // Here a failure is thrown to the caller, whereas add_traceback drops it.
    if (!code) raise_pending();
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), PyModule_GetDict(fn->module), nullptr);
    if (!frame) raise_pending();
    return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

void add_traceback(Function* fn) {
    // Only public calls: a frame of the function's code, then an entry for it.
    PyError pending = PyError::fetch();
    // The error being reported has been set aside, because building the code object calls into
    // Python, which must not happen with an error pending.
    PyObject* code = code_of(fn);
    Ref frame = Ref::steal(
        code ? reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                                       PyModule_GetDict(fn->module), nullptr))
             : nullptr);
    // A failure to make the code or frame is discarded, and the original error then goes on
    // without the extra entry. The restore has to come before PyTraceBack_Here, which extends the
    // traceback of the pending error.
    PyErr_Clear();
    pending.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

PyTypeObject* make_function_type(PyObject* module, const char* name) {
    static_assert(sizeof(Function) % alignof(PyObject*) == 0);
    // tp_call is PyVectorcall_Call, so a call made with a tuple and a dict ends in the same
    // vectorcall pointer as any other.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {Py_tp_methods, function_methods},
        {0, nullptr},
    };
    // The method descriptor flag lets the interpreter call obj.method(x) without creating a bound
    // method, by passing obj as the first argument. That is valid only as long as
    // function_descr_get binds in just that way.
    return make_type(module, name, int(sizeof(Function)), 0, slots,
                     Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR);
}

Ref global_not_in_module(PyObject* module, PyObject* name) {
    // If the earlier lookup failed with an error, that error is passed on and not hidden behind a
    // NameError.
    if (PyErr_Occurred()) raise_pending();
    // The module's builtins, as a Python function of the module has them,
    // never those of the frame that happens to run the body.
    Ref owned = builtins_of(PyModule_GetDict(module));
    PyObject* builtins = owned.get();
    // A module's __builtins__ may be a mapping other than a dict. For such an object only KeyError
    // means that the name is absent; any other error goes to the caller.
    if (PyDict_Check(builtins)) {
        if (PyObject* v = dict_get(builtins, name)) return Ref::borrow(v);
    } else if (PyObject* v = PyObject_GetItem(builtins, name)) {
        return Ref::steal(v);
    } else if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        raise_pending();
    } else {
        PyErr_Clear();
    }
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

// Evaluated once, when the function is made, and the value is then shared by its calls, as with
// defaults in Python.
Ref make_default(PyObject* module, const Default& d) {
    switch (d.kind) {
        case Default::Kind::required: break;
        case Default::Kind::none: return none();
        case Default::Kind::false_: return boolean(false);
        case Default::Kind::true_: return boolean(true);
        case Default::Kind::integer: return own(PyLong_FromLongLong(d.number));
        case Default::Kind::text: return text(d.text);
        case Default::Kind::attribute: {
            // The owner is looked up by name at this moment, so the module must define it before
            // the function is made.
            Ref owner = global(module, interned(d.text).get());
            return getattr(owner.get(), interned(d.attribute).get());
        }
        case Default::Kind::function: return make_function(module, *d.function);
        case Default::Kind::dict_factory: {
            // Calls the module's own `field` with default_factory=dict. The default is what
            // `field` returns, not a dict, and `field` must already be in the module's namespace.
            Ref field = global(module, interned("field").get());
            Ref kwnames = own(PyTuple_Pack(1, interned("default_factory").get()));
            PyObject* args[] = {reinterpret_cast<PyObject*>(&PyDict_Type)};
            return vcall(field.get(), args, 0, kwnames.get());
        }
    }
    raise(PyExc_SystemError, "a required parameter has no default value");
}

namespace {

// The __defaults__ tuple the parameters declare, or null for none.
Ref make_defaults(PyObject* module, const FunctionDef& def) {
    // Counts back from the last parameter while defaults are given: for (a, b=1, c=2) `first` ends
    // at 1 and the tuple has two items.
    size_t n = def.nparams(), first = n;
    while (first > 0 && def.params[first - 1].default_.given()) --first;
    // Any default found before that point is followed by a parameter without one. The tuple covers
    // only the last parameters and could not express this, so the def is rejected.
    for (size_t i = 0; i < first; ++i)
        if (def.params[i].default_.given())
            raise_format(PyExc_SystemError, "%s: parameter without a default follows parameter with a default",
                         def.qualname);
    if (first == n) return nullptr;
    Ref defaults = new_tuple(Py_ssize_t(n - first));
    for (size_t i = first; i < n; ++i)
        PyTuple_SET_ITEM(defaults.get(), Py_ssize_t(i - first), make_default(module, def.params[i].default_).release());
    return defaults;
}

void check_def(const FunctionDef& def) {
    // An async generator needs `stream` and nothing else, and a coroutine function exactly one of
    // `coroutine` and `plain`, the latter when its body awaits nothing. Every other kind needs
    // `plain` without `coroutine`.
    bool generator = def.kind == Kind::async_generator;
    bool body_ok = generator                     ? def.stream && !def.coroutine && !def.plain
                   : def.kind == Kind::coroutine ? bool(def.coroutine) != bool(def.plain)
                                                 : def.plain && !def.coroutine;
    if (!body_ok) raise_format(PyExc_SystemError, "%s: the body does not match the function's kind", def.qualname);
    // Such a pointer is installed in place of function_vectorcall, whose route through invoke is
    // what creates coroutines and async generators.
    if (def.vectorcall && (generator || def.kind == Kind::coroutine))
        raise_format(PyExc_SystemError, "%s: a call path of its own is for plain bodies only", def.qualname);
}

}  // namespace

Ref make_function(PyObject* module, const FunctionDef& def) {
    Runtime& rt = state_of(module);
    check_def(def);
    // The Runtime's coroutine type therefore has to be set up before the first function of these
    // kinds is made.
    if ((def.kind == Kind::coroutine || def.kind == Kind::async_generator) && !rt.coroutine_type)
        raise_format(PyExc_SystemError, "%s: the module has no coroutine types", def.qualname);
    Ref varnames = new_tuple(Py_ssize_t(def.nparams()));
    Ref annotations = new_dict();
    for (size_t i = 0; i < def.nparams(); ++i) {
        const Param& p = def.params[i];
        // Interning matters beyond saving memory: find_parameter's fast pass compares these names
        // by address.
        Ref name = interned(p.name);
        if (p.annotation) {
            Ref a = text(p.annotation);
            set_item(annotations.get(), name.get(), a.get());
        }
        PyTuple_SET_ITEM(varnames.get(), Py_ssize_t(i), name.release());
    }
    if (def.varkw && def.varkw_annotation) {
        Ref name = interned(def.varkw);
        Ref a = text(def.varkw_annotation);
        set_item(annotations.get(), name.get(), a.get());
    }
    if (def.returns) {
        Ref a = text(def.returns);
        // "return" is a Python keyword, so this key cannot clash with the name of a parameter.
        check(PyDict_SetItemString(annotations.get(), "return", a.get()));
    }
    Ref defaults = make_defaults(module, def);
    Ref name = interned(def.name);
    Ref qualname = interned(def.qualname);
    Ref doc = def.doc ? text(def.doc) : none();

    // The memory arrives with its fields unset, so everything that can fail is done before this
    // point and nothing between here and the Ref below may throw. A new field must be given a
    // value here, and handled in function_traverse, function_clear or function_dealloc if it owns
    // an object.
    Function* f = PyObject_GC_New(Function, rt.function_type);
    if (!f) raise_pending();
    f->vectorcall = def.vectorcall ? def.vectorcall : function_vectorcall;
    // Only the address is stored, so the def has to outlive every function made from it.
    f->def = &def;
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(PyModule_GetDict(module));
    // A raw pointer into the module's state, which the reference in f->module keeps alive.
    f->state = PyModule_GetState(module);
    f->name = name.release();
    f->qualname = qualname.release();
    f->modname = Py_NewRef(rt.module_name);
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->kwdefaults = nullptr;
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->varnames = varnames.release();
    f->code = nullptr;
    f->data = nullptr;
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    // Tracked only now that all fields are set, because the collector may traverse the object from
    // here on. A failure further down releases it through `fn` in the normal way.
    PyObject_GC_Track(fn.get());

    if (def.is_coroutine()) {
        // asyncio.iscoroutinefunction() knows coroutine functions by this mark;
        // from 3.12 inspect has a marker of its own.
        Ref marker_name = interned("_is_coroutine");
        // asyncio compares the mark by identity, so it has to be its own object. It is fetched
        // once and kept in the Runtime for the module's later coroutine functions.
        if (!rt.coroutine_marker) {
            Ref coroutines = imported("asyncio.coroutines");
            rt.coroutine_marker = getattr(coroutines.get(), marker_name.get()).release();
        }
        setattr(fn.get(), marker_name.get(), rt.coroutine_marker);
#if PY_VERSION_HEX >= 0x030C0000
        Ref inspect = imported("inspect");
        Ref mark = getattr(inspect.get(), interned("markcoroutinefunction").get());
        // Like the mark above, this one is stored as an attribute of the function, so both depend
        // on instances having a __dict__.
        call(mark.get(), fn.get());
#endif
    }
    return fn;
}

Ref make_method(PyObject* module, const FunctionDef& def) {
    Ref fn = make_function(module, def);
    PyTypeObject* wrapper = nullptr;
    // Methods, coroutine functions and async generators bind themselves through function_descr_get
    // and go into the class as they are. The other kinds need the builtin wrapper, and a property
    // made this way has a getter only.
    switch (def.kind) {
        case Kind::method:
        case Kind::coroutine:
        case Kind::async_generator: return fn;
        case Kind::static_method: wrapper = &PyStaticMethod_Type; break;
        case Kind::class_method: wrapper = &PyClassMethod_Type; break;
        case Kind::property: wrapper = &PyProperty_Type; break;
    }
    return call(reinterpret_cast<PyObject*>(wrapper), fn.get());
}

}  // namespace native
