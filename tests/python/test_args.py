"""The argument binder, the converters, debug quoting, the going-away guard and
the process-wide types, through the test-only module _tavrin_args_probe."""

import os
import subprocess
import sys
import threading

import pytest

probe = pytest.importorskip("_tavrin_args_probe", reason="the test-only probe module is not built")

class TestBinding:
    @pytest.mark.parametrize(
        "function, args, kwargs, bound",
        [
            ("mixed", (1,), {"c": 3}, {"a": 1, "c": 3}),
            ("mixed", (1, 2), {"c": 3, "d": 4}, {"a": 1, "b": 2, "c": 3, "d": 4}),
            ("mixed", (), {"d": 4, "c": 3, "b": 2, "a": 1}, {"a": 1, "b": 2, "c": 3, "d": 4}),
            ("mixed", (None,), {"c": None}, {"a": None, "c": None}),
            ("optional_only", (), {}, {}),
            ("optional_only", (), {"b": 2}, {"b": 2}),
            ("optional_only", (1,), {"b": 2}, {"a": 1, "b": 2}),
            ("with_rest", (), {}, {}),
            ("with_rest", (None, None, None), {}, {}),  # like __aexit__(exc_type, exc, tb)
            ("with_rest", tuple(range(40)), {}, {}),
            ("keywords_only", (), {"x": 0}, {"x": 0}),
            ("nothing", (), {}, {}),
        ],
    )
    def test_binds(self, function, args, kwargs, bound):
        assert getattr(probe, function)(*args, **kwargs) == bound

    def test_bound_objects_are_the_callers(self):
        marker = object()
        assert probe.mixed(marker, c=marker)["a"] is marker
        assert probe.mixed(1, c=marker)["c"] is marker

    @pytest.mark.parametrize(
        "function, args, kwargs, message",
        [
            # missing
            ("mixed", (), {"c": 1}, "mixed() missing required argument 'a' (pos 1)"),
            ("mixed", (), {"b": 1, "c": 1}, "mixed() missing required argument 'a' (pos 1)"),
            ("mixed", (1,), {}, "mixed() missing required keyword-only argument 'c'"),
            ("keywords_only", (), {}, "keywords_only() missing required keyword-only argument 'x'"),
            # surplus
            ("mixed", (1, 2, 3), {"c": 1}, "mixed() takes at most 2 positional arguments (3 given)"),
            ("optional_only", (1, 2, 3), {}, "optional_only() takes at most 2 arguments (3 given)"),
            ("keywords_only", (1,), {"x": 1}, "keywords_only() takes no positional arguments"),
            ("nothing", (1,), {}, "nothing() takes no positional arguments"),
            # unknown
            ("mixed", (1,), {"c": 1, "e": 1}, "'e' is an invalid keyword argument for mixed()"),
            ("mixed", (1,), {"c": 1, "A": 1}, "'A' is an invalid keyword argument for mixed()"),
            ("with_rest", (), {"_args": 1}, "'_args' is an invalid keyword argument for with_rest()"),
            ("nothing", (), {"a": 1}, "'a' is an invalid keyword argument for nothing()"),
            ("mixed", (1,), {"c": 1, "\udc80": 1}, "'\\udc80' is an invalid keyword argument for mixed()"),
            # duplicate
            ("mixed", (1,), {"a": 1, "c": 1}, "argument for mixed() given by name ('a') and position (1)"),
            ("mixed", (1, 2), {"b": 1, "c": 1}, "argument for mixed() given by name ('b') and position (2)"),
        ],
    )
    def test_errors(self, function, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            getattr(probe, function)(*args, **kwargs)
        assert str(info.value) == message

    def test_surplus_positional_is_reported_before_keyword_errors(self):
        with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
            probe.mixed(1, 2, 3, zzz=1)


class TestConversions:
    @pytest.mark.parametrize(
        "function, args, expected",
        [
            ("text", ("",), ""),
            ("text", ("héllo \0 😀",), "héllo \0 😀"),
            ("text", (type("S", (str,), {})("sub"),), "sub"),
            ("text_default", (), "tee"),
            ("text_default", ("",), ""),
            ("text_or_none", (), None),
            ("text_or_none", (None,), None),
            ("text_or_none", ("",), ""),
            ("flag", (True,), True),
            ("flag", (False,), False),
            ("flag_default", (), False),
            ("flag_or_none", (None,), None),
            ("flag_or_none", (True,), True),
            ("u16", (0,), 0),
            ("u16", (65535,), 65535),
            ("u16", (True,), 1),  # bool is an int
            ("u16_default", (), 7),
            ("u32_or_none", (), None),
            ("u32_or_none", (None,), None),
            ("u32_or_none", (2**32 - 1,), 2**32 - 1),
            ("u64", (2**64 - 1,), 2**64 - 1),
            ("i8", (-128,), -128),
            ("i8", (127,), 127),
            ("i64", (-(2**63),), -(2**63)),
            ("i64", (2**63 - 1,), 2**63 - 1),
        ],
    )
    def test_accepted(self, function, args, expected):
        result = getattr(probe, function)(*args)
        assert result == expected and type(result) is type(expected)

    def test_index_objects_are_integers(self):
        class Index:
            def __index__(self):
                return 443

        assert probe.u16(Index()) == 443

        class Broken:
            def __index__(self):
                raise ZeroDivisionError("from __index__")

        with pytest.raises(ZeroDivisionError, match="from __index__"):
            probe.u16(Broken())

    @pytest.mark.parametrize(
        "function, value, error, message",
        [
            ("text", None, TypeError, "text() argument 'value' must be str, not None"),
            ("text", b"x", TypeError, "text() argument 'value' must be str, not bytes"),
            ("text", 1, TypeError, "text() argument 'value' must be str, not int"),
            ("text_default", None, TypeError, "text_default() argument 'value' must be str, not None"),
            ("text_or_none", 1.5, TypeError, "text_or_none() argument 'value' must be str, not float"),
            ("flag", 1, TypeError, "flag() argument 'value' must be bool, not int"),
            ("flag", 0, TypeError, "flag() argument 'value' must be bool, not int"),
            ("flag", "True", TypeError, "flag() argument 'value' must be bool, not str"),
            ("flag_default", None, TypeError, "flag_default() argument 'value' must be bool, not None"),
            ("flag_or_none", [], TypeError, "flag_or_none() argument 'value' must be bool, not list"),
            ("u16", None, TypeError, "u16() argument 'value' must be int, not None"),
            ("u16", 1.0, TypeError, "u16() argument 'value' must be int, not float"),
            ("u16", "1", TypeError, "u16() argument 'value' must be int, not str"),
            ("u16_default", None, TypeError, "u16_default() argument 'value' must be int, not None"),
            ("u16", 65536, OverflowError, "u16() argument 'value' is out of range: it must be from 0 to 65535"),
            ("u16", 70000, OverflowError, "u16() argument 'value' is out of range: it must be from 0 to 65535"),
            ("u16", -1, OverflowError, "u16() argument 'value' is out of range: it must be from 0 to 65535"),
            ("u16", -(2**80), OverflowError, "u16() argument 'value' is out of range: it must be from 0 to 65535"),
            ("u16", 2**80, OverflowError, "u16() argument 'value' is out of range: it must be from 0 to 65535"),
            ("u32_or_none", 2**32, OverflowError,
             "u32_or_none() argument 'value' is out of range: it must be from 0 to 4294967295"),
            ("u64", 2**64, OverflowError,
             "u64() argument 'value' is out of range: it must be from 0 to 18446744073709551615"),
            ("u64", -1, OverflowError,
             "u64() argument 'value' is out of range: it must be from 0 to 18446744073709551615"),
            ("i8", 128, OverflowError, "i8() argument 'value' is out of range: it must be from -128 to 127"),
            ("i8", -129, OverflowError, "i8() argument 'value' is out of range: it must be from -128 to 127"),
            ("i64", 2**63, OverflowError,
             "i64() argument 'value' is out of range: it must be from -9223372036854775808 to 9223372036854775807"),
        ],
    )
    def test_refused(self, function, value, error, message):
        with pytest.raises(error) as info:
            getattr(probe, function)(value)
        assert type(info.value) is error
        assert str(info.value) == message

    def test_lone_surrogate_text_is_refused(self):
        with pytest.raises(UnicodeEncodeError):
            probe.text("a\udc80b")

    def test_numpy_bool_scalars(self):
        np = pytest.importorskip("numpy")
        assert probe.flag(np.bool_(True)) is True
        assert probe.flag_or_none(np.bool_(False)) is False
        with pytest.raises(TypeError):
            probe.flag(np.int64(1))


class TestDebugQuote:
    @pytest.mark.parametrize(
        "text, quoted",
        [
            ("", '""'),
            ("abc ABC", '"abc ABC"'),  # never case-folded, the space stands
            ('say "hi"', '"say \\"hi\\""'),
            ("C:\\dir", '"C:\\\\dir"'),
            ("\t\r\n\0", '"\\t\\r\\n\\0"'),
            ("\x01\x1b\x7f\x85", '"\\u{1}\\u{1b}\\u{7f}\\u{85}"'),
            ("it's", "\"it's\""),
            ("é ß 日本 Ωmega 😀", '"é ß 日本 Ωmega 😀"'),
            ("\u00a0\u2028\u2029\u3000", '"\\u{a0}\\u{2028}\\u{2029}\\u{3000}"'),  # Zs, Zl, Zp
            ("\u200b\ufeff\u00ad", '"\\u{200b}\\u{feff}\\u{ad}"'),  # Cf
            ("\ue000\U0010fffd", '"\\u{e000}\\u{10fffd}"'),  # Co
            ("\u0378\U0010ffff", '"\\u{378}\\u{10ffff}"'),  # Cn
            ("e\u0301", '"e\\u{301}"'),  # combining mark
            ("\u09be\uff9e\u200c", '"\\u{9be}\\u{ff9e}\\u{200c}"'),  # Grapheme_Extend outside Mn/Me
            ("\u0903", '"\u0903"'),  # a spacing mark that does not extend graphemes
        ],
    )
    def test_table(self, text, quoted):
        assert probe.quote(text) == quoted

    def test_every_code_point(self):
        import unicodedata

        # Grapheme_Extend beyond the categories Mn and Me, as of Unicode 16.0.
        other_extend = [
            (0x9BE, 0x9BE), (0x9D7, 0x9D7), (0xB3E, 0xB3E), (0xB57, 0xB57), (0xBBE, 0xBBE), (0xBD7, 0xBD7),
            (0xCC0, 0xCC0), (0xCC2, 0xCC2), (0xCC7, 0xCC8), (0xCCA, 0xCCB), (0xCD5, 0xCD6), (0xD3E, 0xD3E),
            (0xD57, 0xD57), (0xDCF, 0xDCF), (0xDDF, 0xDDF), (0x1715, 0x1715), (0x1734, 0x1734),
            (0x1B35, 0x1B35), (0x1B3B, 0x1B3B), (0x1B3D, 0x1B3D), (0x1B43, 0x1B44), (0x1BAA, 0x1BAA),
            (0x1BF2, 0x1BF3), (0x200C, 0x200C), (0x302E, 0x302F), (0xA953, 0xA953), (0xA9C0, 0xA9C0),
            (0xFF9E, 0xFF9F), (0x111C0, 0x111C0), (0x11235, 0x11235), (0x1133E, 0x1133E), (0x1134D, 0x1134D),
            (0x11357, 0x11357), (0x113B8, 0x113B8), (0x113C2, 0x113C2), (0x113C5, 0x113C5),
            (0x113C7, 0x113C9), (0x113CF, 0x113CF), (0x114B0, 0x114B0), (0x114BD, 0x114BD),
            (0x115AF, 0x115AF), (0x116B6, 0x116B6), (0x11930, 0x11930), (0x1193D, 0x1193D),
            (0x11F41, 0x11F41), (0x16FF0, 0x16FF1), (0x1D165, 0x1D166), (0x1D16D, 0x1D172),
            (0xE0020, 0xE007F),
        ]
        extend = {c for first, last in other_extend for c in range(first, last + 1)}
        hidden = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}
        named = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
        if unicodedata.unidata_version != "16.0.0":
            pytest.skip("the reference above is Unicode 16.0")

        chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
        expected = []
        for ch in chars:
            c = ord(ch)
            if ch in named:
                expected.append(named[ch])
            elif (unicodedata.category(ch) in hidden and ch != " ") or c in extend:
                expected.append("\\u{%x}" % c)
            else:
                expected.append(ch)
        assert probe.quote("".join(chars)) == '"' + "".join(expected) + '"'


