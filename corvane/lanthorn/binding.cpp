// Data binding: filling a card tree or legacy container with data (fill),
// parsing the values a browser submitted back through its input fields
// (parse), and redirect URLs with their query parameters (redirect_url).
#include "corvane/lanthorn/state.hpp"

#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace lanthorn::binding {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define BINDING_NAMES(X, T)                       \
    X(Card, "Card")                               \
    X(InputCard, "InputCard")                     \
    X(InputField, "InputField")                   \
    X(OutputField, "OutputField")                 \
    X(children, "children")                       \
    X(copy, "copy")                               \
    X(deepcopy, "deepcopy")                       \
    X(fill, "fill")                               \
    X(generate, "generate")                       \
    X(name, "name")                               \
    X(parse, "parse")                             \
    X(parse_all, "parse_all")                     \
    X(set_output, "set_output")                   \
    T(kw_inplace_generate, "inplace", "generate")
// clang-format on
LANTHORN_UNIT_NAMES(binding, BINDING_NAMES)
#undef BINDING_NAMES

// A legacy container: its direct children are filled here. Apart from the
// card path, so that the card path keeps few values live across its calls.
NATIVE_NOINLINE Ref fill_container(const Call& c, PyObject* card) {
    const Names& nm = names(c);
    PyObject* fields = c[0];
    PyObject* data = c[1];
    PyObject* inplace = c[2];   // True or False
    PyObject* generate = c[3];  // True or False
    PyObject* hook = c[4];
    Ref target = Ref::borrow(fields);
    if (inplace == Py_False) {
        Ref copy = global(c, nm.copy);
        Ref deepcopy = getattr(copy.get(), nm.deepcopy);
        target = call(deepcopy.get(), fields);
    }
    Ref output_field = global(c, nm.OutputField);
    Ref name2field = new_dict();
    Ref children = call_method(target.get(), nm.children);
    for_each_element(children.get(), [&](PyObject* child) {
        // An output field is entered without a test; another child only
        // when it has a name and is a card.
        if (!isinstance(child, output_field.get()) && (!hasattr(child, nm.name) || !isinstance(child, card))) return;
        Ref name = getattr(child, nm.name);
        set_item(name2field.get(), name.get(), child);
    });

    for_each_item(data, [&](PyObject* key, PyObject* value) {
        if (Ref child = lookup(name2field.get(), key)) call_method(child.get(), nm.set_output, value);
    });
    call(hook, target.get(), data);
    if (generate == Py_True) return call_method(target.get(), nm.generate);
    return target;
}

Ref fill_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* fields = c[0];
    // A card fills itself: self.fill(data, inplace=..., generate=...), the
    // truth values already True or False.
    auto card_fill = [&] { return call_method_kw(fields, nm.fill, nm.kw_inplace_generate, c[1], c[2], c[3]); };

    // A card of a plain class: the test runs no code, so the class needs no
    // reference held for it.
    PyObject* found = PyDict_GetItemWithError(c.globals(), nm.Card);
    if (found && PyType_CheckExact(found) && PyType_IsSubtype(Py_TYPE(fields), reinterpret_cast<PyTypeObject*>(found)))
        return card_fill();
    Ref card = found ? Ref::borrow(found) : global_not_in_module(c.module(), nm.Card);
    if (isinstance(fields, card.get())) return card_fill();
    return fill_container(c, card.get());
}

Ref fill_hook_body(const Call&) { return none(); }

// Equal exact strs of equal hash: the same kind and code units, as the
// dict's own comparison of str keys finds them.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == int(PyUnicode_KIND(b)) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), size_t(n) * size_t(kind)) == 0;
}

// A Ref made only when its entry is added, so that an empty table costs no
// stores: the owner constructs and destroys the ones in use.
struct EntryRef {
    union {
        Ref ref;
    };
    EntryRef() noexcept {}
    ~EntryRef() {}
};

// The key map of the legacy parse: input children by name, the later of
// two equal names winning. Up to `small` names that are all exact str (the
// usual case) sit in a small open-addressed table: hashing and comparing
// them runs no code, so the table answers as the dict would. A name of any
// other type, more names, or a key that is not an exact str move the entries
// into a real dict, in their order.
class KeyMap {
public:
    KeyMap() { std::memset(slots_, -1, sizeof slots_); }
    ~KeyMap() {
        // Raw, not the Refs' own destructors: the entries in use are never
        // null, and the null tests would cost parse a tenth of its walk.
        for (int i = 0; i < count_; ++i) {
            Py_DECREF(names_[i].ref.release());
            Py_DECREF(fields_[i].ref.release());
        }
    }
    KeyMap(const KeyMap&) = delete;
    KeyMap& operator=(const KeyMap&) = delete;

