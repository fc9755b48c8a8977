/*
 * Runs start-up registration for the four launcher modules one after another, in the order native,
 * shell, html, url, and keeps no state itself.
 */
#include "launchers/launchers.h"

#include "endpoints/launch/launchers/html/html.h"
#include "endpoints/launch/launchers/native/native.h"
#include "endpoints/launch/launchers/shell/shell.h"
#include "endpoints/launch/launchers/url/url.h"

namespace launchers {

void Register() {
  endpoints::launch::launchers::native::Register();
  endpoints::launch::launchers::shell::Register();
  endpoints::launch::launchers::html::Register();
  endpoints::launch::launchers::url::Register();
}

}  // namespace launchers
