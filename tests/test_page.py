"""Pages: construction, finding their cards, content and processing."""

import pytest
from helpers import run

from corvane.fields.card import Card, InputCard
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.legacy import Form, TextOutput
from corvane.lanthorn import AsyncPage

ATTRIBUTES = ["is_typed", "global_data", "ajax_post", "ajax_get", "io", "broker", "cache", "compiled"]


# ---------------------------------------------------------------------------
# construction


def test_new_page_attributes():
    page = AsyncPage()
    assert list(vars(page)) == ATTRIBUTES
    assert page.is_typed is False
    assert page.global_data == {} and page.ajax_post == {} and page.ajax_get == {}
    assert all(type(getattr(page, n)) is dict for n in ("global_data", "ajax_post", "ajax_get"))
    assert (page.io, page.broker, page.cache, page.compiled) == (None, None, None, None)
    assert AsyncPage.__init__(page) is None


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        (1, True),
        ([], False),
        ([0], True),
        (0, False),
        ("", False),
        ("no", True),
        (True, True),
        (False, False),
        (object(), True),
        (0.0, False),
    ],
)
def test_is_typed_is_a_truth_value(value, expected):
    assert AsyncPage(value).is_typed is expected
    assert AsyncPage(is_typed=value).is_typed is expected


def test_pages_do_not_share_dicts():
    class Page(AsyncPage):
        pass

    a, b = Page(), Page()
    for name in ("global_data", "ajax_post", "ajax_get"):
        assert getattr(a, name) is not getattr(b, name)
    assert len({id(a.global_data), id(a.ajax_post), id(a.ajax_get)}) == 3
    a.global_data["x"] = 1
    assert b.global_data == {}


def test_parent_init_is_called_cooperatively():
    calls = []

    class Mixin:
        def __init__(self):
            calls.append(("mixin", vars(self).copy()))
            super().__init__()

    class Other:
        def __init__(self):
            calls.append(("other", None))
            super().__init__()

    class Page(AsyncPage, Mixin, Other):
        def __init__(self, is_typed=False):
            calls.append(("page", None))
            super().__init__(is_typed)

    page = Page(1)
    # Before any attribute is assigned, and with no arguments.
    assert calls == [("page", None), ("mixin", {}), ("other", None)]
    assert page.is_typed is True


def test_attributes_are_assigned_through_the_class():
    seen = []

    class Page(AsyncPage):
        def __setattr__(self, name, value):
            seen.append((name, value))
            super().__setattr__(name, value)

        @property
        def cache(self):
            return self._cache

        @cache.setter
        def cache(self, value):
            self._cache = ("set", value)

    page = Page("yes")
    assert [name for name, _ in seen] == ATTRIBUTES[:6] + ["cache", "_cache", "compiled"]
    assert seen[0] == ("is_typed", True)
    assert page.cache == ("set", None)


def test_failing_assignment_keeps_earlier_attributes():
    class Page(AsyncPage):
        def __setattr__(self, name, value):
            if name == "ajax_get":
                raise RuntimeError("refused")
            super().__setattr__(name, value)

    page = Page.__new__(Page)
    with pytest.raises(RuntimeError, match="refused"):
        page.__init__()
    assert list(vars(page)) == ["is_typed", "global_data", "ajax_post"]


def test_failing_parent_init_propagates():
    class Broken:
        def __init__(self):
            raise LookupError("parent")

    class Page(AsyncPage, Broken):
        pass

    page = Page.__new__(Page)
    with pytest.raises(LookupError, match="parent"):
        page.__init__()
    assert vars(page) == {}


def test_page_without_fields_can_be_built():
    assert not hasattr(AsyncPage(), "fields")


# ---------------------------------------------------------------------------
# get_possible_fields


def test_possible_fields_are_the_card_attributes_sorted_by_name():
    class Page(AsyncPage):
        beta = TextCard("b")
        Alpha = TextInputCard("a")
        _aux = LazyCard(TextCard("x"))
        gamma = 3
        form = Form([TextOutput("o")])

    page = Page()
    found = page.get_possible_fields()
    assert list(found) == ["Alpha", "_aux", "beta"]
    assert found == {"Alpha": Page.Alpha, "_aux": Page._aux, "beta": Page.beta}
    assert found is not page.get_possible_fields()


