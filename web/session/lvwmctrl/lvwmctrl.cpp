/*
 * Receives the calls of script pages for one web session and keeps the map that finds an object by
 * its session ID. InvokeMethod settles two calls without the object's lock, then takes it,
 * converts the arguments and passes most of the work to the current state, together with the
 * context and the web session. That web session exists only after OnStartPage has succeeded once;
 * before that, most calls check their arguments, do nothing and report success. Init enters the
 * object in the map and its final release takes it out. The map has its own lock, so a lookup does
 * not wait for a running page.
 */
#include "lvwmctrl.h"

#include <map>
#include <new>

#include "web_session.h"
#include "platform/script_context.h"
#include "ui_view.h"

using plat::HRESULT;
using plat::Variant;

namespace lvwmctrl_sessions {
namespace {

struct SessionMap {
  std::mutex lock;
  std::map<std::string, CLVWMCtrl*> objects;
};

SessionMap& Map() {
  // The language runs this initialisation once, even when two threads arrive together. A plain
  // static object would be destroyed at exit, while a late release could still need its mutex.
  static SessionMap* map = new SessionMap;  // outlives every object
  return *map;
}

}  // namespace

void Register(const std::string& sessionId, CLVWMCtrl* object) {
  SessionMap& m = Map();
  std::lock_guard<std::mutex> guard(m.lock);
  // A second object under the same ID replaces the first, which lives on but can no longer be
  // found. One object may stand under several IDs.
  m.objects[sessionId] = object;
}

plat::IDispatch* Find(const std::string& sessionId) {
  SessionMap& m = Map();
  std::lock_guard<std::mutex> guard(m.lock);
  auto it = m.objects.find(sessionId);
  // An object whose last reference went is still in the map until its
  // destruction takes this lock: it must not be handed out again.
  if (it == m.objects.end() || !it->second->AddRefUnlessZero()) return nullptr;
  // The reference was taken while the lock was held, so Remove could not run between finding the
  // entry and counting it. It now belongs to the caller, who has to release it.
  return it->second;
}

void Remove(CLVWMCtrl* object) {
  SessionMap& m = Map();
  std::lock_guard<std::mutex> guard(m.lock);
  // The whole map is walked because one object can have several entries, one for each ID it was
  // registered with. Comparing the object, not the ID, spares an entry that a newer object has
  // taken over. Erasing returns the next position, so only the other branch steps forward.
  for (auto it = m.objects.begin(); it != m.objects.end();) {
    if (it->second == object) it = m.objects.erase(it);
    else ++it;
  }
}

}  // namespace lvwmctrl_sessions

namespace {

using Method = plat::DispatchTable::Method;
namespace id = lvwmctrl_id;

// Text arguments, in order; DISP_E_TYPEMISMATCH when one is not a text.
HRESULT Texts(const std::vector<Variant>& args, size_t count, std::string* out) {
  // The caller must supply at least count arguments and as many places in out. On a mismatch the
  // places before it are already filled.
  for (size_t i = 0; i < count; ++i) {
    if (plat::Failed(plat::ArgText(args[i], &out[i]))) return plat::DISP_E_TYPEMISMATCH;
  }
  return plat::S_OK;
}

}  // namespace

// The last number of an entry is its argument count. InvokeMethod indexes the arguments by these
// counts without looking at the size, so the two must be changed together.
const plat::DispatchTable& CLVWMCtrl::Methods() {
  static const plat::DispatchTable table({
      {id::kOnStartPage, "OnStartPage", 1},      {id::kOnEndPage, "OnEndPage", 0},
      {id::kTraceSession, "TraceSession", 0},    {id::kInitNavBar, "InitNavBar", 0},
      {id::kInitContent, "InitContent", 0},      {id::kInitDataArea, "InitDataArea", 0},
      {id::kInitButtonBar, "InitButtonBar", 0},  {id::kDelete, "Delete", 1},
      {id::kLogout, "Logout", 0},                {id::kRefresh, "Refresh", 0},
      {id::kGetAddressList, "GetAddressList", 2}, {id::kAbout, "About", 0},
      {id::kClientConfigError, "ClientConfigError", 2}, {id::kInitTopBar, "InitTopBar", 0},
      {id::kInitHeader, "InitHeader", 0},        {id::kInitNewMail, "InitNewMail", 0},
      {id::kCheckForNewMail, "CheckForNewMail", 1}, {id::kSetVoiceFormat, "SetVoiceFormat", 1},
      {id::kExecuteLoadCmd, "ExecuteLoadCmd", 1}, {id::kGetSessionID, "GetSessionID", 1},
      {id::kInit, "Init", 3},                    {id::kSetPreference, "SetPreference", 2},
      {id::kopen, "open", 5},                    {id::kFaxInfoDialog, "FaxInfoDialog", 1},
      {id::kISAPILogin, "ISAPILogin", 3},        {id::kLogin, "Login", 3},
      {id::kLoggedIn, "LoggedIn", 0},
  });
  return table;
}