class TestProcessType:
    def test_made_once_and_shared_by_module_objects(self):
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                "import sys, _tavrin_args_probe as first\n"
                "made = first.probe_type()\n"
                "assert made is first.probe_type()\n"
                "assert made.__name__ == 'Probe' and made.__module__ == '_tavrin_args_probe'\n"
                "assert made.__bases__ == (ValueError,)\n"
                "del sys.modules['_tavrin_args_probe']\n"
                "import _tavrin_args_probe as second\n"
                "assert second is not first and second.probe_type() is made\n"
                "print('ok')\n",
            ],
            capture_output=True,
            text=True,
            timeout=30,
            env=os.environ.copy(),
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "ok\n"

    def test_concurrent_first_use(self):
        seen = []
        barrier = threading.Barrier(8, timeout=10)

        def first_use():
            barrier.wait()
            seen.append(probe.probe_type())

        threads = [threading.Thread(target=first_use) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=10)
        assert len(seen) == 8 and all(t is seen[0] for t in seen)


class TestGuard:
    def test_declines_once_the_flag_is_set(self):
        # The flag lasts for the whole process: a fresh interpreter for it.
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                "import _tavrin_args_probe as p\n"
                "print(p.guard_on_thread())\n"
                "print(p.mark_going_away())\n"
                "print(p.guard_on_thread())\n"
                "print(p.guard_on_thread())\n",
            ],
            capture_output=True,
            text=True,
            timeout=30,
            env=os.environ.copy(),
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["(True, 42)", "True", "(False, None)", "(False, None)"]
