#!/usr/bin/env python3
# A model of an input route's ring and its backlog rules (AudioEngine::playInputs and
# dropStaleBacklog, step for step), for what no machine here can produce on demand: a link that
# stalls for D ms every T ms (Wi-Fi does), holding every datagram sent meanwhile until it ends.
#
# Two rules side by side:
#   fixed W   a backlog that no block needed for a whole window of W ms is skipped, late or not
#             (the engine's rule before the late-block rule; W = 1000 was the app's)
#   late      the engine's rule now: blocks that come late after the ring ran short are dropped
#             at once unless lateness recurs within the quiet spell; recurring lateness keeps
#             its cushion for twice the gap between late blocks (at least the 1 s window)
# Stalls begin at T/2. Per cell, after the first two seconds (the onset, while lateness shows
# whether it recurs): dropouts per minute (callbacks that ran short, plus skips) / glitches per
# minute (runs of such callbacks back to back, what a listener hears as one break) / mean extra
# delay in blocks; then the callbacks with a dropout in the onset. bench/stale.sh measures the real thing
# against the machine's own late wakes.
#
#   python3 bench/stale_model.py [PERIOD=128] [SECONDS=120]
import sys

rate = 48000
B = int(sys.argv[1]) if len(sys.argv) > 1 else 128
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
P = B / rate * 1000.0
maxFill = int(rate * 0.04)
NEVER = -(1 << 62)
onset_ms = 2000


def fills_for(ms):
    return max(1, min(250, (ms + 20) // 40))


def run(rule, W_ms, T_ms, D_ms):
    base = maxFill * fills_for(W_ms)
    quiet = maxFill * 50  # the late rule's quiet spell: 2 s
    n_cb = int(seconds * 1000 / P)
    # arrival time of block n (sent at the end of callback n, i.e. n*P + small offset)
    arrivals = []
    for n in range(n_cb):
        t = n * P + 0.3 * P
        # stalls begin at T/2, 3T/2, ...: none while the stream starts
        if T_ms > 0 and t >= T_ms / 2:
            phase = (t - T_ms / 2) % T_ms
            if phase < D_ms:
                t = t - phase + D_ms
        arrivals.append(t)
    avail = 0
    least = 10**9
    played_in_window = 0
    window = base
    clock = 0
    short_at = late_at = NEVER
    keep_late = False
    has_played = False
    nxt = 0
    underruns = skips = glitches = 0
    delay_sum = 0
    samples = 0
    in_glitch = False
    onset = 0
    for c in range(1, n_cb):
        now = c * P
        while nxt < n_cb and arrivals[nxt] <= now:
            avail += B
            nxt += 1
            if avail > maxFill:
                avail = maxFill
        broke = False
        if rule == "late" and avail >= 2 * B and clock - short_at <= maxFill:
            # more than a block waiting soon after the ring ran short: blocks came late
            if short_at != late_at:
                keep_late = short_at - late_at < quiet
                if keep_late:
                    window = max(base, 2 * (short_at - late_at))
                    least = 10**9
                    played_in_window = 0
                late_at = short_at
            if not keep_late:
                avail = B
                skips += now >= onset_ms
                broke = True
        k = min(avail, B)
        avail -= k
        clock += B
        if k > 0:
            has_played = True
        if k < B:
            broke = True
            if has_played:
                short_at = clock
        backlog = avail
        delay_sum += backlog
        samples += 1
        least = min(least, backlog)
        played_in_window += B
        if played_in_window >= window:
            if least >= B:
                avail -= least
                skips += now >= onset_ms
                broke = True
                window = base
            least = 10**9
            played_in_window = 0
        # counted once lateness has had two seconds to show it recurs (the onset: below)
        if now >= onset_ms:
            underruns += k < B
            if broke and not in_glitch:
                glitches += 1
        else:
            onset += broke
        in_glitch = broke
    per_minute = 60.0 / (seconds - onset_ms / 1000.0)
    return (underruns + skips) * per_minute, glitches * per_minute, delay_sum / samples / B, onset


rules = [("fixed", 80), ("fixed", 200), ("fixed", 400), ("fixed", 1000), ("late", 1000)]
names = ["fixed %d ms" % w if r == "fixed" else "late (1 s base)" for r, w in rules]
print("period %d (%.2f ms), %d s; stall of D ms every T ms from T/2; per cell, after a 2 s onset: dropouts / glitches per minute / mean extra delay in blocks (callbacks with a dropout in the onset)" % (B, P, seconds))
for D in (5, 10, 20):
    print("D = %d ms" % D)
    print("  T (ms)   " + "".join("%-26s" % n for n in names))
    for T in (100, 200, 300, 500, 1000, 2000, 10000):
        cells = []
        for r, W in rules:
            d, g, x, o = run(r, W, T, D)
            cells.append("%4.0f /%4.0f / %.2f (%d)" % (d, g, x, o))
        print("  %-8d " % T + "".join("%-26s" % c for c in cells))
