#!/usr/bin/env bash
# Builds the release artefact dist/vornale-installer-<version>-x86_64-linux: one stripped file
# that needs no more than the baseline of scripts/portable/baseline.txt at run time.
#
# Debian's SDL2 links every audio back end and KMS/DRM, and its libarchive needs libraries
# without static archives (lz4, acl, nettle), so both are built here from their Debian source
# packages (the versions of the installed -dev packages), with what the installer uses only:
# SDL2 with X11 and Wayland loaded at run time, libarchive with the ZIP methods we read. The
# rest comes from Debian's own static archives: zstd, xz, bzip2, stb, Dear ImGui and
# libstdc++. Third-party builds live under .deps/portable and are reused while their inputs
# (source version, options, compiler) stay the same.
#
#   scripts/package.sh          (as root, or with sudo available, the first time)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
# shellcheck source=portable/lib.sh
source scripts/portable/lib.sh
PHASE_PREFIX=package

deps=.deps/portable
jobs=2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

phase "setup"
bash scripts/setup.sh >/dev/null
# Headers and static archives the third-party builds need (libsdl2-dev brings SDL's X11,
# Wayland, libdecor, D-Bus and IBus headers).
need_packages dpkg-dev libsdl2-dev libwayland-bin libzstd-dev liblzma-dev libbz2-dev zlib1g-dev \
    libstb-dev libimgui-dev binutils

