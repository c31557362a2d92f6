"""A misspelt method: type-checked against the installed wheel's stub, it
must be reported."""

import tavrin_control


async def on_call(call: tavrin_control.Call) -> None:
    await call.hangupp()
