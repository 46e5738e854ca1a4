#!/bin/sh
# A C compiler for the overlay compile step that stops in the middle of
# writing the library. Installed as "gcc" in a folder of the test's own,
# first on PATH, beside a FIFO "hold" that the test keeps open: it writes
# the library's first bytes where -o names, says so in "writing-<its pid>"
# beside itself (the compile step's pid, the library's path and the
# temporary folder it was given, one a line), and waits for a line on the
# FIFO; then the next gcc on PATH does the work. It ends without a
# library when the FIFO ends first.
here=$(dirname "$0")
out=
prev=
for a in "$@"; do
    [ "$prev" = -o ] && out=$a
    prev=$a
done
printf '\177ELF' > "$out"
printf '%s\n%s\n%s\n' "$PPID" "$out" "$TMPDIR" > "$here/writing-$$.tmp"
mv "$here/writing-$$.tmp" "$here/writing-$$"
read -r _ < "$here/hold" || exit 1
# Not necessarily first on PATH by now: an interpreter's wrapper may have
# put its own folders before it.
IFS=:
for dir in $PATH; do
    if [ "$dir" != "$here" ] && [ -x "$dir/gcc" ]; then
        unset IFS
        exec "$dir/gcc" "$@"
    fi
done
exit 127
