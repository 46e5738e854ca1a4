#!/bin/sh
# Makes sure the Debian packages the build needs are present.
# As root, missing ones are installed (one apt-get update, one install);
# otherwise the one command to run is printed and the script fails.
# Recommended packages are never installed: the list below names all that
# building, running and testing need.
set -eu

# xfonts-base: SDL draws its X11 message boxes with the X core fonts; without
# them no box opens at all and its text only goes to stderr.
# libegl-mesa0, libgl1-mesa-dri: the GL drivers, for a window and headless.
# mame-tools: for chdman alone (the tests' CHD fixtures).
PACKAGES="cmake ninja-build g++ make pkg-config ccache python3
libgtest-dev libgmock-dev libbenchmark-dev
libsdl2-dev libgl-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libimgui-dev libstb-dev
zlib1g-dev liblzma-dev libflac-dev libzstd-dev
libtoml11-dev libfmt-dev
gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
mame-tools xdelta3 util-linux xvfb xdotool xfonts-base fonts-dejavu-core valgrind
clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages:$missing" >&2
    echo "setup: run: sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
    exit 1
fi

echo "setup: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
