// Compilation: the compiled record's events for a compiled page.
#include "corvane/lanthorn/state.hpp"

#include <vector>

namespace lanthorn::compilation {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define COMPILATION_NAMES(X, T)                                                           \
    X(Card, "Card")                                                                       \
    X(Compilation, "Compilation")                                                         \
    X(CompiledCard, "CompiledCard")                                                       \
    X(LazyCard, "LazyCard")                                                               \
    X(Response, "Response")                                                               \
    X(_collect_lazy_fields, "_collect_lazy_fields")                                       \
    X(_compiled_content, "_compiled_content")                                             \
    X(capitalize, "capitalize")                                                           \
    X(child, "child")                                                                     \
    X(child_loc, "child_loc")                                                             \
    X(children, "children")                                                               \
    X(compiled, "compiled")                                                               \
    X(content, "content")                                                                 \
    X(copy, "copy")                                                                       \
    X(create_update_event, "create_update_event")                                         \
    X(data, "data")                                                                       \
    X(fields, "fields")                                                                   \
    X(fill, "fill")                                                                       \
    X(generate, "generate")                                                               \
    X(generate_events_from_fields, "generate_events_from_fields")                         \
    X(generate_events_from_fill_data, "generate_events_from_fill_data")                   \
    X(get_possible_fields, "get_possible_fields")                                         \
    X(items, "items")                                                                     \
    X(keys, "keys")                                                                       \
    X(lazy_mapping, "lazy_mapping")                                                       \
    X(level, "level")                                                                     \
    X(name, "name")                                                                       \
    X(to_camel_case, "to_camel_case")                                                     \
    X(s_empty, "")                                                                        \
    X(s_none, "none")                                                                     \
    X(s_underscore, "_")                                                                  \
    T(kw_compilation, "compiled_content", "lazy_mapping", "compiled_components", "level")
// clang-format on
LANTHORN_UNIT_NAMES(compilation, COMPILATION_NAMES)
#undef COMPILATION_NAMES

const Param self_only[] = {{"self"}};

// ---- the Compilation record ---------------------------------------------

Ref generate_events_body(const Call& c) {
    // The guard lives as long as the body, because the methods called below may run Python code
    // that comes back here.
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* output = c[1];
    Ref response = global(c, nm.Response);
    // A finished response is passed through before `level` is read, so it is returned unchanged at
    // every level.
    if (isinstance(output, response.get())) return Ref::borrow(output);
    Ref card = global(c, nm.Card);
    // `level` is read afresh at each test that reaches it.
    if (isinstance(output, card.get())) {
        // A card at another level, such as "data", falls through: unless it is also a dict, it
        // ends at the last return unchanged.
        Ref level = getattr(self, nm.level);
        // The call is made through `self`, so a subclass can replace how the events are built.
        if (equals(level.get(), nm.fields)) return call_method(self, nm.generate_events_from_fields, output);
    }
    // Subclasses of dict count too. A plain dict at level "fields" is returned as it is.
    if (PyDict_Check(output)) {
        Ref level = getattr(self, nm.level);
        if (equals(level.get(), nm.data)) return call_method(self, nm.generate_events_from_fill_data, output);
    }
    return Ref::borrow(output);
}

// The names recorded at compile time drive the loop: each one pairs a lazy card from the mapping
// with the child of the same name in the newly produced card.
Ref generate_events_from_fields_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* fields = c[1];
    Ref events = new_list();
    Ref mapping = getattr(self, nm.lazy_mapping);
    // A dict is iterated directly, which yields its keys; another kind of mapping is asked for
    // `keys()`.
    Ref keys = PyDict_Check(mapping.get()) ? mapping : call_method(mapping.get(), nm.keys);
    for_each_element(keys.get(), [&](PyObject* name) {
        // Read again for every name, as `self.lazy_mapping[name]` does.
        Ref current = getattr(self, nm.lazy_mapping);
        Ref lazy = own(PyObject_GetItem(current.get(), name));
        Ref child_loc = getattr(fields, nm.child_loc);
        // The new card must have a child under every recorded name. A missing one makes the lookup
        // raise, and then no events are returned, not even those already built.
        Ref child = own(PyObject_GetItem(child_loc.get(), name));
        Ref generated = call_method(child.get(), nm.generate);
        // Only the "data" entry of the child's generated content goes into the update event.
        Ref data = own(PyObject_GetItem(generated.get(), nm.data));
        Ref event = call_method(lazy.get(), nm.create_update_event, data.get());
        append(events.get(), event.get());
    });
    return events;
}

