#!/usr/bin/env python3
# A model of an input route's ring and its stale-backlog skip (AudioEngine::playInputs and
# dropStaleBacklog, step for step), for what no machine here can produce on demand: a link that
# stalls for D ms every T ms (Wi-Fi does), holding every datagram sent meanwhile until it ends.
# Per window length it counts the dropouts (underruns and skips) a minute and the mean delay the
# ring adds, in blocks. bench/stale.sh measures the real thing against the machine's own late
# wakes; this shows what each window does to a cushion that real jitter needs.
#
#   python3 bench/stale_model.py [PERIOD=128]
import sys
rate, B = 48000, int(sys.argv[1]) if len(sys.argv) > 1 else 128
P = B / rate * 1000.0
maxFill = int(rate * 0.04)
seconds = 120
def run(W_ms, T_ms, D_ms):
    fills = max(1, min(250, (W_ms + 20) // 40))
    window = maxFill * fills
    n_cb = int(seconds * 1000 / P)
    # arrival time of block n (sent at the end of callback n, i.e. n*P + small offset)
    arrivals = []
    for n in range(n_cb):
        t = n * P + 0.3 * P
        if T_ms > 0:
            phase = t % T_ms
            if phase < D_ms:
                t = t - phase + D_ms
        arrivals.append(t)
    avail = 0; least = 10**9; played_in_window = 0
    nxt = 0; underruns = skips = 0; delay_sum = 0; samples = 0
    ring_blocks = []
    for c in range(1, n_cb):
        now = c * P
        while nxt < n_cb and arrivals[nxt] <= now:
            avail += B; nxt += 1
            if avail > maxFill:
                avail = maxFill
        k = min(avail, B)
        if k < B: underruns += 1
        avail -= k
        backlog = avail
        delay_sum += backlog; samples += 1
        least = min(least, backlog); played_in_window += B
        if played_in_window >= window:
            if least >= B:
                avail -= least; skips += 1
            least = 10**9; played_in_window = 0
    return underruns, skips, delay_sum / samples / B
Ws = [80, 200, 400, 1000]
print("period %d (%.2f ms), %d s; stall of D ms every T ms; per cell: underruns+skips per minute / mean extra delay in blocks" % (B, P, seconds))
for D in (5, 10, 20):
    print("D = %d ms" % D)
    print("  T (ms)   " + "".join("%-20s" % ("window %d ms" % w) for w in Ws))
    for T in (100, 200, 300, 500, 1000, 2000, 10000):
        cells = []
        for W in Ws:
            u, s, d = run(W, T, D)
            cells.append("%4.0f / %.2f" % ((u + s) * 60 / seconds, d))
        print("  %-8d " % T + "".join("%-20s" % c for c in cells))
