// Replacing a whole file so that readers see either the old or the new
// content, never a torn one.
#pragma once

#include <filesystem>
#include <string>

// Writes `data` to a fresh temporary file beside `path`, flushes it to disk
// and renames it over `path`. Returns false (and leaves `path` as it was)
// when any step fails. A link at `path` is followed: the file it leads to
// is replaced. A device, a FIFO, a socket or a directory there (or at the
// end of the link) is left alone (platform_write_refusal).
// The reason, when asked for, leads with the path ("<path>: <step> (<errno
// text>)", "<path>: it is a FIFO, ..."); a refusal with none asked for is
// said on stderr.
bool cfg_replace_file(const std::filesystem::path& path, const std::string& data, std::string* error = nullptr);