// Here the data drives the loop, not the mapping. Lazy cards without an entry get no event, and an
// entry whose name is not in the mapping makes the lookup raise.
Ref generate_events_from_fill_data_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* data = c[1];
    Ref events = new_list();
    Ref to_camel_case;  // looked up once per call, through the receiver
    for_each_item(data, [&](PyObject* name, PyObject* values) {
        Ref mapping = getattr(self, nm.lazy_mapping);
        Ref lazy = own(PyObject_GetItem(mapping.get(), name));
        // The lookup waits for the first entry, so empty data returns an empty list without
        // needing the attribute.
        if (!to_camel_case) to_camel_case = getattr(self, nm.to_camel_case);
        Ref payload = new_dict();
        // Keys are converted one by one into a new dict, so the caller's data is not changed. If
        // two keys convert to the same name, as "a_b" and "aB" do, the later value wins.
        auto put = [&](PyObject* key, PyObject* value) {
            Ref camel = call(to_camel_case.get(), key);
            set_item(payload.get(), camel.get(), value);
        };
        for_each_mapping_item(values, nm.items, put);
        // Even an entry without values yields an event, with an empty payload.
        Ref event = call_method(lazy.get(), nm.create_update_event, payload.get());
        append(events.get(), event.get());
    });
    return events;
}

// `raise_empty` does not return, so the body needs no return statement; the exception carries no
// message.
Ref generate_events_from_content_body(const Call&) { raise_empty(PyExc_NotImplementedError); }

// Fast path for ASCII text, built in one pass. It returns false with `out` untouched for other
// text, which tells the caller to take the Unicode path. Example: "user_first_NAME" becomes
// "userFirstName".
bool ascii_camel_case(PyObject* s, Ref& out) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_UCS1* in = PyUnicode_1BYTE_DATA(s);
    // The result cannot be longer than the input, because underscores are dropped and each other
    // character gives exactly one. The limit 127 makes it a one-byte ASCII string, which the
    // direct writes below rely on.
    Ref result = own(PyUnicode_New(n, 127));
    Py_UCS1* w = PyUnicode_1BYTE_DATA(result.get());
    // `i` reads and `j` writes; `j` falls behind by one for each underscore passed.
    Py_ssize_t j = 0, i = 0;
    while (i < n && in[i] != '_') w[j++] = in[i++];  // the first piece keeps its case
    // Every round starts on an underscore. Pieces may be empty: "a__b" gives "aB", "a_" gives "a",
    // and "_id" gives "Id" because its first piece is empty.
    while (i < n) {
        ++i;  // the underscore
        // The flag is set anew for each piece, so only the first character of a piece can be
        // raised.
        bool first = true;
        for (; i < n && in[i] != '_'; ++i) {
            Py_UCS1 ch = in[i];
            if (first) {
                // A first character that is not a lower-case letter stays as it is but still uses
                // up the flag: "x_2ab" gives "x2ab", not "x2Ab".
                if (ch >= 'a' && ch <= 'z') ch = Py_UCS1(ch - 'a' + 'A');
                first = false;
            } else if (ch >= 'A' && ch <= 'Z') {
                // Later capitals are lowered, as `str.capitalize()` does, so "my_URL" becomes
                // "myUrl".
                ch = Py_UCS1(ch - 'A' + 'a');
            }
            w[j++] = ch;
        }
    }
    // The counts match only when there was no underscore, and then the whole buffer has been
    // filled.
    if (j == n) {
        out = std::move(result);
    } else {
        // The end of the buffer was not written, so the text is cut to its real length: "user_id"
        // has 7 characters, of which 6 are kept.
        out = own(PyUnicode_Substring(result.get(), 0, j));
    }
    return true;
}

// This path builds new strings because a case mapping can change the length: "ß" becomes two
// letters when capitalised, which the fixed buffer of the ASCII path could not hold.
Ref unicode_camel_case(const Names& nm, PyObject* s) {
    // Full Unicode case mappings, as str.capitalize() applies them.
    Ref pieces = own(PyUnicode_Split(s, nm.s_underscore, -1));
    // Starting at 1 leaves the first piece as it was written. Empty pieces stay empty and vanish
    // in the join, so both paths treat repeated underscores alike.
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(pieces.get()); ++i) {
        Ref piece = call_method(PyList_GET_ITEM(pieces.get(), i), nm.capitalize);
        // `PyList_SetItem` takes over the reference it is given, hence `release()`; it also drops
        // the list's reference to the old piece.
        check(PyList_SetItem(pieces.get(), i, piece.release()));
    }
    return own(PyUnicode_Join(nm.s_empty, pieces.get()));
}

