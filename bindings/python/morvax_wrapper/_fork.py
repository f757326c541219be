"""What a child made by os.fork() inherits from its parent: the parent's
SDK and cameras, which the child must neither use nor undo. On a real SDK
the handles name the parent's devices, so a child that closed them at exit
(or through a finaliser) would close the parent's camera under it. In the
child, each object the parent held is told so and forgets what it held, and
the locks another thread of the parent may have held at the fork are made
anew (that thread does not exist in the child)."""

import os
import weakref
from typing import Optional

# Objects with a _forked(parent_pid) method, told in the child after a fork.
_holders: "weakref.WeakSet" = weakref.WeakSet()
# The pid of the process this one was forked from while it held the SDK, or
# None: the SDK library's own state in such a child is a copy of the
# parent's, so the child starts no SDK of its own either.
forked_from: Optional[int] = None
_hooks = []


def track(holder) -> None:
    """Tells `holder` of a fork in the child, while it lives."""
    _holders.add(holder)


def on_fork(hook) -> None:
    """Runs hook(parent_pid) in the child after a fork (module-level state)."""
    _hooks.append(hook)


def _after_in_child() -> None:
    parent = os.getppid()
    for hook in _hooks:
        hook(parent)
    for holder in list(_holders):
        holder._forked(parent)


def held_by_parent(parent: int) -> None:
    """A child notes that its parent held the SDK when it was forked."""
    global forked_from
    forked_from = parent


if hasattr(os, "register_at_fork"):  # not on Windows, which has no fork
    os.register_at_fork(after_in_child=_after_in_child)
