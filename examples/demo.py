"""`make demo`: start the simulator, run the IVR example against it through
one full call (menu, a wrong key, the right key, a transfer that ends in a
final outcome, the call's end), show both sides and exit 0 when all went as
expected. Everything stays on 127.0.0.1 and every wait is bounded."""

import select
import subprocess
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
TIMEOUT = 60
# How long the simulator may take to wind up once the IVR has left: its call
# has ended by then, unless the IVR failed in the middle of it.
GRACE = 5


def relay(stream, prefix: str, lines: list[str]) -> None:
    for line in stream:
        lines.append(line.rstrip("\n"))
        if not line.startswith("summary "):  # shown once, at the end
            print(f"{prefix} {line}", end="", flush=True)


def main() -> int:
    ivr = None
    simulator = subprocess.Popen(
        [sys.executable, "-u", str(HERE / "simulator"), "--calls", "1", "--digits", "7,1",
         "--transfer", "failed", "--step", "0.1", "--timeout", str(TIMEOUT), "serve"],
        stdout=subprocess.PIPE, text=True)
    assert simulator.stdout is not None  # stdout=PIPE
    try:
        ready, _, _ = select.select([simulator.stdout], [], [], TIMEOUT)
        first = simulator.stdout.readline().strip() if ready else "nothing"
        if not first.startswith("listening on "):
            print(f"demo: the simulator did not start ({first!r})", file=sys.stderr)
            return 1
        url = first.removeprefix("listening on ")
        print(f"demo: simulator listening on {url}", flush=True)
        sim_lines: list[str] = []
        reader = threading.Thread(target=relay, args=(simulator.stdout, "  [sim]", sim_lines))
        reader.start()
        ivr = subprocess.Popen([sys.executable, "-u", str(HERE / "ivr.py"), "--url", url,
                                "--calls", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ivr_reader = threading.Thread(target=relay, args=(ivr.stdout, "  [ivr]", []))
        ivr_reader.start()
        ivr.wait(TIMEOUT)
        ivr_reader.join(5)
        if ivr.returncode != 0:
            simulator.terminate()  # the call will not go on without the application
        try:
            simulator.wait(GRACE)
        except subprocess.TimeoutExpired:
            print("demo: the call had not ended when the IVR left", file=sys.stderr)
            simulator.terminate()
            simulator.wait(GRACE)
        reader.join(5)
    except subprocess.TimeoutExpired:
        print("demo: timed out", file=sys.stderr)
        return 1
    finally:
        for child in (simulator, ivr):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()

    assert ivr is not None  # every way here started it
    summary = [line.removeprefix("summary ") for line in sim_lines if line.startswith("summary ")]
    print("\ndemo: what happened on the call:")
    for line in summary:
        print(f"  {line}")
    if ivr.returncode != 0:
        print(f"demo: the IVR exited with {ivr.returncode}", file=sys.stderr)
    ok = ivr.returncode == 0 and simulator.returncode == 0 and any(
        "ended" in line for line in summary)
    print("demo: ok" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
