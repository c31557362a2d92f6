"""A reply server on the Python websockets library, for command_bench.py: the
same answers as bench_reply_server, from code that is not the project's own.

Plain WebSocket on 127.0.0.1, a free port printed as "port N" on stdout.
Every command frame is answered at once with an ok reply for its id; "hello"
gets a hello result, and "push_events" (args {"count": N}, target
{"channel": C}) is answered and then followed by N event frames for C, with
a StasisStart for C (app "bench") before them when its args hold
"start": true. The upgrade echoes the subprotocol when the client asks for it.

    python3.14 tests/bench/ws_reply_server.py [max_seconds]   (exits after max_seconds, default 900)
"""

import asyncio
import json
import sys

import websockets.asyncio.server
from websockets.exceptions import ConnectionClosed

SUBPROTOCOL = "tavrin-control.v1"
HELLO = {"app": "bench", "protocol": 1, "subprotocol": SUBPROTOCOL}


def select_subprotocol(connection, offered):
    return SUBPROTOCOL if SUBPROTOCOL in offered else None


async def serve(ws):
    try:
        await answer(ws)
    except ConnectionClosed:
        pass  # a benchmark client that ends without a closing handshake


async def answer(ws):
    async for text in ws:
        frame = json.loads(text)
        verb = frame.get("verb")
        result = HELLO if verb == "hello" else None
        await ws.send(json.dumps({"id": frame.get("id"), "type": "reply", "status": "ok", "result": result},
                                 separators=(",", ":")))
        if verb != "push_events":
            continue
        args = frame.get("args") or {}
        channel = (frame.get("target") or {}).get("channel", "")
        if args.get("start") is True:
            await ws.send(json.dumps({"type": "event", "event": "StasisStart", "app": "bench", "channel": channel,
                                      "payload": {}}, separators=(",", ":")))
        event = json.dumps({"type": "event", "event": "ChannelDtmfReceived", "channel": channel,
                            "payload": {"digit": "5", "duration_ms": 100}}, separators=(",", ":"))
        for _ in range(int(args.get("count", 0))):
            await ws.send(event)


async def main(max_seconds):
    async with websockets.asyncio.server.serve(serve, "127.0.0.1", 0, compression=None,
                                               select_subprotocol=select_subprotocol,
                                               max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.sleep(max_seconds)


if __name__ == "__main__":
    sys.exit(asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 900)))