def test_possible_fields_include_instance_attributes_and_fields():
    class Page(AsyncPage):
        fields = ColumnCard(TextCard("inner"))

    page = Page()
    page.extra = TextCard("e")
    assert page.get_possible_fields() == {"extra": page.extra, "fields": Page.fields}


def test_dunder_names_are_skipped_mangled_names_are_not():
    class Page(AsyncPage):
        __hidden = TextCard("h")

    page = Page()
    setattr(page, "__hidden", TextCard("i"))
    setattr(page, "__both__", TextCard("d"))
    setattr(page, "_single", TextCard("s"))
    assert list(page.get_possible_fields()) == ["_Page__hidden", "_single"]


def test_card_only_inside_the_tree_is_absent():
    inner = TextCard("inner")

    class Page(AsyncPage):
        fields = ColumnCard(ColumnCard(inner))

    found = Page().get_possible_fields()
    assert inner not in found.values()
    assert list(found) == ["fields"]


def test_properties_are_read():
    reads = []

    class Page(AsyncPage):
        @property
        def header(self):
            reads.append("header")
            return TextCard("h")

        @property
        def missing(self):
            raise AttributeError("not there")

        @property
        def number(self):
            return 1

    found = Page().get_possible_fields()
    assert list(found) == ["header"] and reads == ["header"]
    assert isinstance(found["header"], TextCard)


def test_property_raising_another_error_propagates():
    class Page(AsyncPage):
        ok = TextCard("ok")

        @property
        def broken(self):
            raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        Page().get_possible_fields()


def test_card_subclasses_count():
    class Special(InputCard):
        pass

    class Page(AsyncPage):
        special = Special("s")
        plain = Card()

    assert list(Page().get_possible_fields()) == ["plain", "special"]


# ---------------------------------------------------------------------------
# get_io_cards and _get_io_cards


class Element:
    def __init__(self, **attrs):
        for k, v in attrs.items():
            setattr(self, k, v)


class Root:
    """A root whose children() gives a fixed sequence."""

    def __init__(self, *elements):
        self.elements = elements

    def children(self):
        return iter(self.elements)


def test_io_cards_selection():
    a = Element(name="a", use_socketio_support=True)
    b = Element(name="b", use_socketio_support=False, use_centrifuge_support=True)
    c = Element(use_socketio_support=True, use_centrifuge_support=True)
    d = Element(name=None, use_centrifuge_support=True)
    e = Element(name="e")
    root = Root(a, b, c, d, e)
    assert AsyncPage._get_io_cards(root) == [a, b, d]

    class Page(AsyncPage):
        fields = root

    assert Page().get_io_cards() == [a, b, d]


@pytest.mark.parametrize(
    "attrs, kept",
    [
        ({"name": "x", "use_socketio_support": 1}, True),
        ({"name": "x", "use_socketio_support": [], "use_centrifuge_support": "yes"}, True),
        ({"name": "x", "use_socketio_support": 0, "use_centrifuge_support": 0}, False),
        ({"name": "x", "use_centrifuge_support": None}, False),
        ({"name": "x"}, False),
        ({"use_socketio_support": True}, False),
        ({"name": 0, "use_socketio_support": True}, True),
    ],
)
def test_io_card_conditions(attrs, kept):
    element = Element(**attrs)
    assert AsyncPage._get_io_cards(Root(element)) == ([element] if kept else [])


def test_io_card_tests_stop_early():
    reads = []

    class Probe:
        def __init__(self, has_name, socketio):
            self.has_name, self.socketio = has_name, socketio

        def __getattr__(self, attr):
            reads.append(attr)
            if attr == "name" and self.has_name:
                return "p"
            if attr == "use_socketio_support":
                return self.socketio
            if attr == "use_centrifuge_support":
                return True
            raise AttributeError(attr)

    AsyncPage._get_io_cards(Root(Probe(False, True)))
    assert reads == ["name"]
    reads.clear()
    AsyncPage._get_io_cards(Root(Probe(True, True)))
    assert reads == ["name", "use_socketio_support"]
    reads.clear()
    AsyncPage._get_io_cards(Root(Probe(True, False)))
    assert reads == ["name", "use_socketio_support", "use_centrifuge_support"]


