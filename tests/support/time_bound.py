"""Upper bounds on elapsed time for the Python checks, as time_bound.h gives the C++ tests (read
that file's top comment): comparable work measured in the same check, three times that plus a
fixed allowance for one scheduling delay; lower bounds stay exact.

    w = time_bound.Stopwatch(); ...; ref = w.ms()
    w.restart(); ...; ok = time_bound.within(w.ms(), ref)
"""
import time

# One scheduling delay of a busy 2-core machine or the user-mode emulator, with room
# (kTimeAllowanceMs).
ALLOWANCE_MS = 1000.0
# How long an event that must come is waited for (kWaitLimit).
WAIT_S = 30.0


class Stopwatch:
    """Milliseconds since it was made or last restarted, on the monotonic clock."""

    def __init__(self):
        self.start = time.monotonic()

    def restart(self):
        self.start = time.monotonic()

    def ms(self):
        return (time.monotonic() - self.start) * 1000.0


def bound_ms(reference_ms, allowance_ms=ALLOWANCE_MS):
    """The most that work may take when comparable work took reference_ms."""
    return 3 * reference_ms + allowance_ms


def within(took_ms, reference_ms, allowance_ms=ALLOWANCE_MS):
    return took_ms < bound_ms(reference_ms, allowance_ms)


def measured_sleep_ms(ms):
    """What a plain sleep of ms takes now: the measure for a time-out of that length."""
    w = Stopwatch()
    time.sleep(ms / 1000.0)
    return w.ms()
