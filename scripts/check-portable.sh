#!/usr/bin/env bash
# Proves the release artefact, unmodified, on the desktops people have: in clean debootstrap
# minbase roots of Debian 11, 12 and 13, and of two Debian 12 variants (only the GnuTLS flavour
# of libcurl; no libOpenGL.so.0), each with the baseline's run-time libraries, Xvfb, weston, D-Bus
# and Mesa, and nothing to build with and no cursor theme (scripts/portable/root-packages.txt).
# In each root, as root, with no display of the machine's own:
#   --version    prints the version (the file loads at all: libraries, symbol versions);
#   X11          the 360 x 640 window "VORNALE Installer" opens under the root's Xvfb, draws, and
#                a click on "START INSTALLATION" installs the demo product;
#   Wayland      the same on weston nested in that Xvfb (no X server for the installer);
#   install      `install` fetches the demo product from the local distribution server outside
#                the root (127.0.0.1:443, reached as www.vornale.com through the root's
#                /etc/hosts, trusted through the root's CA store), as .tar.gz and as ZIP, and the
#                files appear;
#   uninstall    `uninstall` takes them away again.
# It prints one line per root and check, then the table. The roots are kept in
# ${XDG_CACHE_HOME:-~/.cache}/vornale-portable/roots, made anew only when their package lists
# change (while the artefact builds), and never changed by a run: each run works on an overlay
# of its own, and unmounts everything it mounted, whatever happens.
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
product_version=2026.9.1
checks=(version x11 wayland install uninstall)
declare -A check_title=([version]="--version" [x11]="X11 window" [wayland]="Wayland window"
    [install]="install" [uninstall]="uninstall")

phase "host tools"
need_packages debootstrap debian-archive-keyring imagemagick openssl iproute2 python3-zstandard \
    xdotool x11-utils weston
mkdir -p "$deps"
work=$(mktemp -d /tmp/vornale-check-portable.XXXXXX)

# ---- the roots (made in the background while the artefact builds) -----------------------------
root_names=()
declare -A root_suite root_packages root_base root_remove
common=()
current=""
while read -r first rest; do
    case "$first" in
        root)
            read -r current suite base <<<"$rest"
            root_names+=("$current")
            if [[ "$suite" == from ]]; then
                root_base[$current]=$base
            else
                root_suite[$current]=$suite
                root_packages[$current]="${common[*]}"
            fi
            ;;
        remove) root_remove[$current]+=" $rest" ;;
        *)
            if [[ -z "$current" ]]; then common+=($first $rest); else root_packages[$current]+=" $first $rest"; fi
            ;;
    esac
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/portable/root-packages.txt)

# The debootstrap roots, all at once: each waits mostly for the mirror and for dpkg's writes.
declare -A root_pid
for name in "${root_names[@]}"; do
    [[ -z "${root_base[$name]:-}" ]] || continue
    # shellcheck disable=SC2086  # package lists split on purpose
    debian_root "$name" "${root_suite[$name]}" ${root_packages[$name]} >"$work/$name.path" 2>"$work/$name.made" &
    root_pid[$name]=$!
done

