#!/usr/bin/env bash
# The README's troubleshooting row "Sent rises on B, Received stays 0 on A", cause and cure:
# two network namespaces joined by a veth pair, A (10.77.0.1) listening on UDP 58001 with
# corvane-probe, B sending Corvane's datagrams to it with corvane-probe. Three rounds:
#   1. no firewall: A receives what B sends;
#   2. an nftables rule on A drops the port: B still sends every datagram, A receives none;
#   3. the README's line that opens the port, inserted ahead of the drop: A receives again.
# Needs root and nftables (nft); removes its namespaces on the way out.
#   bash tests/FirewallRow.sh [BUILD_DIR=build]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
probe="$build/probe/corvane-probe"
[[ -x "$probe" ]] || { echo "firewall: build corvane_probe first ($probe)" >&2; exit 1; }
command -v nft >/dev/null || { echo "firewall: needs nft (package nftables)" >&2; exit 1; }

a="corvane-fw-a-$$"
b="corvane-fw-b-$$"
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip link add fw-a-$$ netns "$a" type veth peer name fw-b-$$ netns "$b"
ip -n "$a" addr add 10.77.0.1/24 dev fw-a-$$
ip -n "$b" addr add 10.77.0.2/24 dev fw-b-$$
for ns in "$a" "$b"; do
    ip -n "$ns" link set lo up
done
ip -n "$a" link set fw-a-$$ up
ip -n "$b" link set fw-b-$$ up

# One round: A listens for 4 s while B sends 2 s of 48 kHz / 128-frame blocks (750 datagrams).
round() {
    local out
    out=$(mktemp)
    ip netns exec "$a" "$probe" listen 58001 --seconds 4 --json >"$out" &
    local listener=$!
    sleep 1
    ip netns exec "$b" "$probe" send 10.77.0.1:58001 --seconds 2 --tone 440 >/dev/null
    wait "$listener"
    local received
    received=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accepted"])' "$out")
    rm -f "$out"
    echo "firewall: $1: B sent 750 datagrams, A received $received" >&2
    echo "$received"
}

first=$(round "no firewall")

ip netns exec "$a" nft add table inet filter
ip netns exec "$a" nft add chain inet filter input '{ type filter hook input priority 0; policy accept; }'
ip netns exec "$a" nft add rule inet filter input udp dport 58001 drop
dropped=$(round "an nftables rule on A drops UDP 58001")

# The README's line for nftables, ahead of the drop.
ip netns exec "$a" nft insert rule inet filter input udp dport 58001 accept
opened=$(round "the README's line opens the port")

[[ "$first" -gt 0 && "$dropped" -eq 0 && "$opened" -gt 0 ]] || { echo "firewall: FAILED" >&2; exit 1; }
echo "firewall: the row's cause and cure shown"