// As a class method it receives the class in `c[0]` and does not use it; the text is `c[1]`.
Ref to_camel_case_body(const Call& c) {
    Ref result;
    if (ascii_camel_case(c[1], result)) return result;
    return unicode_camel_case(names(c), c[1]);
}

// No check is set on the output, since the body sorts it by type and passes unknown kinds through.
const Param output_params[] = {{"self"}, {"output", "Any"}};
const Param fields_params[] = {{"self"}, {"fields", "Card"}};
// Only the outer dict is checked here; the values inside it are not looked at before the loop
// reaches them.
const Param data_params[] = {{"self"}, {"data", "Dict[str, Dict[str, Any]]", Check::dict}};
const Param content_params[] = {{"self"}, {"content", "Any"}};
const Param camel_params[] = {{"cls"}, {"s", "str", Check::str}};

// ---- page compilation -----------------------------------------------------

Ref compiled_generate_body(const Call& c) { return Ref::borrow(c[0]); }
// The data comes back untouched and `inplace` and `generate` are ignored. Its counterpart for
// generate() likewise returns the card itself, so the page's output reaches `generate_events` as a
// dict or a card.
Ref compiled_fill_body(const Call& c) { return Ref::borrow(c[1]); }

const Param compiled_generate_params[] = {{"_self"}};
// The two flags exist so that calls written for the replaced fill(), with or without them, are
// still accepted.
const Param compiled_fill_params[] = {{"_self"},
                                      {"data"},
                                      {"inplace", nullptr, Check::any, defaults::False},
                                      {"generate", nullptr, Check::any, defaults::True}};

// This definition and the next are not in the method lists; `replacement` turns them into
// functions during a compilation.
const FunctionDef compiled_generate = {
    .name = "compiled_generate",
    .qualname = "AsyncPage.compile.<locals>.compiled_generate",
    .params = compiled_generate_params,
    .plain = compiled_generate_body,
};
const FunctionDef compiled_fill = {
    .name = "compiled_fill",
    .qualname = "AsyncPage.compile.<locals>.compiled_fill",
    .params = compiled_fill_params,
    .plain = compiled_fill_body,
};

// The children of one card attribute of the page: refuses those that
// compilation cannot handle (anything but a card, and a compiled one at a
// level other than "none") and records the content of components compiled
// beforehand, by component name.
void collect_components(const Call& c, PyObject* card, bool at_none, PyObject* components) {
    // This runs at every level, "none" included, and changes nothing but the `components` dict.
    const Names& nm = names(c);
    PyObject* self = c[0];
    Ref card_type = global(c, nm.Card);
    Ref compiled_card_type = global(c, nm.CompiledCard);
    // A later component with the same name replaces the content recorded for the earlier one.
    auto record = [&](PyObject* compiled) {
        Ref content = getattr(compiled, nm.content);
        Ref component = getattr(compiled, nm.name);
        set_item(components, component.get(), content.get());
    };
    Ref children = call_method(card, nm.children);
    for_each_element(children.get(), [&](PyObject* child) {
        // The type test comes first, so the attribute lookups below are made only on cards. The
        // message names both the page and the child.
        if (!isinstance(child, card_type.get())) {
            Ref p = format_text(self), ch = format_text(child);
            raise_format(PyExc_RuntimeError, "Compilation only supported for pages for v2-only fields: %U: %U", p.get(),
                         ch.get());
        }
        Ref child_compiled = getattr(child, nm.compiled);
        if (child_compiled.get() != Py_None) {
            // At "fields" and "data" a child that has its own compiled record stops the whole
            // compilation.
            if (!at_none)
                raise(PyExc_RuntimeError, "Already compiled components are not supported for level != 'none' !");
            record(child_compiled.get());
        }
        // This test is separate from the one above, so a child may be recorded through both. A
        // `CompiledCard` whose `compiled` is None is accepted at every level.
        if (isinstance(child, compiled_card_type.get())) {
            Ref cc = getattr(child, nm._compiled_content);
            record(cc.get());
        }
    });
}

