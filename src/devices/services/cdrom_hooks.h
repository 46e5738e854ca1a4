// CD-ROM calls the guest core makes at the game entry; nothing happens
// until the drive installs its handler.
#pragma once

using CdromSpeedFn = void (*)();

void cdrom_apply_speed_divisor();
void cdrom_set_speed_divisor_hook(CdromSpeedFn fn);