    void add(Ref name, PyObject* field) {
        if (!dict_ && PyUnicode_CheckExact(name.get())) {
            Py_hash_t hash = internals::str_hash(name.get());
            signed char* slot = find_slot(name.get(), hash);
            if (*slot >= 0) {  // an equal name: the later field wins
                fields_[*slot].ref = Ref::borrow(field);
                return;
            }
            if (count_ < small) {
                *slot = static_cast<signed char>(count_);
                hashes_[count_] = hash;
                new (&names_[count_].ref) Ref(std::move(name));
                new (&fields_[count_++].ref) Ref(Ref::steal(Py_NewRef(field)));
                return;
            }
        }
        set_item(as_dict(), name.get(), field);
    }

    // The field under `key`, or null; borrowed from the map, which no other
    // code can reach.
    PyObject* find(PyObject* key) {
        if (!dict_ && PyUnicode_CheckExact(key)) {
            int slot = *find_slot(key, internals::str_hash(key));
            return slot >= 0 ? fields_[slot].ref.get() : nullptr;
        }
        return dict_get(as_dict(), key);
    }

private:
    static constexpr int small = 32;
    static constexpr unsigned mask = 2 * small - 1;  // slots: twice the entries, at most half full

    // The slot of `name`'s entry, or the empty slot where it would go.
    signed char* find_slot(PyObject* name, Py_hash_t hash) {
        for (unsigned i = unsigned(hash) & mask;; i = (i + 1) & mask) {
            int e = slots_[i];
            if (e < 0) return &slots_[i];
            if (hashes_[e] == hash && same_text(names_[e].ref.get(), name)) return &slots_[i];
        }
    }

    PyObject* as_dict() {
        if (!dict_) {
            dict_ = new_dict();
            for (int i = 0; i < count_; ++i) set_item(dict_.get(), names_[i].ref.get(), fields_[i].ref.get());
        }
        return dict_.get();
    }

    int count_ = 0;
    signed char slots_[2 * small];  // entry indices, -1 for empty
    Py_hash_t hashes_[small];
    EntryRef names_[small];   // the first `count_` in use
    EntryRef fields_[small];  // the first `count_` in use
    Ref dict_;                // once the table does not do
};

// The keys of a dict as list(d) snapshots them, without the list.
class KeySnapshot {
public:
    explicit KeySnapshot(PyObject* dict) : size_(PyDict_GET_SIZE(dict)) {
        if (size_ > Py_ssize_t(std::size(local_))) {
            heap_.reset(new Ref[size_t(size_)]);
            keys_ = heap_.get();
        }
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) keys_[i++] = Ref::borrow(key);
    }
    const Ref* begin() const { return keys_; }
    const Ref* end() const { return keys_ + size_; }

private:
    Py_ssize_t size_;
    Ref local_[16];
    std::unique_ptr<Ref[]> heap_;
    Ref* keys_ = local_;
};

