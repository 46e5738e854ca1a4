// What overlay compile runs that have ended left behind, removed when the
// program starts. A run of the compile step keeps its files in folders of
// its own: a work folder "kelvane-ovl-<pid>-<16 hex digits>" in the system's
// temporary folder and ".kelvane-ovl-<pid>-<16 hex digits>" in the cache
// folder it publishes into. The run and every process it starts hold an
// exclusive flock on each folder for as long as they live, so a folder whose
// lock can be taken belongs to a run that has ended, however it ended; one
// whose lock is held belongs to a run that goes on (in this program or in
// another instance sharing the cache and the temporary folder) and stays.
// Earlier versions of the step wrote a library and its manifest beside the
// libraries as ".<library>.<8 characters>.so.tmp" / ".ranges.tmp"; in this
// program's own cache only its compiles write, and the step makes none of
// those names now, so they go too. Their work folders in the temporary
// folder, shared with every program and version on the machine, carry no
// lock that would tell a live one from a dead one, and stay.
#pragma once

#include <string>

// The folder the compile step puts its work folder in, as its Python picks
// it: the first of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp and /usr/tmp that
// is a folder this user may write in, made absolute; empty when none is.
std::string overlay_compile_temp_dir();

// Removes the folders (and the earlier versions' files) of ended compile
// runs from the temporary folder above and from every build's folder of
// this game's cache ("<cache root>[/<game id>]/<gcc|tcc>/linux-x64/*/").
// Only names of the step's own forms go, only entries of this user's, and
// no link is followed below the cache root (a link of such a name is left
// as it is). Says on stderr how many went from each folder; returns the
// number of folders and files removed.
int overlay_remove_ended_compile_files(const std::string& cache_root, const std::string& game_id);