// The comparison is exact and everything else gives 1: "VBK" is 0, but "vbk" and an empty text are
// 1.
int CLVWMCtrl::PlayTypeCode(const std::string& playType) {
  if (playType == "VBK") return 0;
  if (playType == "STREAMING") return 3;
  if (playType == "TEXT") return ui_format::kText;
  return 1;
}

CLVWMCtrl::CLVWMCtrl(std::string libraryFolder)
    : DispatchObject(Methods()), context_(std::make_unique<CSessionContext>()),
      libraryFolder_(std::move(libraryFolder)) {}

// Left alone, members go in reverse order of declaration, session_ before context_. The context
// was given a plain pointer to the session, so it has to go first.
CLVWMCtrl::~CLVWMCtrl() {
  // The session logs out and frees what it holds; the state goes with the context.
  context_.reset();
  session_.reset();
}

// Waits for a lookup that holds the map's lock; that lookup finds the count at zero and answers
// null.
void CLVWMCtrl::OnFinalRelease() { lvwmctrl_sessions::Remove(this); }

HRESULT CLVWMCtrl::OnStartPage(plat::IDispatch* isc) {
  if (!isc) return plat::E_POINTER;
  plat::RefPtr<IScriptingContext> context;
  HRESULT hr = isc->QueryInterface(kIID_IScriptingContext, context.OutVoid());
  if (plat::Failed(hr)) return hr;
  if (!context) return plat::E_NOINTERFACE;
  IResponseObject* raw = nullptr;
  hr = context->get_Response(&raw);
  // Adopted before hr is tested, so the reference is given back on either way out.
  plat::RefPtr<IResponseObject> response = plat::RefPtr<IResponseObject>::Adopt(raw);
  context.Reset();
  if (plat::Failed(hr)) return hr;
  // The first page makes the web session and later pages reuse it. If memory runs out, session_
  // stays empty and hr still reports success.
  if (!session_) session_.reset(new (std::nothrow) CWebSession(libraryFolder_));
  if (session_) {
    session_->SetResponse(response.get());
    context_->SetSession(session_.get());
  }
  return hr;
}