// The lazy mapping of the record: the lazy cards directly under `card`, by
// the name of their child (a child without a name is left out).
Ref lazy_mapping_of(const Call& c, PyObject* card) {
    const Names& nm = names(c);
    Ref mapping = new_dict();
    // The collection goes through the page's attribute, so an override in a subclass decides what
    // counts as a lazy card.
    Ref lazies = call_method(c[0], nm._collect_lazy_fields, card);
    for_each_element(lazies.get(), [&](PyObject* lazy) {
        Ref child = getattr(lazy, nm.child);
        // Only a missing attribute skips the child. Where two children share a name, the later
        // lazy card takes the entry.
        if (Ref child_name = getattr_opt(child.get(), nm.name)) set_item(mapping.get(), child_name.get(), lazy);
    });
    return mapping;
}

// The method that a level replaces on the root card: generate at "fields",
// fill at "data", none (null) at "none". Every other level is refused here.
PyObject* replaced_method(const Names& nm, PyObject* level, bool at_none) {
    // The returned pointer is one of the unit's own names, so callers may compare it by identity
    // and need not release it.
    if (at_none) return nullptr;
    if (equals(level, nm.fields)) return nm.generate;
    if (equals(level, nm.data)) return nm.fill;
    Ref l = format_text(level);
    // `raise_format` does not return, so no value is needed after it.
    raise_format(PyExc_ValueError, "Unknown level: %U", l.get());
}

// A new replacement function for `method`, made afresh for every card.
Ref replacement(const Call& c, PyObject* method) {
    // Comparing pointers is enough, because `method` comes from `replaced_method`, which returns
    // this same name object.
    if (method == names(c).generate) return make_function(c.module(), compiled_generate);
    return make_function(c.module(), compiled_fill);
}

// The work runs in three stages: walk the card attributes and gather everything, bind the
// replacements, then make the record and store it on the page. Failures during the walk leave no
// method replaced.
Ref compile_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    PyObject* self = c[0];
    PyObject* level = c[1];
    Ref current = getattr(self, nm.compiled);
    // A page that is already compiled is not walked again. Asking for the same level returns the
    // existing record; another level is refused, since the root card's method may already be
    // replaced.
    if (current.get() != Py_None) {
        Ref old_level = getattr(current.get(), nm.level);
        // The comparison is Python's own `!=`, and its result is tested for truth because it need
        // not be a bool.
        Ref differs = own(PyObject_RichCompare(old_level.get(), level, Py_NE));
        if (truthy(differs.get())) {
            Ref a = format_text(old_level.get()), b = format_text(level);
            raise_format(PyExc_RuntimeError, "Can't compile again with different level: %U != %U", a.get(), b.get());
        }
        return getattr(self, nm.compiled);  // read again on purpose, as at the end
    }

    // Computed once, so the whole walk works with the same answer.
    bool at_none = equals(level, nm.s_none);
    // The values set here are what the record gets at "none": no fields, no content and an empty
    // mapping, with only the components filled in.
    Ref compiled_components = new_dict();
    Ref compiled_content = none();
    Ref fields = none();
    Ref lazy_mapping = new_dict();
    // Replacements are bound only once the whole walk has succeeded, so that
    // a refused compilation leaves every card as it was.
    struct Pending {
        // An owned reference keeps the card alive between the walk and the binding, even if the
        // mapping it came from is gone.
        Ref card;
        PyObject* method;  // borrowed interned name
        Ref function;
    };
    std::vector<Pending> pending;
    bool any_card = false;

    Ref possible = call_method(self, nm.get_possible_fields);
    for_each_mapping_item(possible.get(), nm.items, [&](PyObject* name, PyObject* card) {
        any_card = true;
        // At "fields" and "data" the only card attribute allowed is the one named "fields". A page
        // that also has a card called "header" is refused at those levels but passes at "none".
        if (!at_none && !equals(name, nm.fields)) {
            Ref l = format_text(level), p = format_text(self);
            raise_format(PyExc_RuntimeError, "Compilation with level %U not supported for pages without fields: %U",
                         l.get(), p.get());
        }
        collect_components(c, card, at_none, compiled_components.get());
        // This must happen before the replacements are bound: afterwards generate() at level
        // "fields" would return the card and not its content. The copy is taken at this point too,
        // so it does not carry the replacement.
        if (!at_none) {
            compiled_content = call_method(card, nm.generate);
            fields = call_method(card, nm.copy);
            lazy_mapping = lazy_mapping_of(c, card);
        }
        // An unknown level is refused here, after the card has been generated and copied but
        // before anything is bound.
        if (PyObject* method = replaced_method(nm, level, at_none))
            pending.push_back({Ref::borrow(card), method, replacement(c, method)});
    });
    // Without card attributes the level is still checked.
    if (!any_card) replaced_method(nm, level, at_none);

    // At "none" the list is empty and the cards keep their own methods.
    for (Pending& p : pending) {
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(p.card.get())));
        // A function stored on an instance is not bound by Python, so `__get__` binds it by hand;
        // the card then arrives as `_self`. The attribute on the instance hides the method of the
        // class for this card only.
        Ref bound = own(PyObject_CallMethod(p.function.get(), "__get__", "OO", p.card.get(), type.get()));
        setattr(p.card.get(), p.method, bound.get());
    }
    Ref compilation = global(c, nm.Compilation);
    // The first value is passed by position and the other four by keyword, so their order must
    // match `kw_compilation`: content, mapping, components, level.
    PyObject* args[] = {fields.get(), compiled_content.get(), lazy_mapping.get(), compiled_components.get(), level};
    Ref record = vcall(compilation.get(), args, 1, nm.kw_compilation);
    // The record is stored last. Until then `compiled` is still None, and `is_compiled` answers
    // False.
    setattr(self, nm.compiled, record.get());
    return getattr(self, nm.compiled);  // read back, not the record made: a property may store another
}