if (($#)); then
    artefact=$(realpath "$1")
else
    phase "package"
    bash scripts/package.sh | grep -E '^package: (total|dist/|NEEDED)' || exit 1
    artefact=$(ls -t "$src_dir"/dist/vornale-installer-*-x86_64-linux | head -1)
fi
[[ -x "$artefact" ]] || { echo "check-portable: no artefact at $artefact" >&2; exit 2; }

phase "roots"
declare -A root_dir
for name in "${root_names[@]}"; do
    [[ -n "${root_pid[$name]:-}" ]] || continue
    if wait "${root_pid[$name]}"; then
        root_dir[$name]=$(cat "$work/$name.path")
    else
        echo "check-portable: the root $name could not be made:" >&2
        tail -20 "$work/$name.made" >&2
    fi
done
for name in "${root_names[@]}"; do
    [[ -z "${root_base[$name]:-}" ]] || root_dir[$name]=${root_dir[${root_base[$name]}]:-}
done

# ---- what each run sets up, and takes down again ----------------------------------------------
out=$deps/check
rm -rf "$out"
mkdir -p "$out"
server_pid=""

mounts_under() {
    findmnt -rn -o TARGET | awk -v d="$1" 'index($0, d "/") == 1 || $0 == d' | sort -r
}
unmount_under() {
    local m
    for m in $(mounts_under "$1"); do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}
cleanup() {
    set +e  # every step runs, whatever failed before
    if [[ -n "$server_pid" ]]; then
        exec 4>&-
        kill "$server_pid" 2>/dev/null
    fi
    local pid
    for pid in "${root_pid[@]}"; do kill "$pid" 2>/dev/null; done
    unmount_under "$work"
    [[ -n "$(mounts_under "$work")" ]] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

declare -A result
note() {  # ROOT CHECK passed|FAILED DETAIL
    result[$1,$2]=$3
    echo "check-portable: $1: ${check_title[$2]}: $3${4:+: $4}"
}

# Runs a command in the root with a clean environment: no display, no session bus, no proxy of
# the machine's own.
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8 "$@"
}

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
        echo "check-portable: port 443 of this machine is taken; the check serves www.vornale.com there" >&2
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
        { echo "check-portable: the distribution server did not start (see $out/server.log)" >&2; return; }
    serving=1
}
serve_www

# ---- one root ---------------------------------------------------------------------------------
# Mounts an overlay of the cached root NAME at $work/NAME (changes go to $work, the cache stays
# as it is), with /proc, /dev, /tmp, the artefact, www.vornale.com on loopback and its test CA.
enter_root() {
    local name=$1 base=${root_dir[$1]}
    root=$work/$name
    mkdir -p "$root" "$work/$name.upper" "$work/$name.work"
    mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/$name.upper,workdir=$work/$name.work" "$root"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
    local node name_ type major minor
    for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
        read -r name_ type major minor <<<"$node"
        mknod -m 0666 "$root/dev/$name_" "$type" "$major" "$minor"
    done
    mkdir -m 1777 "$root/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
    mkdir -p "$root/tmp/home"
    install -m 0755 "$artefact" "$root/opt/vornale-installer"
    # debootstrap leaves /etc/hosts out; an installed system has one.
    printf '127.0.0.1\tlocalhost\n127.0.0.1\twww.vornale.com\n' >"$root/etc/hosts"
    cp "$deps/certs/ca.pem" "$root/usr/local/share/ca-certificates/vornale-check.crt"
    in_root update-ca-certificates >/dev/null 2>&1
}
leave_root() {
    unmount_under "$root"
}

# A variant: the packages it goes without are purged (dpkg refuses while anything needs one).
make_variant() {
    local name=$1 p
    for p in ${root_remove[$name]:-}; do
        in_root dpkg --purge "$p" >>"$out/$name/variant.log" 2>&1 ||
            { echo "check-portable: $name: dpkg --purge $p failed (see $out/$name/variant.log)" >&2; return 1; }
    done
}

# What the root must not have: the packages its variant goes without, a cursor theme, a compiler.
root_is_clean() {
    local name=$1 p found=""
    for p in ${root_remove[$name]:-}; do
        ! in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || found+=" $p"
    done
    found+=$(find "$root/usr/share/icons" -maxdepth 2 -name cursors 2>/dev/null | sed "s|^$root| |" | tr -d '\n')
    found+=$(in_root dpkg-query -W -f='${Package}\n' | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang)(-[0-9]+)?$' |
        sed 's/^/ /' | tr -d '\n' || true)
    [[ -z "$found" ]] || { echo "check-portable: $name holds what it must not:$found" >&2; return 1; }
}

check_version() {
    local name=$1 rc=0 printed
    printed=$(in_root /opt/vornale-installer --version 2>&1) || rc=$?
    printf '%s\n' "$printed" >"$out/$name/version.log"
    in_root ldd /opt/vornale-installer >"$out/$name/ldd.txt" 2>&1 || true
    if ((rc == 0)) && [[ "$printed" =~ ^VORNALE\ Installer\ [0-9] ]]; then
        note "$name" version passed "$printed"
    else
        note "$name" version FAILED "exit $rc: $(head -c 300 <<<"$printed" | tr '\n' ' ')"
    fi
}

check_window() {
    local name=$1 backend=$2 line
    if ((!serving)); then note "$name" "$backend" FAILED "nothing serves www.vornale.com"; return; fi
    route vornale_linux.tar.gz
    line=$(/usr/bin/python3 scripts/portable/check_window.py "$root" "$backend" "$out/$name" \
        "$out/server-requests.log") || true
    note "$name" "$backend" "${line%%:*}" "${line#*: }"
}

