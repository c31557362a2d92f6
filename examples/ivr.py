"""A small IVR on the dial-out road.

Each inbound call is answered and hears a menu; the caller's keys arrive as
events from `call.next_event()`:

    1  transfer to sales (blind transfer; on failure: apology, hang up)
    0  ring the operator desk (two phones at once; the first to pick up talks)
    9  hang up
    anything else: "invalid option", then the menu again

Run it against the simulator (see also `make demo`) inside the build
environment: in the shell that `make shell` opens, where `python3.14` imports
the built module, or with `scripts/env run` before each line::

    python3.14 examples/simulator serve &          # prints "listening on ws://..."
    python3.14 examples/ivr.py --url ws://127.0.0.1:PORT/control/ws --calls 1
"""

import argparse
import asyncio

import tavrin_control

SALES = "sip:sales@pbx.example"
OPERATORS = [{"uri": "sip:desk-1@pbx.example"}, {"uri": "sip:desk-2@pbx.example"}]


async def wait_for(call: tavrin_control.Call, kind: str) -> bool:
    """Reads the call's events up to the next one of `kind`; False when the
    call ended first."""
    while (event := await call.next_event()) is not None:
        if event["kind"] == kind:
            return True
        if event["kind"] == "StasisEnd":
            return False
    return False


async def handle_call(call: tavrin_control.Call) -> None:
    """One call, from its arrival to its end."""
    headers = (call.payload or {}).get("headers", {})
    print(f"ivr: call {call.channel_id} from {headers.get('From', 'unknown')}")
    await call.answer_anchored()  # prompts and the operator bridge need the media engine
    await call.play_file("ivr/menu")

    while (event := await call.next_event()) is not None:
        kind, payload = event["kind"], event["payload"]
        if kind == "StasisEnd":
            print(f"ivr: {call.channel_id} ended ({payload.get('cause')})")
            continue  # next_event() now returns what is left, then None
        if kind != "ChannelDtmfReceived":
            continue  # state changes, prompts starting and finishing, ...
        digit = payload["digit"]
        print(f"ivr: {call.channel_id} pressed {digit}")

        if digit == "1":
            await call.transfer(SALES)
            # Progress events follow, then exactly one final event.
            while (event := await call.next_event()) is not None:
                outcome = tavrin_control.transfer_outcome(event)
                if outcome is not None:
                    print(f"ivr: transfer {event['kind']}: {outcome.get('status')} "
                          f"{outcome.get('reason')}")
                if tavrin_control.is_transfer_final(event["kind"]):
                    break
            if event is not None and event["kind"] == "TransferFailed":
                await call.play_file("ivr/sorry")
                if await wait_for(call, "PlayFinished"):  # let the apology finish
                    await call.hangup("transfer failed")
        elif digit == "0":
            reply = await call.dial(OPERATORS, strategy="parallel", timeout=20,
                                    on_answer="bridge")
            print(f"ivr: ringing {reply['targets']} operator phones")
        elif digit == "9":
            await call.hangup("caller left")
        else:
            await call.play_file("ivr/invalid-option")
            await call.play_file("ivr/menu")


async def main() -> None:
    parser = argparse.ArgumentParser(description="A small IVR.")
    parser.add_argument("--url", default=None, help="the control endpoint (default: local)")
    parser.add_argument("--app", default="demo")
    parser.add_argument("--token", default="demo-token")
    parser.add_argument("--calls", type=int, default=0,
                        help="stop after this many calls (default 0: run for ever)")
    args = parser.parse_args()

    handled = 0

    async with tavrin_control.ControlClient(args.app, args.token, url=args.url) as client:
        @client.on_call
        async def on_call(call):
            nonlocal handled
            try:
                await handle_call(call)
            except tavrin_control.ControlError as error:
                print(f"ivr: {call.channel_id}: {error} (code {error.code})")
            finally:
                handled += 1
                if handled == args.calls:
                    client.close()  # run() returns

        await client.run()  # connects, says hello, reconnects when the link drops
    print("ivr: done")


if __name__ == "__main__":
    asyncio.run(main())
