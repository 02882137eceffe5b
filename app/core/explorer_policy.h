// Explorer's policy values that hide drive letters from the user.
#pragma once

namespace cw {

// Clears bit (1 << driveIndex) of the Explorer policy values "NoDrives" and
// "NoViewOnDrive" of the current user. The program never sets these bits.
void MakeLetterVisible(int driveIndex);

}  // namespace cw
