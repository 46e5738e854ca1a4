// Handlers of the commands that the core answers itself.
#pragma once

#include <cstdint>

// {"id":N,"ok":true,"frame":F,"dispatch_miss_total":T,"dispatch_miss_unique":U}
void dbg_cmd_ping(int32_t id, const char* line);
// Replies ok, records the exit origin "tcp_quit", stops the transport and
// ends the process with status 0.
void dbg_cmd_quit(int32_t id, const char* line);
// Writes nothing: the request is answered with an empty reply.
void dbg_cmd_synth_recurse(int32_t id, const char* line);