# ---- sources ----------------------------------------------------------------------------------
# `apt-get source` needs deb-src entries: mirror the machine's own Debian entries as deb-src, in
# a file of our own (only here, never in setup.sh).
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/vornale-deb-src.sources generated
    generated=$(
        for f in /etc/apt/sources.list.d/*.sources; do
            [[ -e "$f" && "$f" != "$list" ]] || continue
            # deb822 stanzas of Debian's own archive, with Types turned into deb-src.
            awk 'BEGIN { RS = ""; ORS = "\n\n" }
                 /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /debian-archive-keyring/ && !/(^|\n)Enabled: *no/ {
                     sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
        done
        if [[ -f /etc/apt/sources.list ]]; then
            sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' /etc/apt/sources.list
        fi
    )
    [[ -n "$generated" ]] || { echo "package: no Debian apt source to mirror as deb-src" >&2; exit 1; }
    if [[ "$(cat "$list" 2>/dev/null)" != "$generated" ]]; then
        printf '%s\n' "$generated" | $sudo tee "$list.tmp" >/dev/null
        $sudo mv "$list.tmp" "$list"
        $sudo apt-get update -qq
    fi
}

# fetch_source DEV_PACKAGE -> prints the unpacked source directory of the Debian source package
# that built DEV_PACKAGE, at the installed version.
fetch_source() {
    local pkg version dir work
    read -r pkg version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1")
    dir="$deps/src/${pkg}_$version"
    if [[ ! -d "$dir" ]]; then
        ensure_deb_src
        work=$(mktemp -d "$root_dir/$deps/src/.fetch.XXXXXX")
        # _apt downloads unsandboxed (with a warning) into a folder it cannot write.
        chmod 0777 "$work"
        (cd "$work" && apt-get source -qq "$pkg=$version" >/dev/null 2>"$work.log") || {
            cat "$work.log" >&2
            echo "package: apt-get source $pkg=$version failed (is that version still in the archive?)" >&2
            exit 1
        }
        rm -f "$work.log"
        mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)" "$dir"
        rm -rf "$work"
    fi
    echo "$dir"
}

phase "sources"
mkdir -p "$deps/src"
sdl_src=$(fetch_source libsdl2-dev)
archive_src=$(fetch_source libarchive-dev)

# Hardening as Debian builds its libraries; sections of their own so that the link drops what
# the installer never calls.
third_party_cflags="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections"
compiler=$(gcc --version | head -1)

# ---- SDL2 -------------------------------------------------------------------------------------
# Video only: X11 and Wayland (with libdecor) are loaded with dlopen when the desktop has them,
# as are D-Bus and IBus. No audio, no joystick, haptic or HIDAPI, no KMS/DRM console video, no
# Vulkan, no renderer (the installer draws with OpenGL itself).
sdl_options=(
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=$third_party_cflags"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_STATIC_PIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON
    -DSDL2_DISABLE_UNINSTALL=ON -DSDL_RPATH=OFF -DSDL_CCACHE=OFF
    -DSDL_AUDIO=OFF -DSDL_DISKAUDIO=OFF -DSDL_DUMMYAUDIO=OFF -DSDL_OSS=OFF -DSDL_ALSA=OFF
    -DSDL_JACK=OFF -DSDL_ESD=OFF -DSDL_PIPEWIRE=OFF -DSDL_PULSEAUDIO=OFF -DSDL_ARTS=OFF
    -DSDL_NAS=OFF -DSDL_SNDIO=OFF -DSDL_LIBSAMPLERATE=OFF
    -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_RENDER=OFF
    -DSDL_KMSDRM=OFF -DSDL_VULKAN=OFF -DSDL_RPI=OFF -DSDL_VIVANTE=OFF -DSDL_DIRECTFB=OFF
    -DSDL_OFFSCREEN=OFF
    -DSDL_X11=ON -DSDL_X11_SHARED=ON
    -DSDL_WAYLAND=ON -DSDL_WAYLAND_SHARED=ON -DSDL_WAYLAND_LIBDECOR=ON
    -DSDL_WAYLAND_LIBDECOR_SHARED=ON -DSDL_WAYLAND_QT_TOUCH=OFF
    -DSDL_OPENGL=ON -DSDL_OPENGLES=ON -DSDL_DBUS=ON -DSDL_IBUS=ON
)
phase "SDL2"
sdl_dir=$deps/sdl2
sdl_key=$(cache_key "$sdl_src" "$compiler" "${sdl_options[@]}")
if [[ "$(cat "$sdl_dir/key" 2>/dev/null)" == "$sdl_key" && -f "$sdl_dir/install/lib/libSDL2.a" ]]; then
    echo "package: SDL2 reused ($sdl_src)"
else
    echo "package: building SDL2 from $sdl_src"
    rm -rf "$sdl_dir"
    cmake -S "$sdl_src" -B "$sdl_dir/build" -G Ninja "-DCMAKE_INSTALL_PREFIX=$root_dir/$sdl_dir/install" \
        "${sdl_options[@]}" >"$deps/sdl2.log" 2>&1 || { tail -40 "$deps/sdl2.log" >&2; exit 1; }
    cmake --build "$sdl_dir/build" -j "$jobs" >>"$deps/sdl2.log" 2>&1 &&
        cmake --install "$sdl_dir/build" >>"$deps/sdl2.log" 2>&1 ||
        { tail -40 "$deps/sdl2.log" >&2; exit 1; }
    # What we rely on: the video back ends present and loaded at run time, no audio.
    config="$sdl_dir/install/include/SDL2/SDL_config.h"
    for define in SDL_VIDEO_DRIVER_X11_DYNAMIC SDL_VIDEO_DRIVER_WAYLAND_DYNAMIC SDL_VIDEO_OPENGL_GLX \
                  SDL_VIDEO_OPENGL_EGL SDL_AUDIO_DISABLED SDL_JOYSTICK_DISABLED; do
        grep -q "^#define $define " "$config" || { echo "package: SDL2 built without $define" >&2; exit 1; }
    done
    echo "$sdl_key" >"$sdl_dir/key"
fi

# ---- libarchive -------------------------------------------------------------------------------
# The ZIP reader with Deflate (zlib), bzip2, LZMA/XZ and Zstandard; PPMd and stored entries are
# built in. No crypto library: the installer never gives a passphrase, so encrypted entries fail
# with "Passphrase required for this entry" before any decryption would start.
archive_options=(
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=$third_party_cflags"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON -DENABLE_ICONV=ON
    -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_CNG=OFF
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF
)
phase "libarchive"
archive_dir=$deps/libarchive
archive_key=$(cache_key "$archive_src" "$compiler" "${archive_options[@]}")
if [[ "$(cat "$archive_dir/key" 2>/dev/null)" == "$archive_key" && -f "$archive_dir/install/lib/libarchive.a" ]]; then
    echo "package: libarchive reused ($archive_src)"
else
    echo "package: building libarchive from $archive_src"
    rm -rf "$archive_dir"
    { cmake -S "$archive_src" -B "$archive_dir/build" -G Ninja "${archive_options[@]}" &&
        cmake --build "$archive_dir/build" -j "$jobs" --target archive_static; } \
        >"$deps/libarchive.log" 2>&1 || { tail -40 "$deps/libarchive.log" >&2; exit 1; }
    for define in HAVE_ZLIB_H HAVE_BZLIB_H HAVE_LZMA_H HAVE_ZSTD_H; do
        grep -q "^#define $define 1" "$archive_dir/build/config.h" ||
            { echo "package: libarchive built without $define" >&2; exit 1; }
    done
    mkdir -p "$archive_dir/install/lib" "$archive_dir/install/include"
    cp "$archive_dir/build/libarchive/libarchive.a" "$archive_dir/install/lib/"
    cp "$archive_src/libarchive/archive.h" "$archive_src/libarchive/archive_entry.h" \
        "$archive_dir/install/include/"
    echo "$archive_key" >"$archive_dir/key"
fi

# ---- the prefix the portable preset links against ---------------------------------------------
# Static archives in lib/ (and the libcurl stand-in below), so that find_library and pkg-config
# (through CMAKE_PREFIX_PATH) pick them before the system's shared libraries. Libraries of the
# baseline (zlib above all, which FreeType and libcurl load too) stay shared.
phase "prefix"
prefix=$deps/prefix
multiarch=$(gcc -print-multiarch)
mkdir -p "$prefix/lib/pkgconfig"
write_if_changed() {  # FILE, content on stdin; keeps the file's time when nothing changed
    local content
    content=$(cat)
    [[ "$(cat "$1" 2>/dev/null)" == "$content" ]] || printf '%s\n' "$content" >"$1"
}
link() { ln -sfn "$1" "$prefix/lib/$(basename "$1")"; }
link "$root_dir/$sdl_dir/install/lib/libSDL2.a"
link "$root_dir/$archive_dir/install/lib/libarchive.a"
for a in libzstd.a liblzma.a libbz2.a libstb.a; do
    [[ -f "/usr/lib/$multiarch/$a" ]] || { echo "package: /usr/lib/$multiarch/$a is missing" >&2; exit 1; }
    link "/usr/lib/$multiarch/$a"
done
# libcurl stays the system's, but is linked through a stand-in of the same soname whose
# functions carry no symbol version: Debian's OpenSSL flavour tags them CURL_OPENSSL_4, a tag the
# libcurl.so.4 of other distributions may lack (an error "version not found" or a warning at
# every start). Untagged references bind to any libcurl.so.4.
nm -D --defined-only "/usr/lib/$multiarch/libcurl.so.4" |
    awk '$2 == "T" { sub(/@.*/, "", $3); print "void " $3 "(void) {}" }' |
    write_if_changed "$deps/libcurl-stand-in.c"
