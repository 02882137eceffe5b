// wine_drive.h - a drive of the storage stand-in made known to Wine's mount
// manager, so that Wine answers the drive's volume queries
// (GetVolumeInformation, "vol", "dir") for every program of the prefix.
//
// Wine's mount manager learns of the prefix's drives when it starts, and
// after that only of drives defined through it (as Wine's configuration
// tool does). A drive link that appears later serves files, but every
// volume query on it fails ("Invalid function"). When a drive is defined,
// the mount manager reads its label and serial from ".windows-label" and
// ".windows-serial" in the drive's root, which the stand-in's drives serve
// from their volume; a new label is seen once the drive is defined again.
// The file-system name is read from the boot sector of the drive's device,
// and only when that is a block device: the stand-in names one that holds
// its volume's boot sector (see boot_device.h). A drive defined without
// one is reported as "NTFS", the name Wine gives every other hard disk;
// with one, its label and serial come from that boot sector too.
//
// Windows programs under Wine only.
#pragma once

#include <string>

#include "control_client.h"

namespace cw::hoststack {

// Defines drive `letter` as a hard disk rooted at the host folder `root`
// with the host block device `device` (none when empty), or defines it
// again, reading label and serial anew. False when Wine's mount manager
// cannot be reached or refuses.
bool DefineWineDrive(char letter, const std::string& root, const std::string& device = "");

// Takes the definition of drive `letter` back (its drive links go too).
bool RemoveWineDrive(char letter);

// Asks the stand-in where the drive of `letter` is shown and defines it
// there. False when the drive is not shown (held, or without a volume) or
// the definition failed.
bool DefineShownDrive(ControlClient& client, char letter);

}  // namespace cw::hoststack
