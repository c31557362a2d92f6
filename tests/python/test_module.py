"""Module start-up, ControlError and the module functions."""

import inspect
import os
import subprocess
import sys
from collections import UserDict

import pytest

import tavrin_control

EXPORTED = ["ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final", "transfer_outcome"]


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (for effects that last the whole process)."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=30,
        env=os.environ.copy(),
    )


class TestStartUp:
    def test_all_lists_the_public_names_in_order(self):
        # The classes join as they are built; what exists appears in the fixed order.
        assert tavrin_control.__all__ == [n for n in EXPORTED if hasattr(tavrin_control, n)]
        for name in ("ControlError", "is_transfer_final", "transfer_outcome"):
            assert name in tavrin_control.__all__
        assert "_mark_interpreter_going_away" not in tavrin_control.__all__
        assert callable(tavrin_control._mark_interpreter_going_away)

    def test_star_import_brings_exactly_all(self):
        namespace: dict = {}
        exec("from tavrin_control import *", namespace)
        namespace.pop("__builtins__")
        assert sorted(namespace) == sorted(tavrin_control.__all__)

    def test_text_signatures(self):
        assert str(inspect.signature(tavrin_control.is_transfer_final)) == "(kind)"
        assert str(inspect.signature(tavrin_control.transfer_outcome)) == "(event)"
        assert str(inspect.signature(tavrin_control._mark_interpreter_going_away)) == "()"
        for function in (tavrin_control.is_transfer_final, tavrin_control.transfer_outcome):
            assert function.__module__ == "tavrin_control"
            assert function.__doc__

    def test_exit_hook_is_registered_with_atexit_once_per_import(self):
        result = run_python(
            "import atexit\n"
            "before = atexit._ncallbacks()\n"
            "import tavrin_control\n"
            "assert atexit._ncallbacks() == before + 1, atexit._ncallbacks()\n"
            "atexit.unregister(tavrin_control._mark_interpreter_going_away)\n"
            "assert atexit._ncallbacks() == before\n"
            "print('ok')\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "ok\n"

    def test_reimport_shares_the_exception_type(self):
        # Every module object of the process shares one ControlError.
        result = run_python(
            "import sys, tavrin_control as first\n"
            "del sys.modules['tavrin_control']\n"
            "import tavrin_control as second\n"
            "assert second is not first\n"
            "assert second.ControlError is first.ControlError\n"
            "assert second.__all__ == first.__all__\n"
            "print('ok')\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "ok\n"

    def test_mark_by_hand_is_harmless_and_refuses_arguments(self):
        result = run_python(
            "import tavrin_control as t\n"
            "assert t._mark_interpreter_going_away() is None\n"
            "assert t._mark_interpreter_going_away() is None\n"
            "try:\n"
            "    t._mark_interpreter_going_away(1)\n"
            "except TypeError as e:\n"
            "    print('TypeError')\n"
            "assert t.is_transfer_final('TransferFailed') is True\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "TypeError\n"

    def test_subinterpreter_import_is_refused(self):
        interpreters = pytest.importorskip("concurrent.interpreters")
        interp = interpreters.create()
        try:
            with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
                interp.exec("import tavrin_control")
        finally:
            interp.close()


class TestBridgeModule:
    def test_holds_the_bridge_exception_outside_all(self):
        import tavrin_control._bridge as bridge

        assert bridge is tavrin_control._bridge
        assert sys.modules["tavrin_control._bridge"] is bridge
        error = bridge.NativeTaskError
        assert error.__module__ == "tavrin_control._bridge"
        assert error.__qualname__ == "NativeTaskError"
        assert issubclass(error, RuntimeError) and not issubclass(error, tavrin_control.ControlError)
        assert "_bridge" not in tavrin_control.__all__
        assert not hasattr(tavrin_control, "NativeTaskError")

    def test_its_exception_pickles_within_and_across_processes(self):
        import pickle

        error = tavrin_control._bridge.NativeTaskError("native task ended abnormally: boom")
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and copy.args == error.args
        # A fresh interpreter finds the class through the extension's import.
        result = run_python(
            "import pickle, sys\n"
            f"e = pickle.loads({pickle.dumps(error)!r})\n"
            "print(type(e).__module__, type(e).__name__, e)\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "tavrin_control._bridge NativeTaskError native task ended abnormally: boom\n"


class TestControlError:
    def test_type(self):
        error = tavrin_control.ControlError
        assert issubclass(error, Exception)
        assert error.__bases__ == (Exception,)
        assert error.__module__ == "tavrin_control"
        assert error.__qualname__ == "ControlError"
        assert error.__doc__
        assert not hasattr(error, "code")

    def test_instances(self):
        error = tavrin_control.ControlError("control connection is closed")
        assert str(error) == "control connection is closed"
        assert error.args == ("control connection is closed",)
        assert not hasattr(error, "code")
        with pytest.raises(tavrin_control.ControlError):
            raise error


class TestIsTransferFinal:
    @pytest.mark.parametrize(
        "kind, expected",
        [
            ("TransferCompleted", True),
            ("TransferFailed", True),
            ("transfercompleted", False),
            ("TRANSFERFAILED", False),
            ("TransferProgress", False),
            ("TransferRequested", False),
            ("", False),
            (" TransferFailed", False),
            ("TransferFailed\n", False),
            ("TransferFailed\0", False),
            ("\udc80", False),  # not encodable: unequal, not an error
        ],
    )
    def test_kinds(self, kind, expected):
        assert tavrin_control.is_transfer_final(kind) is expected
        assert tavrin_control.is_transfer_final(kind=kind) is expected

    def test_str_subclass(self):
        class Kind(str):
            pass

        assert tavrin_control.is_transfer_final(Kind("TransferFailed")) is True

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((None,), {}, "is_transfer_final() argument 'kind' must be str, not None"),
            ((b"TransferFailed",), {}, "is_transfer_final() argument 'kind' must be str, not bytes"),
            ((1,), {}, "is_transfer_final() argument 'kind' must be str, not int"),
            ((), {}, "is_transfer_final() missing required argument 'kind' (pos 1)"),
            (("a", "b"), {}, "is_transfer_final() takes exactly 1 argument (2 given)"),
            ((), {"event": "TransferFailed"}, "'event' is an invalid keyword argument for is_transfer_final()"),
            (("a",), {"kind": "b"}, "argument for is_transfer_final() given by name ('kind') and position (1)"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            tavrin_control.is_transfer_final(*args, **kwargs)
        assert str(info.value) == message


class Recorder(UserDict):
    """A mapping that records the keys looked up."""

    def __init__(self, *args, **kwargs):
        self.looked_up = []
        super().__init__(*args, **kwargs)

    def __getitem__(self, key):
        self.looked_up.append(key)
        return super().__getitem__(key)


class FailingPayload(dict):
    def __getitem__(self, key):
        if key == "payload":
            raise RuntimeError("no payload for you")
        return super().__getitem__(key)


class TestTransferOutcome:
    @pytest.mark.parametrize("kind", ["TransferProgress", "TransferCompleted", "TransferFailed"])
    def test_returns_the_payload_object_itself(self, kind):
        payload = {"status": 200, "reason": "OK"}
        assert tavrin_control.transfer_outcome({"kind": kind, "payload": payload}) is payload
        assert tavrin_control.transfer_outcome(event={"kind": kind, "payload": payload}) is payload
        sentinel = object()
        assert tavrin_control.transfer_outcome({"kind": kind, "payload": sentinel}) is sentinel

    @pytest.mark.parametrize(
        "event",
        [
            {"kind": "TransferCompleted"},  # no payload
            {"kind": "TransferRequested", "payload": {"to": "sip:x@y"}},
            {"kind": "transfercompleted", "payload": {}},
            {"kind": b"TransferCompleted", "payload": {}},
            {"kind": 5, "payload": {}},
            {"kind": None, "payload": {}},
            {"payload": {}},
            {},
            None,
            7,
            "TransferCompleted",  # str indexing with "kind" fails
            ["kind", "payload"],
            {"kind": "\udc80", "payload": {}},
            FailingPayload(kind="TransferFailed"),
        ],
    )
    def test_anything_else_gives_none_without_raising(self, event):
        # A lookup error left set would surface as SystemError here.
        assert tavrin_control.transfer_outcome(event) is None

    def test_str_subclass_kind_and_mapping_event(self):
        class Kind(str):
            pass

        payload = ["x"]
        event = Recorder(kind=Kind("TransferFailed"), payload=payload)
        assert tavrin_control.transfer_outcome(event) is payload
        assert event.looked_up == ["kind", "payload"]

    def test_payload_is_looked_up_only_after_kind_matched(self):
        event = Recorder(kind="TransferRequested", payload={})
        assert tavrin_control.transfer_outcome(event) is None
        assert event.looked_up == ["kind"]

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "transfer_outcome() missing required argument 'event' (pos 1)"),
            (({}, {}), {}, "transfer_outcome() takes exactly 1 argument (2 given)"),
            ((), {"kind": {}}, "'kind' is an invalid keyword argument for transfer_outcome()"),
            (({},), {"event": {}}, "argument for transfer_outcome() given by name ('event') and position (1)"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            tavrin_control.transfer_outcome(*args, **kwargs)
        assert str(info.value) == message
