"""An application as a user would write it from the README: type-checked
against the installed wheel's stub, it must pass."""

import asyncio

import tavrin_control


async def on_call(call: tavrin_control.Call) -> None:
    await call.answer_anchored()
    await call.play_file("ivr/menu")
    while (event := await call.next_event()) is not None:
        if event["kind"] == "ChannelDtmfReceived" and event["payload"]["digit"] == "1":
            await call.transfer("sip:sales@pbx.example")
        elif tavrin_control.is_transfer_final(event["kind"]):
            outcome = tavrin_control.transfer_outcome(event)
            print(outcome)
            await call.hangup("done")


async def dial_out() -> None:
    async with tavrin_control.ControlClient("demo", "demo-token") as client:
        client.on_call(on_call)

        @client.on_app_event
        def on_app_event(event: str, payload: object) -> None:
            print(event, payload)

        try:
            await client.run()
        except tavrin_control.ControlError as error:
            code: str | None = error.code
            print(code)


async def per_call() -> None:
    async with tavrin_control.ControlServer("demo", "demo-token", bind="127.0.0.1:0") as server:
        server.on_call(on_call)
        address: str | None = await server.bind()
        print(address, server.local_addr)
        await server.serve()


asyncio.run(dial_out())
