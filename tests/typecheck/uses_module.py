"""An application as a user would write it from the README: type-checked
(mypy --strict, pyright strict) against the installed wheel's stub, it must
pass."""
# pyright: strict

import asyncio
from typing import Any

import tavrin_control


async def on_call(call: tavrin_control.Call) -> None:
    headers = (call.payload or {}).get("headers", {})
    print(headers.get("From"))
    await call.answer_anchored()
    await call.play_file("ivr/menu")
    await call.play(tone="ring", repeat="inf")
    await call.stream_start("ws://127.0.0.1:9/audio", "caller", 1, mode="bridge")
    recording: dict[str, Any] = await call.record_start("both", "stereo")
    print(recording["recording_id"])
    while (event := await call.next_event()) is not None:
        if event["kind"] == "ChannelDtmfReceived" and event["payload"]["digit"] == "1":
            await call.transfer("sip:sales@pbx.example")
        elif event["kind"] == "ChannelDtmfReceived":
            await call.dial([{"uri": "sip:agent@pbx.example"}], strategy="parallel",
                            on_answer="bridge", ringback=True, privacy="restricted")
            await call.bridge("other-leg", on_peer_hangup="hold")
            await call.route(["sip:a@carrier.example", {"uri": "sip:b@carrier.example", "timeout": 5}])
            await call.route(("sip:a@carrier.example",), strategy="parallel")
            carriers = ["sip:a@carrier.example", "sip:b@carrier.example"]
            await call.route(carriers)
        elif tavrin_control.is_transfer_final(event["kind"]):
            outcome = tavrin_control.transfer_outcome(event)
            print(outcome)
            await call.hangup("done")


async def read_with_a_deadline(call: tavrin_control.Call) -> None:
    # What every awaitable method returns is an asyncio.Future.
    fut = call.next_event()
    done, pending = await asyncio.wait({fut}, timeout=1.0)
    if fut.done() and not fut.cancelled():
        print(fut.result(), done)
    else:
        fut.cancel()
        print(pending)
    reply: asyncio.Future[str | None] = call.get_header("X-Tag")
    reply.add_done_callback(lambda f: print(f.result()))
    print(await asyncio.wait_for(reply, 1.0))


async def dial_out() -> None:
    async with tavrin_control.ControlClient("demo", "demo-token") as client:
        client.on_call(on_call)

        @client.on_app_event
        def on_app_event(event: str, payload: object) -> None:
            print(event, payload)

        # The decorator hands the handler back unchanged.
        on_app_event("DialogStateChanged", None)
        placed = await client.originate("leg-1", aor="1001", strategy="sequential")
        print(placed["channel"])
        try:
            await client.run()
        except tavrin_control.ControlError as error:
            code: str | None = error.code
            print(code)


async def per_call() -> None:
    async with tavrin_control.ControlServer("demo", "demo-token", bind="127.0.0.1:0") as server:

        @server.on_call
        async def handle(call: tavrin_control.Call) -> None:
            await on_call(call)

        address: str = await server.bind()
        print(address.rpartition(":")[2], server.local_addr)
        await server.serve()


asyncio.run(dial_out())
