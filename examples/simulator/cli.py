"""Command line of the simulator. Every failure ends in one line on stderr,
prefixed "simulator: ", and an exit code: 2 for a command line that is wrong
as given (bad option values, a URL it cannot dial), 1 for a run that failed
(cannot listen or connect, the upgrade refused, the connection closed
mid-call, the flow not finished in time), 130 on Ctrl-C and 143 when stopped
by SIGTERM."""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys

from .call_flow import CallerScript, CallServer, RunFailed
from .dialer import dial_calls
from .endpoint import ControlEndpoint
from .wire_log import stdout_printer


def _header(text: str) -> tuple[str, str]:
    """'X-Blocked: yes' as a (name, value) pair."""
    name, colon, value = text.partition(":")
    if not colon or not name.strip():
        raise argparse.ArgumentTypeError(f"not a header of the form 'NAME: VALUE': {text!r}")
    return name.strip(), value.strip()


def _port(text: str) -> int:
    """A TCP port number, 0 (any free port) to 65535."""
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, not {port}")
    return port


def _common_options(parser: argparse.ArgumentParser, defaults: bool) -> None:
    """The options of both modes. They are taken before or after the mode's
    name; given after it, they win."""
    def add(*names, **kwargs):
        if not defaults:
            kwargs["default"] = argparse.SUPPRESS
        parser.add_argument(*names, **kwargs)

    add("--app", default="demo", help="application name (default demo)")
    add("--token", default="demo-token", help="bearer token (default demo-token)")
    add("--calls", type=int, default=1, help="inbound calls to play (default 1)")
    add("--digits", default="7,1",
        help="DTMF groups the caller keys in, one after each prompt, "
             "comma-separated (default 7,1; empty: none)")
    add("--transfer", choices=("completed", "failed"), default="completed",
        help="how a transfer ends (default completed)")
    add("--header", action="append", default=[], metavar="'NAME: VALUE'", type=_header,
        help="a SIP header of each inbound call's INVITE, added to the caller's own or "
             "replacing the one of that name (repeatable)")
    add("--step", type=float, default=0.05,
        help="seconds between simulated happenings (default 0.05)")
    add("--timeout", type=float, default=60.0, help="give up after this many seconds (default 60)")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="simulator", description="A local stand-in for the call server's control plane; "
        "prints every frame in and out. Listens and dials on 127.0.0.1 only.",
        epilog="The options above go before or after the command. "
        "'simulator serve --help' and 'simulator dial --help' tell more.")
    _common_options(parser, defaults=True)
    sub = parser.add_subparsers(dest="mode", required=True)
    serve = sub.add_parser("serve", help="be the control endpoint that ControlClient dials; "
                           "its own options: --port PORT, --forever")
    _common_options(serve, defaults=False)
    serve.add_argument("--port", type=_port, default=0, help="port on 127.0.0.1 (default: free)")
    serve.add_argument("--forever", action="store_true",
                       help="keep listening after the calls have ended")
    dial = sub.add_parser("dial", help="dial a ControlServer once per call: "
                          "dial URL, e.g. dial ws://127.0.0.1:8790/")
    _common_options(dial, defaults=False)
    dial.add_argument("url", help="the ControlServer's address, e.g. ws://127.0.0.1:8790/")
    return parser.parse_args(argv)


async def run(args: argparse.Namespace) -> int:
    caller = CallerScript(digits=[g for g in args.digits.split(",") if g],
                          transfer_outcome=args.transfer, step=args.step)
    caller.headers.update(args.header)
    server = CallServer(args.app, caller)
    # Stopped from outside (SIGTERM), it still tells what happened so far.
    this_task = asyncio.current_task()
    assert this_task is not None  # run() is a task of asyncio.run()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, this_task.cancel)
    try:
        if args.mode == "dial":
            await asyncio.wait_for(dial_calls(server, args.url, token=args.token,
                                              calls=args.calls, call_timeout=args.timeout),
                                   args.timeout)
        else:
            await serve_calls(server, args)
    finally:
        for line in server.log:
            stdout_printer(f"summary {line}")
    return 0


async def serve_calls(server: CallServer, args: argparse.Namespace) -> None:
    endpoint = ControlEndpoint(server, token=args.token, calls=args.calls, port=args.port)
    await endpoint.start()
    stdout_printer(f"listening on {endpoint.url}")
    try:
        if args.forever:
            await asyncio.Event().wait()
        await asyncio.wait_for(endpoint.done.wait(), args.timeout)
        # Give the application a moment to say goodbye before closing.
        await asyncio.sleep(args.step * 4)
    finally:
        await endpoint.stop("close")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return asyncio.run(run(args))
    except ValueError as error:
        print(f"simulator: {error}", file=sys.stderr)
        return 2
    except RunFailed as error:
        print(f"simulator: {error}", file=sys.stderr)
        return 1
    except TimeoutError:
        print(f"simulator: the call flow did not finish within {args.timeout}s", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except asyncio.CancelledError:
        print("simulator: stopped", file=sys.stderr)
        return 143
