#!/bin/sh
# Stands for setsid (found first on PATH) where a successor is started: the
# real setsid runs only once the program that started this one has ended
# and nothing else is left in this process group. A successor that the
# program's end takes down (a parent-death signal, a watcher killing its
# group) is then always taken down before it gets away into a session of
# its own, however the machine schedules the two.

# The program's pid comes from the program itself: it may have ended before
# this shell started, and $PPID would then name the one that took its place.
me=$$
parent=${HELD_SETSID_PARENT:?}

# /proc/<pid>/stat after the command name: state ppid pgrp ...
parent_gone() {
    read -r line < "/proc/$me/stat" || return 1
    set -- ${line##*) }
    [ "$2" != "$parent" ]
}

alone_in_group() {
    for s in /proc/[0-9]*/stat; do
        [ "$s" = "/proc/$me/stat" ] && continue
        read -r line 2>/dev/null < "$s" || continue
        set -- ${line##*) }
        [ "$3" = "$me" ] && return 1
    done
    return 0
}

until parent_gone && alone_in_group; do
    sleep 0.02
done
# The rest of PATH, without this folder, finds the real one.
PATH=${PATH#*:}
export PATH
exec setsid "$@"
