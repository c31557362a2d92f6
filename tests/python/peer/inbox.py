"""A list of received items from which tests take the next match, with a
bounded wait."""

from __future__ import annotations

import asyncio
from typing import Callable, Generic, TypeVar

T = TypeVar("T")

DEFAULT_TIMEOUT = 5.0


class Inbox(Generic[T]):
    """Items stay in arrival order. `take` returns the oldest item not yet
    taken that matches, so items skipped by one filter are still there for
    the next. Several inboxes may hold the same items; an item carries its
    own `taken` mark, so taking it through one inbox takes it from all."""

    def __init__(self, what: str) -> None:
        self.what = what
        self.items: list[T] = []
        self._waiters: list[asyncio.Future[None]] = []

    def add(self, item: T) -> None:
        self.items.append(item)
        self._wake()

    def _wake(self) -> None:
        waiters, self._waiters = self._waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    def _find(self, match: Callable[[T], bool]) -> T | None:
        for item in self.items:
            if not item.taken and match(item):
                return item
        return None

    async def take(self, match: Callable[[T], bool] = lambda _: True,
                   timeout: float = DEFAULT_TIMEOUT, describe: str = "") -> T:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            item = self._find(match)
            if item is not None:
                item.taken = True
                return item
            remaining = deadline - loop.time()
            if remaining <= 0:
                seen = [getattr(i, "text", None) or repr(i) for i in self.items]
                raise AssertionError(
                    f"no {self.what}{describe} within {timeout}s; received: {seen!r}")
            waiter = loop.create_future()
            self._waiters.append(waiter)
            try:
                await asyncio.wait_for(waiter, remaining)
            except TimeoutError:
                pass

    async def absent(self, match: Callable[[T], bool] = lambda _: True,
                     within: float = 0.3) -> None:
        """Asserts that nothing matching arrives within `within` seconds."""
        try:
            item = await self.take(match, timeout=within)
        except AssertionError:
            return
        item.taken = False
        raise AssertionError(f"unexpected {self.what}: {getattr(item, 'text', item)!r}")
