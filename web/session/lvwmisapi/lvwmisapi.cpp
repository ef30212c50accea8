#include "lvwmisapi.h"

#include "platform/automation.h"
#include "platform/object_registry.h"

namespace {

constexpr const char kLVWMCtrlProgId[] = "Brisko.LVWMCtrl.001";
// The extension's description (its text 102).
constexpr const char kDescription[] = "LVWMIsapi Extension";
// The host's name for the web session bound to the request's cookie.
constexpr const char kSessionVariable[] = "WEB_SESSION_ID";

}  // namespace

CLVWMIsapiExtension::CLVWMIsapiExtension() : HttpServer('&') {
  AddCommand("ValidateLogin", {"f_mailbox", "f_password", "f_playerchoice", "f_sessionid"},
             [this](plat::HttpServerContext& context, const std::vector<std::string>& f) {
               ValidateLogin(context, f[0], f[1], f[2], f[3]);
             });
  AddCommand(
      "Default", {}, [this](plat::HttpServerContext& context, const std::vector<std::string>&) { Default(context); },
      true);
}

std::string CLVWMIsapiExtension::Description() const { return kDescription; }

void CLVWMIsapiExtension::Default(plat::HttpServerContext& context) {
  StartContent(context);
  WriteTitle(context);
  EndContent(context);
}

void CLVWMIsapiExtension::ValidateLogin(plat::HttpServerContext& context, const std::string& f_mailbox,
                                        const std::string& f_password, const std::string& f_playerchoice,
                                        const std::string& f_sessionid) {
  // The answer is a mailbox page, or a failure that names the mailbox.
  context.AddHeader("Cache-Control: no-store");
  // A password only in a posted form, never in an address that a log keeps.
  if (context.Method() != "POST") return;
  // The form's session ID is a secret of the login page it came from: a
  // browser may log in only to the session its own cookie is bound to.
  const std::string bound = context.ServerVariable(kSessionVariable);
  if (bound.empty() || bound != f_sessionid) return;

  // The automation object runs free-threaded: nothing to set up on this
  // thread for the length of the call.
  plat::RefPtr<plat::IDispatch> created;
  if (plat::Failed(plat::CreateObject(kLVWMCtrlProgId, plat::kIID_IDispatch, created.OutVoid())) || !created)
    return;
  plat::Variant found;
  const plat::HRESULT hr = created->Invoke(kDispGetSessionID, {plat::Variant(f_sessionid)}, &found);
  created.Reset();
  if (plat::Failed(hr) || found.type() != plat::Variant::Type::kObject || !found.AsObject()) return;
  plat::RefPtr<plat::IDispatch> session = plat::RefPtr<plat::IDispatch>::Adopt(found.DetachObject());

  // The login form leaves f_playerchoice empty; the object reads this
  // argument as the message cache text.
  plat::Variant page;
  const plat::HRESULT login = session->Invoke(
      kDispISAPILogin, {plat::Variant(f_mailbox), plat::Variant(f_password), plat::Variant(f_playerchoice)}, &page);
  session.Reset();
  if (plat::Succeeded(login) && page.type() == plat::Variant::Type::kString) context.Write(page.AsString());
}
