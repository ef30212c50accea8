// CLVWMRegUpdate: records whether the secure web directory requires SSL.
#include "ssl_update.h"

int main() {
  sslupdate::CSslUpdateApp theApp;
  theApp.InitInstance();
  return 0;
}
