#!/usr/bin/env bash
# Runs Quillon on this machine against the local signaling server: builds the
# programs, starts quillon-signal on 127.0.0.1:8080, a host and a client
# instance (STUN off, everything on loopback), shows what they log, and stops
# them with an interrupt as a user would.
#
# What this build does: the two instances meet through the signaling server
# and every connection slot holds a peer connection (the logs show each
# selected candidate pair); they stop in order. Carrying TCP streams through
# the tunnel is not part of this build yet.
#
# ICE stays on loopback: QUILLON_TEST_LOOPBACK_ICE=1 adds loopback candidates
# and -ice-exclude drops every other address of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${SECONDS_TO_RUN:-5}
SIG_ADDR=127.0.0.1:8080

bash scripts/install-deps.sh
cmake --preset release >/dev/null
targets=(quillon)
[[ -f tools/signal/CMakeLists.txt ]] && targets+=(quillon-signal)
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}"
bin=build/release/cli/quillon
sig=build/release/tools/signal/quillon-signal

logs=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

if [[ -x $sig ]]; then
  echo "== starting quillon-signal on $SIG_ADDR"
  "$sig" -addr "$SIG_ADDR" >"$logs/signal.log" 2>&1 &
  pids+=($!)
else
  echo "== quillon-signal is not part of this build; the instances run without a signaling server"
fi

exclude=$(ip -o addr show | awk '$2 != "lo" {sub(/\/.*/, "", $4); print $4}' | paste -sd, -)
common=(-c 2 -stun "" -ice-exclude "$exclude" -report 0 -turn-auto=false -s "http://$SIG_ADDR")
export QUILLON_TEST_LOOPBACK_ICE=1

echo "== starting a host (exposes 127.0.0.1:9090) and a client (listens on 127.0.0.1:27777)"
"$bin" -m host -i demo-host -p demo-client -t 127.0.0.1:9090 "${common[@]}" \
  >"$logs/host.out" 2>"$logs/host.log" &
host=$!
"$bin" -m client -i demo-client -p demo-host -l 127.0.0.1:27777 "${common[@]}" \
  >"$logs/client.out" 2>"$logs/client.log" &
client=$!
pids+=("$host" "$client")

sleep "$SECONDS_TO_RUN"
echo "== stopping both instances with an interrupt"
kill -INT "$host" "$client"
wait "$host" && echo "host exited with code 0" || echo "host exited with code $?"
wait "$client" && echo "client exited with code 0" || echo "client exited with code $?"

for f in host client; do
  echo "== $f log"
  cat "$logs/$f.log"
done
rm -rf "$logs"
