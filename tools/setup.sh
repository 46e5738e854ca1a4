#!/bin/sh
# Makes sure the Debian packages the build needs are present.
# As root, missing ones are installed (one apt-get update, one install);
# otherwise the one command to run is printed and the script fails.
set -eu

PACKAGES="cmake ninja-build g++ make pkg-config ccache python3
libgtest-dev libgmock-dev libbenchmark-dev
libsdl2-dev libgl-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libimgui-dev libstb-dev
zlib1g-dev liblzma-dev libflac-dev libzstd-dev
libtoml11-dev libfmt-dev
gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
mame-tools xdelta3 util-linux xvfb xdotool fonts-dejavu-core valgrind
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
