#!/usr/bin/env bash
# Proves the release artefact on a clean Debian 12: a debootstrap minbase root holding only the
# baseline's run-time libraries, Xvfb, D-Bus, Mesa and xwininfo (scripts/portable/
# root-packages.txt). Inside that root, as root, with no display of the machine's own:
#   (a) ldd: every NEEDED entry is in scripts/portable/baseline.txt, nothing is "not found";
#   (b) the 360 x 640 window "VORNALE Installer" opens under the root's own Xvfb and draws;
#   (c) `install` and `uninstall` on the command line fetch the demo product from the local
#       distribution server outside the root (127.0.0.1:443, reached as www.vornale.com through
#       the root's /etc/hosts, trusted through the root's system CA store), as .tar.gz and as
#       ZIP, and the files appear and go.
# The root is kept in .deps/portable/root and rebuilt only when its package list changes. A run
# leaves it as it found it (but for the test CA in its trust store), and unmounts everything it
# mounted, whatever happens.
#
#   scripts/check-portable.sh            package (scripts/package.sh), then check dist/'s artefact
#   scripts/check-portable.sh FILE       check FILE as it is
set -euo pipefail
cd "$(dirname "$0")/.."
src_dir=$PWD
# shellcheck source=portable/lib.sh
source scripts/portable/lib.sh
PHASE_PREFIX=check-portable

[[ $(id -u) -eq 0 ]] || { echo "check-portable: run as root (chroot and mounts)" >&2; exit 2; }

deps=$src_dir/.deps/portable
root=$deps/root
suite=bookworm
product_version=2026.9.1

phase "host tools"
need_packages debootstrap debian-archive-keyring imagemagick openssl iproute2 python3-zstandard

