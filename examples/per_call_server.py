"""Per-call connect: the call server dials this application once per call.

`ControlServer` listens; every accepted connection carries exactly one call,
which reaches `on_call` as soon as its StasisStart arrives. This handler
screens the caller by a SIP header, answers, records the call, plays a
greeting, and hangs up when the greeting has finished; a caller whose INVITE
carries "X-Blocked: yes" is rejected instead.

Run it against the simulator inside the build environment: in the shell that
`make shell` opens, where `python3.14` imports the built module, or with
`scripts/env run` before each line::

    python3.14 examples/per_call_server.py --bind 127.0.0.1:0 --calls 2 &
    # prints "listening on 127.0.0.1:PORT"; then let the simulator dial it,
    # once for a caller who is greeted, once for one who is rejected:
    python3.14 examples/simulator dial ws://127.0.0.1:PORT/ --calls 1
    python3.14 examples/simulator dial ws://127.0.0.1:PORT/ --calls 1 --header "X-Blocked: yes"
"""

import argparse
import asyncio

import tavrin_control


async def handle_call(call: tavrin_control.Call) -> None:
    headers = (call.payload or {}).get("headers", {})
    if headers.get("X-Blocked") == "yes":
        await call.reject(403, "blocked")
        return
    await call.answer_anchored()  # recording and prompts run on the media engine
    await call.set_var("greeting", "welcome")
    recording = await call.record_start(direction="both", path="calls/greeting.wav")
    print(f"server: {call.channel_id} answered, recording {recording['recording_id']}")
    await call.play_file("greetings/welcome")

    while (event := await call.next_event()) is not None:
        if event["kind"] == "PlayFinished":
            await call.record_stop(recording["recording_id"])
            await call.hangup("normal")
        elif event["kind"] == "StasisEnd":
            print(f"server: {call.channel_id} ended ({event['payload'].get('cause')})")


async def main() -> None:
    parser = argparse.ArgumentParser(description="Per-call connect handler.")
    parser.add_argument("--bind", default="127.0.0.1:8790", help="address:port to listen on")
    parser.add_argument("--app", default="demo")
    parser.add_argument("--token", default="demo-token")
    parser.add_argument("--calls", type=int, default=0,
                        help="stop after this many calls (default 0: serve for ever)")
    args = parser.parse_args()

    all_done = asyncio.Event()
    handled = 0

    async with tavrin_control.ControlServer(args.app, args.token, bind=args.bind) as server:
        @server.on_call
        async def on_call(call):
            nonlocal handled
            try:
                await handle_call(call)
            except tavrin_control.ControlError as error:
                print(f"server: {call.channel_id}: {error} (code {error.code})")
            finally:
                handled += 1
                if handled == args.calls:
                    all_done.set()

        print(f"listening on {await server.bind()}", flush=True)
        serving = asyncio.ensure_future(server.serve())  # accepts until cancelled
        serving.add_done_callback(lambda _: all_done.set())  # a failed serve() ends the wait too
        try:
            await all_done.wait()
        finally:
            serving.cancel()
        if not serving.cancelled():
            serving.result()  # raises what made serve() fail
    print("server: done")


if __name__ == "__main__":
    asyncio.run(main())
