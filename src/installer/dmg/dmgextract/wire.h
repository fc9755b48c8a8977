// Start-up wiring of disk images into archive probing (extraction through
// a folder sink) and into the `ls` command (listing). Called once from main.
#pragma once

namespace installer::dmg::dmgextract {

// Registers the disk-image extractor with trund and the lister with `ls`.
// Cannot fail.
void WireStartUp();

}  // namespace installer::dmg::dmgextract
