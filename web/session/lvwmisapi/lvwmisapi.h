// LVWMISAPI, the web server extension of the secure virtual directory: the
// login page posts its password form here when the site logs in over SSL.
// The extension finds the automation object of the browser's web session
// by its session ID, logs in through it and answers with the page the
// login produced.
#pragma once

#include <string>

#include "platform/http_server.h"

// Dispatch IDs of the automation object that the extension calls.
constexpr long kDispGetSessionID = 20;
constexpr long kDispISAPILogin = 25;

class CLVWMIsapiExtension : public plat::HttpServer {
 public:
  CLVWMIsapiExtension();

  // The password form: logs in to the session the form names, when that is
  // the session the request's cookie is bound to.
  void ValidateLogin(plat::HttpServerContext& context, const std::string& f_mailbox,
                     const std::string& f_password, const std::string& f_playerchoice,
                     const std::string& f_sessionid);
  // A request that names no command: the empty page.
  void Default(plat::HttpServerContext& context);

 protected:
  std::string Description() const override;
};