HRESULT CLVWMCtrl::InvokeMethod(plat::DispId method, const std::vector<Variant>& args, Variant* result) {
  // Neither touches this object's session.
  if (method == id::kTraceSession) return plat::S_OK;
  if (method == id::kGetSessionID) {
    std::string key;
    if (plat::Failed(plat::ArgText(args[0], &key))) return plat::DISP_E_TYPEMISMATCH;
    plat::IDispatch* found = lvwmctrl_sessions::Find(key);
    *result = Variant(found);  // the variant's own reference
    // Gives back the reference that Find took; without this the object's count would never reach
    // zero. An unknown ID is no error: the result holds a null object.
    if (found) found->Release();
    return plat::S_OK;
  }

  std::lock_guard<std::mutex> serial(calls_);
  if (method == id::kOnStartPage) {
    // An empty argument leaves this null, which OnStartPage answers with E_POINTER; a value of
    // another type is a mismatch.
    plat::IDispatch* isc = nullptr;
    if (args[0].type() == Variant::Type::kObject) isc = args[0].AsObject();
    else if (!args[0].IsEmpty()) return plat::DISP_E_TYPEMISMATCH;
    const HRESULT hr = OnStartPage(isc);
    *result = Variant(static_cast<long>(hr));
    return hr;
  }
  if (method == id::kOnEndPage) {
    if (session_) session_->ReleaseResponse();
    *result = Variant(0L);
    return plat::S_OK;
  }

  std::string t[3];
  CWebSession* s = session_.get();
  CSessionContext* c = context_.get();
  // The call made through this pointer may replace the state, so the pointer is used once and not
  // touched afterwards.
  CSessionState* state = c->State();
  switch (method) {
    case id::kLoggedIn:
      *result = Variant(s != nullptr && s->IsLoggedIn());
      return plat::S_OK;
    case id::kAbout:
      *result = Variant(s ? s->About() : std::string());
      return plat::S_OK;
    case id::kClientConfigError: {
      short errType = 0;
      if (plat::Failed(plat::ArgShort(args[0], &errType)) || plat::Failed(plat::ArgText(args[1], &t[0])))
        return plat::DISP_E_TYPEMISMATCH;
      if (s) s->ClientConfigError(errType, t[0]);
      return plat::S_OK;
    }
    case id::kInit:
      if (plat::Failed(Texts(args, 3, t))) return plat::DISP_E_TYPEMISMATCH;
      // Registered even when no page has started, so the ID leads here although there is no web
      // session to initialise yet.
      lvwmctrl_sessions::Register(t[1], this);
      if (s) state->Init(c, s, t[0], t[1], t[2]);
      return plat::S_OK;
    case id::kLogin:
    case id::kISAPILogin: {
      if (plat::Failed(Texts(args, 3, t))) return plat::DISP_E_TYPEMISMATCH;
      std::string page = s ? state->Login(c, s, t[0], t[1], t[2]) : std::string();
      // Both names run the same login, but only ISAPILogin hands the page text back. Without a web
      // session that text is empty.
      if (method == id::kISAPILogin) *result = Variant(std::move(page));
      return plat::S_OK;
    }
    case id::kopen: {
      std::string playType;
      bool embedded = false;
      if (plat::Failed(Texts(args, 3, t)) || plat::Failed(plat::ArgBool(args[3], &embedded)) ||
          plat::Failed(plat::ArgText(args[4], &playType)))
        return plat::DISP_E_TYPEMISMATCH;
      if (s) state->open(c, s, t[0], t[1], t[2], embedded, PlayTypeCode(playType));
      return plat::S_OK;
    }
    default: break;
  }

  // The methods that get this far take two texts at most by the table, which fits the three places
  // of t.
  const size_t count = args.size();
  if (plat::Failed(Texts(args, count, t))) return plat::DISP_E_TYPEMISMATCH;
  // Tested after the conversion, so a wrong argument is reported even before the first page.
  if (!s) return plat::S_OK;
  switch (method) {
    case id::kInitNavBar: state->InitNavBar(c, s); break;
    case id::kInitContent: state->InitContent(c, s); break;
    case id::kInitDataArea: state->InitDataArea(c, s); break;
    case id::kInitButtonBar: state->InitButtonBar(c, s); break;
    case id::kDelete: state->Delete(c, s, t[0]); break;
    case id::kLogout: state->Logout(c, s); break;
    case id::kRefresh: state->Refresh(c, s); break;
    case id::kGetAddressList: state->GetAddressList(c, s, t[0], t[1]); break;
    case id::kInitTopBar: state->InitTopBar(c, s); break;
    case id::kInitHeader: state->InitHeader(c, s); break;
    case id::kInitNewMail: state->InitNewMail(c, s); break;
    case id::kCheckForNewMail: state->CheckForNewMail(c, s, t[0]); break;
    case id::kSetVoiceFormat: state->SetVoiceFormat(c, s, t[0]); break;
    case id::kExecuteLoadCmd: state->ExecuteLoadCmd(c, s, t[0]); break;
    case id::kSetPreference: state->SetPreference(c, s, t[0], t[1]); break;
    case id::kFaxInfoDialog: state->FaxInfoDialog(c, s, t[0]); break;
    default: return plat::DISP_E_MEMBERNOTFOUND;
  }
  return plat::S_OK;
}
