"""Click-to-call: place two outbound calls and bridge them.

The application calls the agent first; once the agent has picked up (the new
leg arrives at `on_call` like any call) it calls the customer, and when the
customer picks up too it joins the two legs. When either party hangs up the
other is hung up as well.

Run it against the simulator inside the build environment: in the shell that
`make shell` opens, where `python3.14` imports the built module, or with
`scripts/env run` before each line::

    python3.14 examples/simulator serve --calls 0 --forever &   # prints "listening on ws://..."
    python3.14 examples/originate_bridge.py --url ws://127.0.0.1:PORT/control/ws
"""

import argparse
import asyncio

import tavrin_control

AGENT = "sip:agent-7@pbx.example"
CUSTOMER = "sip:+4930555123@carrier.example"
OTHER = {"agent": "customer", "customer": "agent"}


def who_ended(leg: str, payload: dict, hung_up_here: set[str]) -> str:
    """Who ended `leg`, told from its StasisEnd. A bridged leg that the server
    ends because its peer hung up has the cause "peer hung up": then the other
    party hung up, not this one."""
    cause = payload.get("cause")
    if cause == "peer hung up":
        return f"{leg}'s leg ended with the {OTHER[leg]}'s ({cause})"
    if leg in hung_up_here:
        return f"hung up the {leg}'s leg ({cause})"
    return f"{leg} hung up ({cause})"


async def main() -> None:
    parser = argparse.ArgumentParser(description="Originate two calls and bridge them.")
    parser.add_argument("--url", default=None, help="the control endpoint (default: local)")
    parser.add_argument("--app", default="demo")
    parser.add_argument("--token", default="demo-token")
    args = parser.parse_args()

    legs: dict[str, asyncio.Future] = {}  # channel id -> its Call once answered
    ended = {"agent": asyncio.Event(), "customer": asyncio.Event()}
    hung_up_here: set[str] = set()  # the legs this application hung up

    async with tavrin_control.ControlClient(args.app, args.token, url=args.url) as client:
        @client.on_call
        async def on_call(call):
            future = legs.get(call.channel_id)
            if future is None:  # a call we did not place
                await call.reject(480, "not taking calls")
                return
            if not future.done():
                future.set_result(call)
            while (event := await call.next_event()) is not None:
                if event["kind"] == "StasisEnd":
                    print(f"dialer: {who_ended(call.channel_id, event['payload'], hung_up_here)}")
            ended[call.channel_id].set()

        # run() delivers the answered legs to on_call; originate() shares its connection.
        runner = asyncio.ensure_future(client.run())
        loop = asyncio.get_running_loop()

        # The channel ids are ours to choose; the legs' events carry them.
        legs["agent"] = loop.create_future()
        # media=True: the server anchors each leg's media, as bridging needs.
        placed = await client.originate("agent", AGENT, media=True, timeout=30)
        print(f"dialer: calling the agent, SIP call id {placed['sip_call_id']}")
        agent = await asyncio.wait_for(legs["agent"], 60)

        legs["customer"] = loop.create_future()
        await client.originate("customer", CUSTOMER, media=True, timeout=30,
                               headers={"X-Campaign": "callback"})
        customer = await asyncio.wait_for(legs["customer"], 60)

        # The agent's leg goes down with the customer's; should the agent
        # hang up first, the customer is hung up here.
        bridged = await agent.bridge(customer.channel_id, on_peer_hangup="hangup")
        print(f"dialer: agent and customer bridged ({bridged['channel']} with {bridged['with']})")
        waits = [asyncio.ensure_future(e.wait()) for e in ended.values()]
        await asyncio.wait(waits, timeout=300, return_when=asyncio.FIRST_COMPLETED)
        await asyncio.wait(waits, timeout=2)  # the other leg's end may be on its way
        if not ended["customer"].is_set():
            hung_up_here.add("customer")
            try:
                await customer.hangup("agent hung up")
            except tavrin_control.ControlError as error:
                if error.code != "not_found":  # not_found: it has just gone
                    raise
        await asyncio.wait(waits, timeout=30)
        for waiting in waits:
            waiting.cancel()

        client.close()
        await asyncio.wait([runner], timeout=5)
    print("dialer: done")


if __name__ == "__main__":
    asyncio.run(main())