Ref parse_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* fields = c[0];
    PyObject* data = c[1];
    bool strict = c[2] == Py_True;

    Ref card = global(c, nm.Card);
    if (isinstance(fields, card.get())) {
        Ref parsed = call_method(fields, nm.parse_all, data);
        if (parsed.get() != Py_None && !PyDict_CheckExact(parsed.get()))
            raise_format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(parsed.get())->tp_name);
        return parsed;
    }

    Ref input_field = global(c, nm.InputField);
    Ref input_card;  // looked up only for a child that is not an input field
    Ref children = call_method(fields, nm.children);
    KeyMap key2field;
    for_each_element(children.get(), [&](PyObject* child) {
        if (!isinstance(child, input_field.get())) {
            if (!input_card) input_card = global(c, nm.InputCard);
            if (!isinstance(child, input_card.get())) return;
        }
        key2field.add(getattr(child, nm.name), child);
    });

    // A snapshot of the keys: the walk deletes and rewrites entries.
    for (const Ref& k : KeySnapshot(data)) {
        PyObject* key = k.get();
        PyObject* field = key2field.find(key);
        if (!field) {
            check(PyDict_DelItem(data, key));
            continue;
        }
        try {
            PyObject* raw = PyDict_GetItemWithError(data, key);
            if (!raw) {
                if (!PyErr_Occurred()) {
                    // In a tuple, as the dict raises it: a tuple key is one argument.
                    Ref args = own(PyTuple_Pack(1, key));
                    PyErr_SetObject(PyExc_KeyError, args.get());
                }
                raise_pending();
            }
            Ref value = Ref::borrow(raw);
            Ref parsed = call_method(field, nm.parse, value.get());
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

// Bytes that stand in a URL query component as they are (RFC 3986's unreserved).
constexpr auto unreserved = [] {
    std::array<bool, 256> table{};
    for (int ch = 0; ch < 256; ++ch)
        table[ch] = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '.' || ch == '_' || ch == '~';
    return table;
}();

// Appends `text` as a URL query component: the UTF-8 bytes of unreserved
// characters as they are, every other byte as %XX.
void append_quoted(std::string& out, PyObject* text) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) raise_pending();
    static const char hex[] = "0123456789ABCDEF";
    std::size_t at = out.size();
    out.resize(at + 3 * static_cast<std::size_t>(size));  // the longest it can get
    char* dst = out.data() + at;
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char ch = static_cast<unsigned char>(utf8[i]);
        if (unreserved[ch]) {
            *dst++ = char(ch);
        } else {
            *dst++ = '%';
            *dst++ = hex[ch >> 4];
            *dst++ = hex[ch & 15];
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

// `to` followed by the ASCII text `tail`, as one new str.
Ref joined(PyObject* to, const char* tail, std::size_t tail_size) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(to);
    Ref result = own(PyUnicode_New(len + static_cast<Py_ssize_t>(tail_size), PyUnicode_MAX_CHAR_VALUE(to)));
    if (PyUnicode_CopyCharacters(result.get(), 0, to, 0, len) < 0) raise_pending();
    int kind = PyUnicode_KIND(result.get());
    void* data = PyUnicode_DATA(result.get());
    if (kind == PyUnicode_1BYTE_KIND)
        std::memcpy(static_cast<Py_UCS1*>(data) + len, tail, tail_size);
    else
        for (std::size_t i = 0; i < tail_size; ++i)
            PyUnicode_WRITE(kind, data, len + static_cast<Py_ssize_t>(i), static_cast<unsigned char>(tail[i]));
    return result;
}

Ref redirect_url_body(const Call& c) {
    PyObject* to = c[0];
    PyObject* params = c.kwargs;
    if (to == Py_None) return none();
    // The separator goes first, and is fixed once the query is known not empty.
    std::string query(1, '?');
    query.reserve(128);
    if (params)
        for_each_item(params, [&](PyObject* key, PyObject* value) {
            if (value == Py_None) return;
            Ref value_text = PyUnicode_CheckExact(value) ? Ref::borrow(value) : own(PyObject_Str(value));
            if (query.size() > 1) query.push_back('&');
            append_quoted(query, key);
            query.push_back('=');
            append_quoted(query, value_text.get());
        });
    if (query.size() == 1) return Ref::borrow(to);
    Py_ssize_t len = PyUnicode_GET_LENGTH(to);
    const char* tail = query.data();
    std::size_t tail_size = query.size();
    Py_ssize_t mark = PyUnicode_FindChar(to, '?', 0, len, 1);
    if (mark == -2) raise_pending();
    if (mark >= 0) {
        if (PyUnicode_READ_CHAR(to, len - 1) == '&')
            ++tail, --tail_size;  // no separator
        else
            query[0] = '&';
    }
    return joined(to, tail, tail_size);
}

const Param hook_params[] = {{"a"}, {"b"}};
const FunctionDef fill_hook = {
    .name = "<lambda>",
    .qualname = "AsyncPage.fill.<locals>.<lambda>",
    .params = hook_params,
    .plain = fill_hook_body,
};

const Param fill_params[] = {
    {"fields", "Union[Card, Field]"},
    {"data", "Dict[str, Any]", Check::dict},
    {"inplace", "bool", Check::boolean, defaults::False},
    {"generate", "bool", Check::boolean, defaults::True},
    {"hook", "Callable[[Any, Dict[str, Any]], None]", Check::any, defaults::function(fill_hook)},
};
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
    .vectorcall = plain_vectorcall<fill>,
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

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&fill, &parse, &redirect_url};

const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace lanthorn::binding