if [[ ! "$prefix/lib/libcurl.so" -nt "$deps/libcurl-stand-in.c" ]]; then
    gcc -shared -fPIC -Wl,-soname,libcurl.so.4 -o "$prefix/lib/libcurl.so" "$deps/libcurl-stand-in.c"
fi
sdl_version=$(sed -n 's/^Version: *//p' "$sdl_dir/install/lib/pkgconfig/sdl2.pc")
write_if_changed "$prefix/lib/pkgconfig/sdl2.pc" <<EOF
Name: sdl2
Description: SDL2 ${sdl_version}, video only, built by scripts/package.sh
Version: ${sdl_version}
Cflags: -I$root_dir/$sdl_dir/install/include/SDL2 -D_REENTRANT
Libs: -L$root_dir/$prefix/lib -lSDL2 -pthread -lm
EOF
write_if_changed "$prefix/lib/pkgconfig/libcurl.pc" <<EOF
Name: libcurl
Description: the system's libcurl.so.4, linked through an unversioned stand-in
Version: $(pkg-config --modversion libcurl)
Cflags: $(pkg-config --cflags libcurl)
Libs: -L$root_dir/$prefix/lib -lcurl
EOF
archive_version=$(sed -n 's/^#define ARCHIVE_VERSION_ONLY_STRING "\(.*\)"/\1/p' \
    "$archive_dir/install/include/archive.h")