// Only direct children are examined; a lazy card nested inside another child is not found. Without
// lazy cards the result is an empty list.
Ref collect_lazy_fields_body(const Call& c) {
    RecursionGuard depth;
    const Names& nm = names(c);
    Ref lazy_type = global(c, nm.LazyCard);
    Ref children = call_method(c[1], nm.children);
    Ref result = new_list();
    for_each_element(children.get(), [&](PyObject* child) {
        if (isinstance(child, lazy_type.get())) append(result.get(), child);
    });
    return result;
}

// A page compiled at "none" answers False just like one that was not compiled, because that level
// replaces no method.
Ref is_compiled_body(const Call& c) {
    const Names& nm = names(c);
    Ref current = getattr(c[0], nm.compiled);
    if (current.get() == Py_None) return boolean(false);
    current = getattr(c[0], nm.compiled);  // read again on purpose: a property may give another record
    Ref level = getattr(current.get(), nm.level);
    // The result of `!=` is handed back as it is, without being turned into a bool.
    return own(PyObject_RichCompare(level.get(), nm.s_none, Py_NE));
}

// The level has no check here, so a wrong one reaches the body and is reported as a ValueError by
// `replaced_method`. Calling without a level means "fields".
const Param compile_params[] = {{"self"},
                                {"level", "Literal['fields', 'data', 'none']", Check::any, defaults::text("fields")}};
const Param collect_params[] = {{"cls"}, {"fields", "Card"}};

}  // namespace

// This is the entry point of the record: it picks between the two builders below by output type
// and level.
const FunctionDef generate_events = {
    .name = "generate_events",
    .qualname = "Compilation.generate_events",
    .doc = "Generate events based on output type.\n"
           "\n"
           "        A finished Response is returned as it is; a Card at level \"fields\"\n"
           "        and a dict at level \"data\" become update events of the lazy cards;\n"
           "        anything else is returned unchanged.\n"
           "\n"
           "        Args:\n"
           "            output (Any): What the compiled page produced.\n"
           "\n"
           "        Returns:\n"
           "            Any: The output itself, or a list of SocketIO events.\n"
           "        ",
    .params = output_params,
    .returns = "Any",
    .plain = generate_events_body,
};

const FunctionDef generate_events_from_fields = {
    .name = "generate_events_from_fields",
    .qualname = "Compilation.generate_events_from_fields",
    .doc = "Generate events based on the Card fields.\n"
           "\n"
           "        Args:\n"
           "            fields (Card): The card the compiled page produced.\n"
           "\n"
           "        Returns:\n"
           "            List[SocketIOEvent]: One update event per lazy card, in the order of lazy_mapping.\n"
           "        ",
    .params = fields_params,
    .returns = "List[SocketIOEvent]",
    .plain = generate_events_from_fields_body,
};

