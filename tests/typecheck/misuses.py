"""Misuses a type checker must report against the installed wheel's stub.
Each line that ends in an expect comment must get an error whose message
contains the comment's text, and no other line may get one."""

import tavrin_control


class MyCall(tavrin_control.Call):  # expect: Cannot inherit from final class "Call"
    pass


class MyClient(tavrin_control.ControlClient):  # expect: Cannot inherit from final class "ControlClient"
    pass


class MyServer(tavrin_control.ControlServer):  # expect: Cannot inherit from final class "ControlServer"
    pass


def takes_a_number(number: int) -> None:
    print(number)


def takes_a_call_only(call: tavrin_control.Call) -> None:
    print(call)


async def on_call(call: tavrin_control.Call) -> None:
    await call.hangupp()  # expect: "Call" has no attribute "hangupp"
    await call.bridge("leg", on_peer_hangup="explode")  # expect: Argument "on_peer_hangup" to "bridge" of "Call" has incompatible type "Literal['explode']"
    await call.dial([{"uri": "sip:a@b"}], on_answer="Bridge")  # expect: Argument "on_answer" to "dial" of "Call" has incompatible type "Literal['Bridge']"
    await call.stream_stop(mode="split")  # expect: Argument "mode" to "stream_stop" of "Call" has incompatible type "Literal['split']"
    await call.route("sip:x")  # expect: No overload variant of "route" of "Call" matches argument type "str"
    await call.dial("sip:x")  # expect: Argument 1 to "dial" of "Call" has incompatible type "str"
    await call.play(blob="tone")  # expect: Argument "blob" to "play" of "Call" has incompatible type "str"


def register(client: tavrin_control.ControlClient, server: tavrin_control.ControlServer) -> None:
    client.on_call(42)  # expect: of "on_call" of "ControlClient" cannot be "int"
    server.on_call(takes_a_number)  # expect: of "on_call" of "ControlServer" cannot be "Callable[[int], None]"
    client.on_app_event(takes_a_call_only)  # expect: of "on_app_event" of "ControlClient" cannot be "Callable[[Call], None]"
