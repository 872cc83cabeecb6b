"""How the runner and the goal rows write their figures: one time format for every table."""
import math


def fmt_time(s):
    """Seconds with three significant digits in the largest unit below them; "–" when unknown."""
    if s is None or not math.isfinite(s):
        return "–"
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.3g} µs"
    if s < 1.0:
        return f"{s * 1e3:.3g} ms"
    return f"{s:.3g} s"