const FunctionDef generate_events_from_fill_data = {
    .name = "generate_events_from_fill_data",
    .qualname = "Compilation.generate_events_from_fill_data",
    .doc = "Generate SocketIO events from raw data.\n"
           "\n"
           "        Args:\n"
           "            data (Dict[str, Dict[str, Any]]): Values by lazy card name; the keys of\n"
           "                each entry are converted to camelCase.\n"
           "\n"
           "        Returns:\n"
           "            List[SocketIOEvent]: One update event per entry of data, in its order.\n"
           "        ",
    .params = data_params,
    .returns = "List[SocketIOEvent]",
    .plain = generate_events_from_fill_data_body,
};

// Neither `generate_events` nor its two builders call this method.
const FunctionDef generate_events_from_content = {
    .name = "generate_events_from_content",
    .qualname = "Compilation.generate_events_from_content",
    .doc = "Placeholder to generate events from arbitrary content.\n"
           "\n"
           "        Args:\n"
           "            content (Any): Content produced by the page.\n"
           "\n"
           "        Raises:\n"
           "            NotImplementedError: Subclasses may provide it.\n"
           "        ",
    .params = content_params,
    .returns = "Any",
    .plain = generate_events_from_content_body,
};

// Being a class method, it can be called without a record; `generate_events_from_fill_data`
// reaches it through the instance, so overrides apply there.
const FunctionDef to_camel_case = {
    .name = "to_camel_case",
    .qualname = "Compilation.to_camel_case",
    .doc = "Convert snake_case string to camelCase.\n"
           "\n"
           "        Args:\n"
           "            s (str): The snake_case text.\n"
           "\n"
           "        Returns:\n"
           "            str: The first piece unchanged, every later piece capitalised.\n"
           "        ",
    .kind = Kind::class_method,
    .params = camel_params,
    .returns = "str",
    .plain = to_camel_case_body,
};

const FunctionDef compile = {
    .name = "compile",
    .qualname = "AsyncPage.compile",
    .doc = "Compile page fields into a pre-generated Compilation object.\n"
           "\n"
           "        Args:\n"
           "            level (Literal['fields', 'data', 'none']): \"fields\" replaces the root\n"
           "                card's generate(), \"data\" its fill(), \"none\" only records the\n"
           "                compiled components of its children.\n"
           "\n"
           "        Returns:\n"
           "            Compilation: The page's compiled record.\n"
           "\n"
           "        Raises:\n"
           "            RuntimeError: If the page is compiled at another level, or its cards\n"
           "                cannot be compiled at this one.\n"
           "            ValueError: If the level is unknown.\n"
           "        ",
    .params = compile_params,
    .returns = "Compilation",
    .plain = compile_body,
};

// It is a class method, yet `lazy_mapping_of` calls it on the page instance, which works the same
// way and passes the page's class.
const FunctionDef collect_lazy_fields = {
    .name = "_collect_lazy_fields",
    .qualname = "AsyncPage._collect_lazy_fields",
    .doc = "Collect all lazy fields from the page.\n"
           "\n"
           "        Args:\n"
           "            fields (Card): The card whose children() are examined.\n"
           "\n"
           "        Returns:\n"
           "            List[LazyCard]: The lazy cards among them, in order.\n"
           "        ",
    .kind = Kind::class_method,
    .params = collect_params,
    .returns = "List[LazyCard]",
    .plain = collect_lazy_fields_body,
};

// As a property it is read without a call, and its value is worked out afresh at each read.
const FunctionDef is_compiled = {
    .name = "is_compiled",
    .qualname = "AsyncPage.is_compiled",
    .doc = "Check if the page is compiled.\n"
           "\n"
           "        Returns:\n"
           "            bool: True when compiled at a level that changes the page's output.\n"
           "        ",
    .kind = Kind::property,
    .params = self_only,
    .returns = "bool",
    .plain = is_compiled_body,
};

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&compile, &collect_lazy_fields, &is_compiled};

// The unit covers the page's methods only; those of the record are published separately below.
const Unit unit = make_unit<Names, names_table>(methods);

// The methods of the Compilation record, in the order of its class body.
const FunctionDef* const record_method_list[] = {&generate_events, &generate_events_from_fields,
                                                 &generate_events_from_fill_data, &generate_events_from_content,
                                                 &to_camel_case};
// The span only views the static array above and owns nothing, so a new record method has to be
// added to that array to appear here.
const std::span<const FunctionDef* const> record_methods = record_method_list;

}  // namespace lanthorn::compilation
