// The operations on single messages and the about page come with their own
// change; until then each answers with the page that sends the browser one
// step back, and reports that nothing was done.
#include "lvwmctrl/web_session.h"

unsigned char CWebSession::Open(const std::string&, const std::string&, const std::string&, bool, int) {
  NoOp();
  return 0;
}

unsigned char CWebSession::GetAddressList(const std::string&, const std::string&) {
  NoOp();
  return 0;
}

unsigned char CWebSession::Delete(const std::string&) {
  NoOp();
  return 0;
}

void CWebSession::FaxInfoDialog(const std::string&) { NoOp(); }

std::string CWebSession::About() { return ""; }
