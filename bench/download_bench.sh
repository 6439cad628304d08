#!/usr/bin/env bash
# Download benchmark: download_package against `curl -o` of the same 512 MiB file from nginx over
# TLS on 127.0.0.1, then the peak RSS of a 1 GiB download. Builds the optimised program first.
#
#   bash bench/download_bench.sh [RUNS]        (default 3 runs of each client, alternating)
#
# Needs nginx, curl and openssl (scripts/setup.sh installs them). Everything lives in a temporary
# directory that is removed at the end; nginx listens on a free loopback port only.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-3}

BUILD=build/bench
if [[ ! -f $BUILD/build.ninja ]]; then
    cmake --preset bench >/dev/null
fi
cmake --build --preset bench -j2 --target download_throughput >/dev/null
PROGRAM=$BUILD/bench/download_throughput

CERTS=$ROOT/$BUILD/test-certs
CA=$(/usr/bin/python3 tools/distribution_server/distribution_server.py --cert-dir "$CERTS" --make-certs)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vornale-download-bench.XXXXXX")
NGINX_PID=""
cleanup() {
    if [[ -n $NGINX_PID ]]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# nginx's workers drop to an unprivileged user when started as root: let them read the files.
chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/temp" "$WORK/downloads"
head -c 1G /dev/urandom >"$WORK/www/package_1g.tar.gz"
head -c 512M "$WORK/www/package_1g.tar.gz" >"$WORK/www/package_512m.tar.gz"
head -c 4096 /dev/urandom >"$WORK/www/small.tar.gz"
chmod -R a+rX "$WORK/www"

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    client_body_temp_path $WORK/temp/body;
    proxy_temp_path $WORK/temp/proxy;
    fastcgi_temp_path $WORK/temp/fastcgi;
    uwsgi_temp_path $WORK/temp/uwsgi;
    scgi_temp_path $WORK/temp/scgi;
    server {
        listen 127.0.0.1:$PORT ssl;
        ssl_certificate $CERTS/server.pem;
        ssl_certificate_key $CERTS/server.key;
        ssl_protocols TLSv1.3;
        root $WORK/www;
    }
}
EOF
nginx -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
for _ in $(seq 50); do
    curl -sf --cacert "$CA" -o /dev/null "https://127.0.0.1:$PORT/small.tar.gz" && break
    sleep 0.1
done

URL=https://127.0.0.1:$PORT/package_512m.tar.gz
SIZE=$((512 * 1024 * 1024))
echo "download of 512 MiB from nginx (TLS 1.3) on 127.0.0.1, $RUNS runs each, alternating"
curl_rates=()
ours_rates=()
for i in $(seq "$RUNS"); do
    rm -f "$WORK/downloads/curl.out"
    seconds=$(curl -sS --cacert "$CA" -o "$WORK/downloads/curl.out" -w '%{time_total}' "$URL")
    [[ $(stat -c %s "$WORK/downloads/curl.out") -eq $SIZE ]] || { echo "curl: short file" >&2; exit 1; }
    rm -f "$WORK/downloads/curl.out"
    rate=$(awk -v s="$seconds" -v b="$SIZE" 'BEGIN { printf "%.1f", b / s / 1048576 }')
    curl_rates+=("$rate")
    echo "  run $i curl -o            $rate MiB/s"

    line=$(TMPDIR=$WORK/downloads "$PROGRAM" --ca "$CA" --url "$URL")
    rate=$(sed -E 's/.*MiB\/s ([0-9.]+).*/\1/' <<<"$line")
    ours_rates+=("$rate")
    echo "  run $i download_package   $rate MiB/s   ($line)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
curl_median=$(median "${curl_rates[@]}")
ours_median=$(median "${ours_rates[@]}")
ratio=$(awk -v a="$ours_median" -v b="$curl_median" 'BEGIN { printf "%.3f", a / b }')
best() { printf '%s\n' "$@" | sort -g | tail -1; }
echo "best:   download_package $(best "${ours_rates[@]}") MiB/s, curl -o $(best "${curl_rates[@]}") MiB/s"
echo "median: download_package $ours_median MiB/s, curl -o $curl_median MiB/s, ratio $ratio (target >= 0.95)"

echo "peak RSS during a 1 GiB download"
line=$(TMPDIR=$WORK/downloads "$PROGRAM" --ca "$CA" --url "https://127.0.0.1:$PORT/package_1g.tar.gz" \
    --memory "https://127.0.0.1:$PORT/small.tar.gz")
echo "  $line"
growth=$(sed -E 's/.*rss_growth_kib (-?[0-9]+).*/\1/' <<<"$line")
echo "RSS growth: $growth KiB (target <= 8192 KiB)"

status=0
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.95) }' || { echo "FAIL: throughput below 0.95x curl"; status=1; }
((growth <= 8192)) || { echo "FAIL: RSS grew by more than 8 MiB"; status=1; }
exit $status