write_if_changed "$prefix/lib/pkgconfig/libarchive.pc" <<EOF
Name: libarchive
Description: libarchive ${archive_version}, ZIP reading, built by scripts/package.sh
Version: ${archive_version}
Cflags: -I$root_dir/$archive_dir/install/include
Libs: -L$root_dir/$prefix/lib -larchive -lzstd -llzma -lbz2 -lz
EOF

# ---- the installer ----------------------------------------------------------------------------
phase "installer build"
# Library look-ups are made afresh each time: the prefix decides what they find.
cmake --preset portable -U '__pkg_config_checked_*' -U 'pkgcfg_lib_*' -U STB_LIBRARY >"$deps/installer-configure.log" 2>&1 ||
    { cat "$deps/installer-configure.log" >&2; exit 1; }
cmake --build --preset portable -j "$jobs" --target vornale-installer
build=build/portable

phase "strip and check"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mkdir -p dist
artefact="dist/vornale-installer-$version-x86_64-linux"
strip --strip-all -o "$artefact.tmp" "$build/vornale-installer"
chmod 0755 "$artefact.tmp"
mv "$artefact.tmp" "$artefact"

failed=0
if ! check_needed_against_baseline "$artefact"; then
    echo "package: $artefact needs libraries outside the baseline" >&2
    failed=1
fi
# A release build reads no configuration: no environment override may be compiled in.
if strings "$artefact" | grep -E 'VORNALE_(DISTRIBUTION_SERVER|CA_FILE|FRAME_LOG|EXIT_AFTER_FRAMES|CURL_LIBRARIES|CURL_VERSION)'; then
    echo "package: $artefact carries test hooks" >&2
    failed=1
fi
# Symbol versions only of the C library and libgcc_s, which every distribution tags alike.
tagged=$(objdump -T "$artefact" | grep -o '([A-Za-z_]*[A-Za-z]_[0-9.]*)' | grep -v -E '^\((GLIBC|GCC)_' | sort -u || true)
if [[ -n "$tagged" ]]; then
    echo "package: $artefact needs symbol versions $(echo "$tagged" | tr '\n' ' ')" >&2
    failed=1
fi
# Symbols of the static libraries stay inside: a system library loaded later (libcurl's zstd,
# Mesa's libstdc++) must never bind to our copies.
# (Versioned names are the C library's own variables, copied into the executable.)
exported=$(nm -D --defined-only "$artefact" | awk '{print $3}' | grep -v '@' |
    grep -v -E '^(_IO_stdin_used|__data_start|data_start|_edata|_end|__bss_start|_init|_fini)$' || true)
if [[ -n "$exported" ]]; then
    echo "package: $artefact exports symbols: $(echo "$exported" | head -5 | tr '\n' ' ')" >&2
    failed=1
fi
size=$(stat -c %s "$artefact")
budget=$((12 * 1024 * 1024))
if ((size > budget)); then
    echo "package: $artefact is $size bytes, over the budget of $budget" >&2
    failed=1
fi
((!failed)) || exit 1

glibc=$(objdump -T "$artefact" | grep -o 'GLIBC_[0-9.]*' | sort -t. -k2,2n -u | tail -1)
phase_total
echo "package: $artefact ($size bytes, needs $glibc at least)"
echo "package: NEEDED $(needed_of "$artefact" | tr '\n' ' ')"