if (($#)); then
    artefact=$(realpath "$1")
else
    phase "package"
    bash scripts/package.sh | grep -E '^package: (total|dist/)' || exit 1
    artefact=$(ls -t "$src_dir"/dist/vornale-installer-*-x86_64-linux | head -1)
fi
[[ -x "$artefact" ]] || { echo "check-portable: no artefact at $artefact" >&2; exit 2; }

# ---- the root ---------------------------------------------------------------------------------
mounts_under() {
    findmnt -rn -o TARGET | awk -v d="$1" 'index($0, d "/") == 1 || $0 == d' | sort -r
}
unmount_under() {
    local m
    for m in $(mounts_under "$1"); do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}
remove_root() {  # never delete through a mount that is still there
    unmount_under "$1"
    [[ -z "$(mounts_under "$1")" ]] || { echo "check-portable: $1 still has mounts" >&2; exit 1; }
    rm -rf --one-file-system "$1"
}

# The machine's own Debian mirror, as its apt sources name it.
debian_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'BEGIN { RS = "" }
        /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /debian-archive-keyring/ &&
        /(^|\n)Suites:([^\n]* )?'"$suite"'( |\n|$)/ {
            if (match($0, /(^|\n)URIs: *[^ \n]+/)) {
                s = substr($0, RSTART, RLENGTH); sub(/^\n/, "", s); sub(/^URIs: */, "", s); print s; exit
            }
        }')
    [[ -n "$uri" ]] || uri=$(awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }' \
        /etc/apt/sources.list 2>/dev/null || true)
    [[ -n "$uri" ]] || { echo "check-portable: no Debian $suite entry in the apt sources" >&2; exit 1; }
    echo "$uri"
}

mapfile -t root_packages < <(sed -e 's/#.*//' scripts/portable/root-packages.txt | tr -s ' \t' '\n' | sed '/^$/d')
root_key=$(cache_key "$suite" minbase "$(dpkg-query -W -f='${Version}' debootstrap)" "${root_packages[@]}")
unmount_under "$root"  # left over by a run that was killed outright
if [[ "$(cat "$deps/root.key" 2>/dev/null)" == "$root_key" && -x "$root/usr/bin/Xvfb" ]]; then
    phase "root reused"
else
    phase "debootstrap root"
    mirror=$(debian_mirror)
    echo "check-portable: debootstrap --variant=minbase $suite from $mirror"
    mkdir -p "$deps"
    [[ ! -e "$root.new" ]] || remove_root "$root.new"
    include=$(IFS=,; echo "${root_packages[*]}")
    if ! debootstrap --variant=minbase --include="$include" \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$suite" "$root.new" "$mirror" >"$deps/debootstrap.log" 2>&1; then
        tail -30 "$deps/debootstrap.log" >&2
        [[ ! -f "$root.new/debootstrap/debootstrap.log" ]] || tail -30 "$root.new/debootstrap/debootstrap.log" >&2
        exit 1
    fi
    # Clean means clean: nothing to build with.
    dev=$(chroot "$root.new" dpkg-query -W -f='${Package}\n' | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang)(-[0-9]+)?$' || true)
    [[ -z "$dev" ]] || { echo "check-portable: the root holds build tools: $dev" >&2; exit 1; }
    chroot "$root.new" apt-get clean
    [[ ! -e "$root" ]] || remove_root "$root"
    mv "$root.new" "$root"
    echo "$root_key" >"$deps/root.key"
fi
echo "check-portable: root of $(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages, $(du -sh --one-file-system "$root" | cut -f1)"

# ---- what each run sets up, and takes down again ----------------------------------------------
work=$(mktemp -d /tmp/vornale-check-portable.XXXXXX)
out=$deps/check
rm -rf "$out"
mkdir -p "$out"
groups=()        # process groups we started (setsid), ended on exit
server_pid=""
hosts_changed=0  # the root's /etc/hosts is restored from $work/hosts, or removed when that is absent
ca_in_root=/usr/local/share/ca-certificates/vornale-check.crt

cleanup() {
    set +e  # every step runs, whatever failed before
    local g
    for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
    if [[ -n "$server_pid" ]]; then
        exec 4>&-
        kill "$server_pid" 2>/dev/null
    fi
    sleep 0.2
    for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
    if ((hosts_changed)); then
        if [[ -f "$work/hosts" ]]; then cp "$work/hosts" "$root/etc/hosts"; else rm -f "$root/etc/hosts"; fi
    fi
    rm -f "$root/opt/vornale-installer"
    unmount_under "$root"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
    read -r name type major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" "$type" "$major" "$minor"
done
mkdir -m 1777 "$root/dev/shm"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
install -m 0755 "$artefact" "$root/opt/vornale-installer"

# Runs a command in the root with a clean environment: no display, no session bus, no proxy of
# the machine's own; HOME is a fresh folder on the root's /tmp.
mkdir -p "$root/tmp/home"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
        LANG=C.UTF-8 "$@"
}

results=()
pass() { results+=("passed: $1"); echo "check-portable: passed: $1"; }
fail() { results+=("FAILED: $1"); echo "check-portable: FAILED: $1" >&2; }

# ---- (a) libraries ----------------------------------------------------------------------------
phase "(a) ldd"
{
    echo "NEEDED:"
    needed_of "$artefact" | sed 's/^/  /'
    echo "ldd in the root:"
    in_root ldd /opt/vornale-installer
} >"$out/libraries.txt" 2>&1 || true
cat "$out/libraries.txt"
if ! outside=$(check_needed_against_baseline "$artefact"); then
    fail "(a) NEEDED entries outside the baseline: $outside"
elif grep -q 'not found' "$out/libraries.txt" || ! grep -q 'libc.so.6 =>' "$out/libraries.txt"; then
    fail "(a) ldd in the root finds not every library"
else
    pass "(a) $(needed_of "$artefact" | wc -l) NEEDED entries, all in the baseline; ldd finds all $(grep -c '=>' "$out/libraries.txt") libraries"
fi

# ---- www.vornale.com for the root ---------------------------------------------------------------
# The local distribution server runs outside the root on 127.0.0.1:443 with a certificate for
# www.vornale.com; the root resolves that name to 127.0.0.1 and trusts the server's test CA
# through its system store, so the unmodified artefact talks to "its" server.
phase "serve www.vornale.com"
serving=0
route() {  # the download-URL answer points at the package $1
    printf '{"/api/get_download_url.php": {"json": {"success": true, "version": "%s", "url": "https://www.vornale.com/packages/%s"}}}\n' \
        "$product_version" "$1" >"$work/routes.json.tmp"
    mv "$work/routes.json.tmp" "$work/routes.json"
}
serve_www() {
    if ss -Hltn 'sport = :443' | grep -q .; then
        fail "port 443 of this machine is taken; the check serves www.vornale.com there"
        return
    fi
    # The demo package, as scripts/run.sh makes it (without its bulk of sample files), and the
    # same files as a ZIP with one entry per compression method the artefact links in.
    mkdir -p "$work/packages"
    tar -czf "$work/packages/vornale_linux.tar.gz" -C scripts/demo_product kestam_vornale assets licenses
    /usr/bin/python3 - "$work/zip.json" <<'PY'
import json, os, sys
methods = ["deflate", "bzip2", "xz", "zstd", "stored"]
entries = []
for folder, _, files in sorted(os.walk("scripts/demo_product")):
    for name in sorted(files):
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        entries.append({"name": os.path.relpath(path, "scripts/demo_product"), "text": text,
                        "method": methods[len(entries) % len(methods)]})
json.dump({"writer": "raw", "entries": entries}, open(sys.argv[1], "w"))
PY
    /usr/bin/python3 tests/support/make_zip.py "$work/packages/vornale_linux.zip" \
        "$(cat "$work/zip.json")"
    route vornale_linux.tar.gz

    mkfifo "$work/server.in"
    /usr/bin/python3 tools/distribution_server/distribution_server.py \
        --cert-dir "$deps/certs" --host-name www.vornale.com --port 443 \
        --packages "$work/packages" --routes "$work/routes.json" --log "$out/server-requests.log" \
        --exit-with-stdin <"$work/server.in" >"$work/server.out" 2>"$out/server.log" &
    server_pid=$!
    exec 4>"$work/server.in"  # the server exits when this closes
    local i
    for i in $(seq 100); do
        grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^listening on 127.0.0.1:443' "$work/server.out" 2>/dev/null ||
        { fail "the distribution server did not start (see $out/server.log)"; return; }

    # debootstrap leaves /etc/hosts out; an installed system has one.
    [[ ! -f "$root/etc/hosts" ]] || cp "$root/etc/hosts" "$work/hosts"
    hosts_changed=1
    printf '127.0.0.1\twww.vornale.com\n' >>"$root/etc/hosts"
    # The test CA stays in the root's store between runs (rebuilding the store takes seconds);
    # it changes only when .deps/portable/certs is made anew.
    if ! cmp -s "$deps/certs/ca.pem" "$root$ca_in_root"; then
        cp "$deps/certs/ca.pem" "$root$ca_in_root"
        in_root update-ca-certificates --fresh >/dev/null 2>&1
    fi
    serving=1
}
serve_www

# ---- (b) the window ---------------------------------------------------------------------------
phase "(b) window under Xvfb"
check_window() {
    setsid chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin /usr/bin/Xvfb -displayfd 3 \
        -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$out/xvfb.log" 2>&1 &
    groups+=($!)
    local display="" i
    for i in $(seq 200); do
        display=$(cat "$work/display" 2>/dev/null || true)
        [[ -z "$display" ]] || break
        sleep 0.05
    done
    [[ -n "$display" ]] || { fail "(b) Xvfb did not start in the root (see $out/xvfb.log)"; return; }
    display=":$display"

    setsid chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home LANG=C.UTF-8 \
        DISPLAY="$display" dbus-run-session -- /opt/vornale-installer >"$out/window.log" 2>&1 &
    local app=$!
    groups+=("$app")
    local info="" id=""
    for i in $(seq 300); do
        info=$(in_root xwininfo -display "$display" -name "VORNALE Installer" 2>/dev/null || true)
        [[ "$info" != *"IsViewable"* ]] || break
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
    done
    printf '%s\n' "$info" >"$out/xwininfo.txt"
    if [[ "$info" != *"IsViewable"* ]]; then
        fail "(b) no window \"VORNALE Installer\" (see $out/window.log)"
        return
    fi
    local width height
    width=$(sed -n 's/^ *Width: *//p' <<<"$info")
    height=$(sed -n 's/^ *Height: *//p' <<<"$info")
    id=$(sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' <<<"$info")
    # The window asks the server for the latest version as it opens: wait for that question, so
    # that the screenshot shows the answer.
    local asked=0
    if ((serving)); then
        for i in $(seq 100); do
            grep -q '^GET /api/get_download_url.php' "$out/server-requests.log" 2>/dev/null &&
                { asked=1; break; }
            sleep 0.1
        done
        sleep 0.5
    fi
    # Drawn, not just mapped: the screenshot (taken from outside, through the X socket) shows
    # the logo and the text in many colours, not one clear colour.
    local colours=0
    for i in $(seq 100); do
        if import -display "$display" -window "$id" "$out/window.png" 2>/dev/null; then
            colours=$(convert "$out/window.png" -format %k info: 2>/dev/null || echo 0)
            ((colours < 100)) || break
        fi
        sleep 0.1
    done
    if [[ "$width" != 360 || "$height" != 640 ]]; then
        fail "(b) the window is ${width} x ${height}, not 360 x 640"
    elif ((colours < 100)); then
        fail "(b) the window shows only $colours colours: nothing drawn ($out/window.png)"
    elif ((serving && !asked)); then
        fail "(b) the window never asked https://www.vornale.com for the latest version"
    else
        pass "(b) window \"VORNALE Installer\" $width x $height, drawn ($colours colours, $out/window.png), asked www.vornale.com for the version"
    fi
}
check_window
for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done

# ---- (c) install and uninstall from the command line -------------------------------------------
phase "(c) install and uninstall"
check_install() {
    ((serving)) || { fail "(c) not run: nothing serves www.vornale.com"; return; }
    local home=$root/tmp/home entry=$root/tmp/home/.local/share/applications/vornale.desktop
    local ok=1
    # run_cli NAME ARGS...: the artefact's exit status and its output, kept in $out/NAME.log
    run_cli() {
        local name=$1 rc=0
        shift
        timeout 300 chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home \
            LANG=C.UTF-8 /opt/vornale-installer "$@" >"$out/$name.log" 2>&1 || rc=$?
        if ((rc != 0)); then
            fail "(c) vornale-installer $* exited $rc: $(grep -m1 '^Error: ' "$out/$name.log" || tail -1 "$out/$name.log")"
            ok=0
            return 1
        fi
    }
    # same_files DIR: DIR holds the demo product, file for file (the receipt aside)
    same_files() {
        diff -r -x .vornale_receipt scripts/demo_product "$1" >"$work/diff" 2>&1 ||
            { fail "(c) $1 differs from the demo product: $(head -3 "$work/diff")"; ok=0; return 1; }
    }
    # downloaded NAME: the package came from the server
    downloaded() {
        grep -q "^GET /packages/$1" "$out/server-requests.log" 2>/dev/null ||
            { fail "(c) $1 was never downloaded from the server"; ok=0; }
    }
    # no_files DIR: nothing of the product is left (an empty folder may stay)
    no_files() {
        if [[ -e "$1" ]] && find "$1" -mindepth 1 | grep -q .; then
            fail "(c) uninstall left $(find "$1" -mindepth 1 | head -3 | tr '\n' ' ')"
            ok=0
        fi
    }

    # .tar.gz into a chosen folder, with the desktop entry
    route vornale_linux.tar.gz
    if run_cli install-tar-gz install --path /tmp/home/tar-gz; then
        downloaded vornale_linux.tar.gz
        same_files "$home/tar-gz" || true
        [[ -f "$entry" ]] || { fail "(c) install made no desktop entry"; ok=0; }
        if run_cli uninstall-tar-gz uninstall --path /tmp/home/tar-gz; then
            no_files "$home/tar-gz"
            [[ ! -e "$entry" ]] || { fail "(c) uninstall left the desktop entry"; ok=0; }
        fi
    fi
    # ZIP into the default folder, without the desktop entry
    route vornale_linux.zip
    if run_cli install-zip install --no-shortcut; then
        downloaded vornale_linux.zip
        same_files "$home/KESTAM VORNALE" || true
        [[ ! -e "$entry" ]] || { fail "(c) --no-shortcut made a desktop entry"; ok=0; }
        if run_cli uninstall-zip uninstall; then
            no_files "$home/KESTAM VORNALE"
        fi
    fi
    ((!ok)) || pass "(c) install and uninstall from https://www.vornale.com (local server): .tar.gz with --path, ZIP with --no-shortcut"
}
check_install

phase_total
printf 'check-portable: %s\n' "${results[@]}"
echo "check-portable: logs, screenshot and ldd output in $out"
! printf '%s\n' "${results[@]}" | grep -q '^FAILED'