check_install() {
    local name=$1 home=$root/tmp/home entry=$root/tmp/home/.local/share/applications/vornale.desktop
    if ((!serving)); then
        note "$name" install FAILED "nothing serves www.vornale.com"
        note "$name" uninstall FAILED "nothing serves www.vornale.com"
        return
    fi
    local installed="" removed="" install_fault="" uninstall_fault=""
    # run_cli NAME ARGS...: the artefact's exit status and its output, kept in $out/ROOT/NAME.log
    run_cli() {
        local log=$1 rc=0
        shift
        timeout 300 chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home \
            LANG=C.UTF-8 /opt/vornale-installer "$@" >"$out/$name/$log.log" 2>&1 || rc=$?
        ((rc == 0)) && return 0
        echo "$* exited $rc: $(grep -m1 '^Error: ' "$out/$name/$log.log" || tail -1 "$out/$name/$log.log")"
        return 1
    }
    # same_files DIR: DIR holds the demo product, file for file (the receipt aside)
    same_files() {
        diff -r -x .vornale_receipt scripts/demo_product "$1" >"$work/diff" 2>&1 ||
            echo "${1#"$root"} differs from the demo product: $(head -3 "$work/diff" | tr '\n' ' '); "
    }
    downloaded() {  # NAME: the package came from the server
        grep -q "^GET /packages/$1" "$out/server-requests.log" 2>/dev/null || echo "$1 was never downloaded; "
    }
    leftovers() {  # DIR: nothing of the product is left (an empty folder may stay)
        [[ ! -e "$1" ]] || ! find "$1" -mindepth 1 | grep -q . ||
            echo "uninstall left $(find "$1" -mindepth 1 | head -3 | sed "s|^$root||" | tr '\n' ' '); "
    }
    # one_package LABEL PACKAGE DIR INSTALL_ARGS... -- UNINSTALL_ARGS...: install, then uninstall
    # only what was installed as it should be.
    one_package() {
        local label=$1 package=$2 dir=$3 fault before
        shift 3
        local install_args=() uninstall_args=()
        while [[ "$1" != -- ]]; do install_args+=("$1"); shift; done
        shift
        uninstall_args=("$@")
        route "$package"
        if ! fault=$(run_cli "install-$package" install "${install_args[@]}"); then
            install_fault+="$fault; "
            return
        fi
        before=$install_fault
        install_fault+=$(downloaded "$package")$(same_files "$dir")
        if [[ " ${install_args[*]} " == *" --no-shortcut "* ]]; then
            [[ ! -e "$entry" ]] || install_fault+="--no-shortcut made a desktop entry; "
        else
            [[ -f "$entry" ]] || install_fault+="install made no desktop entry; "
        fi
        [[ "$install_fault" == "$before" ]] || return
        installed+="${installed:+, }$label"
        if ! fault=$(run_cli "uninstall-$package" uninstall "${uninstall_args[@]}"); then
            uninstall_fault+="$fault; "
            return
        fi
        uninstall_fault+=$(leftovers "$dir")
        [[ ! -e "$entry" ]] || uninstall_fault+="uninstall left the desktop entry; "
        removed+="${removed:+, }$label"
    }
    one_package ".tar.gz with --path" vornale_linux.tar.gz "$home/tar-gz" \
        --path /tmp/home/tar-gz -- --path /tmp/home/tar-gz
    one_package "ZIP with --no-shortcut" vornale_linux.zip "$home/KESTAM VORNALE" --no-shortcut --
    if [[ -z "$install_fault" ]]; then note "$name" install passed "$installed from https://www.vornale.com"
    else note "$name" install FAILED "$install_fault"; fi
    if [[ -z "$uninstall_fault" && -n "$removed" ]]; then note "$name" uninstall passed "$removed"
    else note "$name" uninstall FAILED "${uninstall_fault:-not run: nothing installed}"; fi
}

# ---- every root, every check ------------------------------------------------------------------
for name in "${root_names[@]}"; do
    mkdir -p "$out/$name"
    if [[ -z "${root_dir[$name]:-}" ]]; then
        for c in "${checks[@]}"; do note "$name" "$c" FAILED "no root"; done
        continue
    fi
    phase "$name"
    enter_root "$name"
    if make_variant "$name" && root_is_clean "$name"; then
        check_version "$name"
        check_window "$name" x11
        check_window "$name" wayland
        check_install "$name"
    else
        for c in "${checks[@]}"; do note "$name" "$c" FAILED "the root is not what it should be"; done
    fi
    leave_root
done

phase_total
echo "check-portable: artefact $artefact ($(stat -c %s "$artefact") bytes, needs $(objdump -T "$artefact" |
    grep -o 'GLIBC_[0-9.]*' | sort -V -u | tail -1), NEEDED $(needed_of "$artefact" | tr '\n' ' '))"
echo "check-portable: logs, screenshots and ldd output in $out"
line=$(printf '%-24s' root)
for c in "${checks[@]}"; do line+=$(printf '%-16s' "${check_title[$c]}"); done
echo "check-portable: $line"
failed=0
for name in "${root_names[@]}"; do
    line=$(printf '%-24s' "$name")
    for c in "${checks[@]}"; do
        line+=$(printf '%-16s' "${result[$name,$c]:-FAILED}")
        [[ "${result[$name,$c]:-}" == passed ]] || failed=1
    done
    echo "check-portable: $line"
done
((!failed))