def test_io_card_errors_other_than_attribute_error_propagate():
    class BadName:
        @property
        def name(self):
            raise KeyError("name")

    class BadFlag:
        name = "x"

        @property
        def use_socketio_support(self):
            raise ValueError("flag")

    class BadTruth:
        name = "x"

        class use_socketio_support:
            def __bool__(self):
                raise ZeroDivisionError("truth")

        use_socketio_support = use_socketio_support()

    for element, error in [(BadName(), KeyError), (BadFlag(), ValueError), (BadTruth(), ZeroDivisionError)]:
        with pytest.raises(error):
            AsyncPage._get_io_cards(Root(element))


def test_io_cards_walk_only_what_children_yields():
    inner = LazyCard(TextCard("deep"))
    root = ColumnCard(ColumnCard(inner), name="root")
    root.use_socketio_support = True
    # The framework's children() lists the whole named subtree, the root first.
    assert AsyncPage._get_io_cards(root) == [root, inner]

    class Flat:
        children = staticmethod(lambda: [ColumnCard(inner)])

    assert AsyncPage._get_io_cards(Flat()) == []


def test_root_is_included_only_if_children_lists_it():
    unnamed = ColumnCard(LazyCard(TextCard("t")))
    unnamed.use_socketio_support = True
    assert unnamed not in AsyncPage._get_io_cards(unnamed)


@pytest.mark.parametrize(
    "fields, error",
    [(object(), AttributeError), (Element(children=5), TypeError), (Element(children=lambda: 5), TypeError)],
)
def test_io_cards_of_unusable_fields(fields, error):
    with pytest.raises(error):
        AsyncPage._get_io_cards(fields)


def test_page_without_fields_has_no_io_cards():
    class ReportPage(AsyncPage):
        pass

    with pytest.raises(NotImplementedError) as err:
        ReportPage().get_io_cards()
    assert err.value.args == ("In ReportPage",)
    with pytest.raises(NotImplementedError, match="^In AsyncPage$"):
        AsyncPage().get_io_cards()


def test_fields_reading_with_attribute_error_counts_as_absent():
    class Page(AsyncPage):
        @property
        def fields(self):
            raise AttributeError("gone")

    with pytest.raises(NotImplementedError, match="^In Page$"):
        Page().get_io_cards()


def test_fields_reading_with_another_error_propagates():
    class Page(AsyncPage):
        @property
        def fields(self):
            raise KeyError("fields")

    with pytest.raises(KeyError):
        Page().get_io_cards()
    with pytest.raises(KeyError):
        run(Page().get_content())


def test_fields_as_instance_attribute_or_property():
    card = ColumnCard(LazyCard(TextCard("t")))

    class Page(AsyncPage):
        @property
        def fields(self):
            return card

    page = AsyncPage()
    page.fields = card
    assert Page().get_io_cards() == page.get_io_cards() == AsyncPage._get_io_cards(card)
    assert len(page.get_io_cards()) == 1


@pytest.mark.parametrize(
    "result, message",
    [
        ((), "Expected list, got tuple"),
        ({}, "Expected list, got dict"),
        ("x", "Expected list, got str"),
        (0, "Expected list, got int"),
    ],
)
def test_helper_result_must_be_a_list(result, message):
    class Page(AsyncPage):
        fields = Card()

        @staticmethod
        def _get_io_cards(fields):
            return result

    with pytest.raises(TypeError) as err:
        Page().get_io_cards()
    assert str(err.value) == message


def test_helper_result_list_subclass_refused_none_passes():
    class Cards(list):
        pass

    class Page(AsyncPage):
        fields = Card()
        result = None

        def _get_io_cards(self, fields):  # looked up on the page, so this gets the page too
            return self.result

    page = Page()
    assert page.get_io_cards() is None
    page.result = Cards()
    with pytest.raises(TypeError, match="^Expected list, got Cards$"):
        page.get_io_cards()
    page.result = given = [1, 2]
    assert page.get_io_cards() is given


