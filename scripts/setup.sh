#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12. Safe to run again:
# it installs only the Debian packages that are missing and fetches the fonts only once.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config git
    # GUI
    libimgui-dev libstb-dev libsdl2-dev libfreetype-dev libgl-dev fonts-dejavu-core
    libfontconfig-dev libx11-dev
    # work libraries
    libcurl4-openssl-dev libssl-dev libarchive-dev nlohmann-json3-dev libglib2.0-dev zlib1g-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev clang libclang-rt-14-dev valgrind
    xvfb xauth xdotool imagemagick x11-utils x11-xserver-utils dbus-daemon libglib2.0-bin python3-dbus python3-gi
    desktop-file-utils 7zip zip unzip libarchive-tools nginx python3-zstandard curl openssl
    xdg-utils hyperfine python3 binutils procps strace
    # the command line's tests of terminals, mounts and sudo: tic, unshare and mount, useradd
    ncurses-bin util-linux mount passwd
    # the GnuTLS flavour of libcurl, which the program falls back to
    libcurl3-gnutls
    # a real proxy on loopback for the proxy tests: Debian's tinyproxy without its system service
    tinyproxy-bin
    # the window tests on Wayland: a compositor nested in the test's X server, sharing its keymap
    weston x11-xkb-utils
    # the window tests of assistive technology: the accessibility bus and registry, and a client
    at-spi2-core python3-pyatspi
    # fonts come from npm
    nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
# npm may be provided by a node install outside Debian's packages; it only has to run.
if command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do
        [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
    done
    missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
        "${missing[@]}" >/dev/null
fi

# Outfit, pinned, with the registry's integrity checked against our own record of it.
FONT_PACKAGE="@fontsource/outfit"
FONT_VERSION="5.3.0"
FONT_INTEGRITY="sha512-0AVHzTTVJSxWDOxPKSfMeHhZeBFDU3cmgrcOb76ZEyhGo0+xgyG3GsLF3h9+X8w0IX7G4jzjJgFQEBiWdX6VgA=="
FONT_DIR=.deps/fonts
FONT_FILES=(outfit-latin-400-normal.woff2 outfit-latin-ext-400-normal.woff2
            outfit-latin-500-normal.woff2 outfit-latin-ext-500-normal.woff2)
have_fonts=1
for f in "${FONT_FILES[@]}"; do [[ -s "$FONT_DIR/$f" ]] || have_fonts=0; done
if ((!have_fonts)); then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && npm pack --silent "$FONT_PACKAGE@$FONT_VERSION" >/dev/null)
    tarball=$(ls "$work"/*.tgz)
    actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
    if [[ "$actual" != "$FONT_INTEGRITY" ]]; then
        echo "setup: $FONT_PACKAGE@$FONT_VERSION does not match its pinned integrity" >&2
        exit 1
    fi
    mkdir -p "$FONT_DIR"
    for f in "${FONT_FILES[@]}"; do
        tar -xzf "$tarball" -C "$work" "package/files/$f"
        install -m 0644 "$work/package/files/$f" "$FONT_DIR/$f"
    done
    tar -xzf "$tarball" -C "$work" package/LICENSE
    install -m 0644 "$work/package/LICENSE" "$FONT_DIR/LICENSE"
fi
echo "setup: ready"
