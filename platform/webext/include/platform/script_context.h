// What the script host hands an automation object at the start of a page:
// its scripting context, and through it the page's response object. The web
// host implements both; the automation object holds a reference to the
// response for the length of the page and lends its IResponse to the page
// library's publisher.
#pragma once

#include "platform/automation.h"
#include "platform/web_response.h"

constexpr const char kIID_IScriptingContext[] = "IScriptingContext";
constexpr const char kIID_IResponseObject[] = "IResponseObject";

// The response of one page, reference-counted.
class IResponseObject : public plat::IUnknown, public IResponse {
 protected:
  ~IResponseObject() override = default;
};

class IScriptingContext : public plat::IUnknown {
 public:
  // The page's response with one reference for the caller.
  virtual plat::HRESULT get_Response(IResponseObject** response) = 0;

 protected:
  ~IScriptingContext() override = default;
};
