// Every protocol record of the daemon (umbrella header).
//
//   types_log.h        LogNotification, LogLevel
//   types_meta.h       meta, version, network, system and test methods
//   types_profile.h    Profile; profile and search methods
//   types_p2p.h        PeerInfo; peer-to-peer and headset methods
//   types_launch.h     Manifest, Action, Prereq; launch methods
//   types_caves.h      Cave and its parts, summaries, listing filters
//   types_fetch.h      fetch methods
//   types_locations.h  InstallLocationSummary; install-location methods
//   types_install.h    InstallQueueResult, InstallPlanInfo, enumerations; install methods
//   types_downloads.h  Download, GameUpdate, CleanDownloadsEntry; queue, clean-up, update methods
#pragma once

#include "bolvind/types_caves.h"      // IWYU pragma: export
#include "bolvind/types_downloads.h"  // IWYU pragma: export
#include "bolvind/types_fetch.h"      // IWYU pragma: export
#include "bolvind/types_install.h"    // IWYU pragma: export
#include "bolvind/types_launch.h"     // IWYU pragma: export
#include "bolvind/types_locations.h"  // IWYU pragma: export
#include "bolvind/types_log.h"        // IWYU pragma: export
#include "bolvind/types_meta.h"       // IWYU pragma: export
#include "bolvind/types_p2p.h"        // IWYU pragma: export
#include "bolvind/types_profile.h"    // IWYU pragma: export
