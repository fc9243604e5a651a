#!/usr/bin/env bash
# Runs Quillon on this machine against the local signaling server: builds the
# programs, starts quillon-signal on 127.0.0.1:8080, a small web server on
# 127.0.0.1:9090, a host instance exposing it and a client instance listening
# on 127.0.0.1:27777 (STUN off, everything on loopback), fetches a page from
# the web server through the tunnel with curl, shows what the instances log,
# and stops them with an interrupt as a user would.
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

www=$(mktemp -d)
echo "<h1>Hello through the tunnel</h1>" >"$www/index.html"
echo "== starting a small web server on 127.0.0.1:9090"
python3 -m http.server 9090 --bind 127.0.0.1 --directory "$www" >"$logs/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null http://127.0.0.1:9090/ && break
  sleep 0.1
done

echo "== starting a host (exposes 127.0.0.1:9090) and a client (listens on 127.0.0.1:27777)"
"$bin" -m host -i demo-host -p demo-client -t 127.0.0.1:9090 "${common[@]}" \
  >"$logs/host.out" 2>"$logs/host.log" &
host=$!
"$bin" -m client -i demo-client -p demo-host -l 127.0.0.1:27777 "${common[@]}" \
  >"$logs/client.out" 2>"$logs/client.log" &
client=$!
pids+=("$host" "$client")

for _ in $(seq 50); do
  grep -q "connection successfuly" "$logs/client.log" 2>/dev/null && break
  sleep 0.2
done
echo "== curl http://127.0.0.1:27777/ (through the tunnel to the web server)"
curl -sS -m 10 http://127.0.0.1:27777/ || echo "(the request failed)"
sleep "$SECONDS_TO_RUN"
echo "== stopping both instances with an interrupt"
kill -INT "$host" "$client"
wait "$host" && echo "host exited with code 0" || echo "host exited with code $?"
wait "$client" && echo "client exited with code 0" || echo "client exited with code $?"

for f in host client; do
  echo "== $f log"
  cat "$logs/$f.log"
done
rm -rf "$logs" "$www"
