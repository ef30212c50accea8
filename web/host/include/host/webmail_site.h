// The web mail as a site of the web host: its script pages, the automation
// object of each browser session and the start page its root sends a
// browser to (the installed alias, from the web side's settings).
#pragma once

#include "platform/script_pages.h"
#include "platform/webhost.h"

namespace webmail {

const plat::web::ScriptSite& Site();
// The host's options for serving the web mail: its site, and the web
// server's key of the configuration store.
plat::web::HostOptions Options();

}  // namespace webmail
