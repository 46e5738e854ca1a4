// Opening a web page in the player's browser: xdg-open started directly
// with an argument vector (no shell), and only for http and https URLs.
#pragma once

// True for an http:// or https:// URL (scheme in any case) with a host
// and no control characters or blanks.
bool launcher_url_allowed(const char* url);
// Starts the opener; false when the URL is refused or the opener cannot
// start. The child is reaped by launcher_url_reap.
bool launcher_open_url(const char* url);
// Reaps openers that have ended (each frame and when the launcher ends).
void launcher_url_reap();
// The opener program (tests point it at a stand-in; null restores xdg-open).
void launcher_url_set_opener(const char* program);
