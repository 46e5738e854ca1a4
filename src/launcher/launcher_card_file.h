// A new, empty memory card for a card slot: the bytes the memory-card
// device itself formats, so the runtime and the card summary accept the
// file like any card.
#pragma once

#include <string>

// Writes a formatted blank 128 KiB card at `path`, replacing what is there.
// The file appears whole or not at all (temporary file, then rename): a
// failed write leaves an existing card untouched. 0 on success, -1 on
// failure (null or empty path included), with the reason in `why` when
// given ("it is a FIFO, not a regular file, so it is left as it is").
int card_file_create_blank(const char* path, std::string* why = nullptr);