def test_helper_override_receives_fields():
    received = []

    class Page(AsyncPage):
        fields = Card()

        @staticmethod
        def _get_io_cards(fields):
            received.append(fields)
            return []

    Page().get_io_cards()
    assert received == [Page.fields]


# ---------------------------------------------------------------------------
# get_content and process


def test_content_is_fields_filled_with_nothing():
    class Page(AsyncPage):
        fields = ColumnCard(TextCard("title", "Hello"), TextInputCard("who", label="Name"))

    assert run(Page().get_content()) == AsyncPage.fill(Page.fields, {})
    assert run(Page().get_content(user="someone", data={"title": "x"})) == AsyncPage.fill(Page.fields, {})


def test_content_of_a_legacy_page():
    class Page(AsyncPage):
        fields = Form([TextOutput("out", "shown")])

    assert run(Page().get_content()) == {
        "field": "Form",
        "name": None,
        "content": [{"field": "TextOutput", "name": "out", "text": "shown"}],
    }


def test_content_calls_fill_through_the_page():
    calls = []

    class Page(AsyncPage):
        fields = Card()

        @staticmethod
        def fill(*args, **kwargs):
            calls.append((args, kwargs))
            return "content"

    assert run(Page().get_content(extra=1)) == "content"
    ((args, kwargs),) = calls
    assert kwargs == {}
    assert len(args) == 2 and args[0] is Page.fields and args[1] == {} and type(args[1]) is dict


def test_content_fill_as_plain_method_gets_the_page():
    calls = []

    class Page(AsyncPage):
        fields = Card()

        def fill(self, fields, data):
            calls.append((self, fields, data))
            return "content"

    page = Page()
    assert run(page.get_content()) == "content"
    assert calls == [(page, Page.fields, {})]


def test_each_content_call_gets_a_new_data_dict():
    seen = []

    class Page(AsyncPage):
        fields = Card()

        @staticmethod
        def fill(fields, data):
            seen.append(data)
            data["touched"] = True
            return data

    page = Page()
    run(page.get_content())
    run(page.get_content())
    assert seen[0] is not seen[1]


def test_fill_errors_propagate_from_content():
    class Page(AsyncPage):
        fields = Card()

        @staticmethod
        def fill(fields, data):
            raise LookupError("fill failed")

    with pytest.raises(LookupError, match="fill failed"):
        run(Page().get_content())


def test_page_without_fields_has_no_content():
    with pytest.raises(NotImplementedError) as err:
        run(AsyncPage().get_content(user="x"))
    assert err.value.args == ()
    assert str(err.value) == ""


@pytest.mark.parametrize("kwargs", [{}, {"a": 1}, {"name": "x", "values": [1, 2]}])
def test_process_is_left_to_page_classes(kwargs):
    with pytest.raises(NotImplementedError) as err:
        run(AsyncPage().process(**kwargs))
    assert err.value.args == ()


def test_process_override_receives_keywords():
    class Page(AsyncPage):
        async def process(self, **data):
            return data

    assert run(Page().process(a=1)) == {"a": 1}


def test_lock_reads_cache_at_each_use_as_python_does():
    """`lock` reads the cache attribute once for its test and again for the
    call, as its Python form does: a property that makes a new client on
    each read has the second one's lock used."""

    class Client:
        def lock(self, name, timeout):
            return self, name, timeout

    class Page(AsyncPage):
        @property
        def cache(self):
            self.reads.append(Client())
            return self.reads[-1]

        @cache.setter
        def cache(self, value):
            pass

    def python_lock(self, name, timeout=120):
        timeout = int(timeout)
        if self.cache is None:
            raise RuntimeError("Lock not supported!")
        return self.cache.lock("lock:" + name, timeout=timeout)

    outcomes = {}
    for kind, lock in {"native": AsyncPage.lock, "def": python_lock}.items():
        page = Page()
        page.reads = []
        client, name, timeout = lock(page, "job", 5)
        outcomes[kind] = (len(page.reads), page.reads.index(client), name, timeout)
    assert outcomes["native"] == outcomes["def"] == (2, 1, "lock:job", 5)
