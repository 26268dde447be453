"""AsyncPage.redirect_url: a base URL with percent-encoded query parameters."""

from urllib.parse import quote

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.lanthorn import AsyncPage

redirect_url = AsyncPage.redirect_url


class Page(AsyncPage):
    pass


@pytest.mark.parametrize(
    "to, params, expected",
    [
        ("/result", {"a": 1, "b": None}, "/result?a=1"),
        ("/result", {"b": None}, "/result"),
        ("/result", {"a": None, "b": None}, "/result"),
        ("/result", {}, "/result"),
        ("/search?q=x", {"page": 2}, "/search?q=x&page=2"),
        ("/search?q=x&", {"page": 2}, "/search?q=x&page=2"),
        ("/search?", {"page": 2}, "/search?&page=2"),
        ("?", {"a": 1}, "?&a=1"),
        ("", {"a": 1}, "?a=1"),
        # An ampersand at the end counts only when there already is a query.
        ("/r&", {"a": 1}, "/r&?a=1"),
        ("/r?a&b", {"c": 1}, "/r?a&b&c=1"),
        # The base is never encoded.
        ("/a b/é?x=1 2", {"y": 3}, "/a b/é?x=1 2&y=3"),
        ("/日本?x&", {"y": 3}, "/日本?x&y=3"),
        ("/😀", {"y": "😀"}, "/😀?y=%F0%9F%98%80"),
        ("/r", {"z": 1, "a": 2, "m": 3}, "/r?z=1&a=2&m=3"),
        ("/r", {"q": "x y"}, "/r?q=x%20y"),
        ("/r", {"flag": True, "n": 3, "f": 1.5}, "/r?flag=True&n=3&f=1.5"),
        # Falsy values other than None are kept.
        ("/r", {"a": None, "b": 0, "c": False, "d": ""}, "/r?b=0&c=False&d="),
        ("/r", {"k": "a/b?c=d&e=f#g+h%"}, "/r?k=a%2Fb%3Fc%3Dd%26e%3Df%23g%2Bh%25"),
        ("/r", {"k": "AZaz09-._~"}, "/r?k=AZaz09-._~"),
        # Names are encoded like values; UTF-8 bytes in upper-case hex.
        ("/r", {"naïve name": "日本"}, "/r?na%C3%AFve%20name=%E6%97%A5%E6%9C%AC"),
        ("/r", {"k": "\x00\x7f😀"}, "/r?k=%00%7F%F0%9F%98%80"),
        ("/r", {"k": [1, "a b"]}, "/r?k=%5B1%2C%20%27a%20b%27%5D"),
    ],
)
def test_builds_url(to, params, expected):
    result = redirect_url(to, **params)
    assert type(result) is str
    assert result == expected
    assert redirect_url(to=to, **params) == expected


def test_static_on_instance_does_not_receive_the_page():
    assert Page().redirect_url("/r", a=1) == "/r?a=1"


@pytest.mark.parametrize("params", [{}, {"a": 1}, {"a": None}])
def test_none_base_gives_none(params):
    assert redirect_url(None, **params) is None


@pytest.mark.parametrize("to", [b"/r", 1, ["/r"], type("Url", (str,), {})("/r")])
def test_base_must_be_exactly_str_or_none(to):
    class Loud:
        def __str__(self):
            raise AssertionError("value looked at")

    with pytest.raises(TypeError):
        redirect_url(to, a=Loud())


def test_base_is_required():
    with pytest.raises(TypeError):
        redirect_url(a=1)


def test_parameter_named_to_cannot_be_passed():
    with pytest.raises(TypeError):
        redirect_url("/r", **{"to": "x"})


def test_value_text_is_its_str():
    class Label(str):
        def __str__(self):
            return "shown"

    class Thing:
        def __str__(self):
            return "a&b"

    assert redirect_url("/r", a=Label("raw"), b=Thing()) == "/r?a=shown&b=a%26b"


class Boom(Exception):
    pass


def test_value_whose_str_raises_propagates():
    class Bad:
        def __str__(self):
            raise Boom("no text")

    with pytest.raises(Boom, match="no text"):
        redirect_url("/r", a=1, b=Bad(), c=2)


def test_value_whose_str_is_not_text_raises():
    class Bad:
        def __str__(self):
            return 3

    with pytest.raises(TypeError):
        redirect_url("/r", a=Bad())


@pytest.mark.parametrize(
    "params",
    [{"a": 1, "b": "x\ud800y"}, {"a": 1, "\udc80": 2}, {"a": "\udfff"}],
)
def test_lone_surrogate_raises_encode_error(params):
    with pytest.raises(UnicodeEncodeError):
        redirect_url("/r", **params)
    # Nothing is left behind: the next call works normally.
    assert redirect_url("/r", a=1) == "/r?a=1"


def expected_url(to, params):
    pieces = [
        quote(name, safe="") + "=" + quote(str(value), safe="") for name, value in params.items() if value is not None
    ]
    if not pieces:
        return to
    query = "&".join(pieces)
    if "?" not in to:
        return to + "?" + query
    return to + query if to.endswith("&") else to + "&" + query


text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)))
names = text.filter(lambda name: name != "to")
values = st.one_of(st.none(), text, st.integers(), st.booleans(), st.floats())
bases = st.one_of(text, st.text(alphabet="/ab?&=#"))


@settings(max_examples=200, deadline=None)
@given(to=bases, params=st.dictionaries(names, values, max_size=6))
def test_matches_reference_encoding(to, params):
    assert redirect_url(to, **params) == expected_url(to, params)
