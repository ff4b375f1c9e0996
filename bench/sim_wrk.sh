#!/bin/sh
# Measures ulex-sim over HTTPS keep-alive with wrk: 4 server threads, 4 connections, reads of
# one network by its reference. Usage: bench/sim_wrk.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?usage: sim_wrk.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
dir=$(mktemp -d)
"$build/simulator/ulex-sim" --listen 127.0.0.1:0 --user admin:secret --cert-out "$dir" \
  --threads 4 >"$dir/out" &
sim=$!
trap 'kill $sim 2>/dev/null; rm -rf "$dir"' EXIT
while ! grep -q listening "$dir/out" 2>/dev/null; do sleep 0.1; done
port=$(sed -E 's/.*:([0-9]+) cert=.*/\1/' "$dir/out")
base="https://127.0.0.1:$port/ulex/v2.7"
ref=$(curl -s --cacert "$dir/cert.pem" -u admin:secret -H 'Content-Type: application/json' \
  -X POST -d '{"network":"10.0.0.0/24","network_view":"default"}' "$base/network" | tr -d '"')
auth=$(printf 'admin:secret' | base64)
wrk -t2 -c4 -d"${secs}s" -H "Authorization: Basic $auth" -H 'Content-Type: application/json' \
  "$base/$ref?_return_fields=extattrs%2Cnetwork%2Cnetwork_view"
