// Fills the launch registry at start-up: native, shell, html, url.
//
// Thread safety: call once from main before the daemon serves requests.
#pragma once

namespace launchers {

void Register();

}  // namespace launchers
