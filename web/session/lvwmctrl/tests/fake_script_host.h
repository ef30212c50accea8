// A stand-in for the script host: a scripting context that hands out one
// page's response object, which keeps what was written to it. Both count
// their references, so tests see who holds them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/script_context.h"

namespace lvwm_test {

template <class Base>
class Counted : public Base {
 public:
  unsigned long AddRef() override { return ++refs_; }
  unsigned long Release() override {
    const unsigned long left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  unsigned long Refs() const { return refs_; }

 private:
  std::atomic<unsigned long> refs_{1};
};

class FakeResponse final : public Counted<IResponseObject> {
 public:
  plat::HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == plat::kIID_IUnknown || iid == kIID_IResponseObject) {
      *out = static_cast<IResponseObject*>(this);
      AddRef();
      return plat::S_OK;
    }
    *out = nullptr;
    return plat::E_NOINTERFACE;
  }
  void put_ContentType(const std::string& type) override { Note("ContentType:" + type); }
  void AddHeader(const std::string& name, const std::string& value) override {
    Note("Header:" + name + ": " + value);
  }
  void BinaryWrite(const unsigned char* bytes, std::size_t count) override {
    std::lock_guard<std::mutex> g(m_);
    written_.append(reinterpret_cast<const char*>(bytes), count);
  }
  void Write(const std::string& text) override {
    std::lock_guard<std::mutex> g(m_);
    written_ += text;
  }
  std::string Written() const {
    std::lock_guard<std::mutex> g(m_);
    return written_;
  }
  // "ContentType:<type>" and "Header:<name>: <value>", in the order set.
  std::vector<std::string> Headers() const {
    std::lock_guard<std::mutex> g(m_);
    return headers_;
  }

 private:
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    headers_.push_back(line);
  }
  mutable std::mutex m_;
  std::string written_;
  std::vector<std::string> headers_;
};

// Answers IDispatch too, as the script host's object does.
class FakeScriptingContext final : public Counted<IScriptingContext> {
 public:
  explicit FakeScriptingContext(FakeResponse* response, plat::HRESULT responseResult = plat::S_OK)
      : response_(response), result_(responseResult) {
    response_->AddRef();
  }
  plat::HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == plat::kIID_IUnknown || iid == kIID_IScriptingContext) {
      *out = static_cast<IScriptingContext*>(this);
      AddRef();
      return plat::S_OK;
    }
    *out = nullptr;
    return plat::E_NOINTERFACE;
  }
  plat::HRESULT get_Response(IResponseObject** out) override {
    *out = nullptr;
    if (plat::Failed(result_)) return result_;
    response_->AddRef();
    *out = response_;
    return plat::S_OK;
  }

 private:
  ~FakeScriptingContext() { response_->Release(); }
  friend class Counted<IScriptingContext>;
  FakeResponse* response_;
  plat::HRESULT result_;
};

// What OnStartPage is given: an IDispatch whose QueryInterface finds the
// scripting context.
class FakeHostObject final : public Counted<plat::IDispatch> {
 public:
  explicit FakeHostObject(FakeScriptingContext* context) : context_(context) { context_->AddRef(); }
  plat::HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == kIID_IScriptingContext) return context_->QueryInterface(iid, out);
    if (iid == plat::kIID_IUnknown || iid == plat::kIID_IDispatch) {
      *out = static_cast<plat::IDispatch*>(this);
      AddRef();
      return plat::S_OK;
    }
    *out = nullptr;
    return plat::E_NOINTERFACE;
  }
  plat::HRESULT GetIDsOfNames(const std::string&, plat::DispId*) override { return plat::DISP_E_UNKNOWNNAME; }
  plat::HRESULT Invoke(plat::DispId, const std::vector<plat::Variant>&, plat::Variant*) override {
    return plat::DISP_E_MEMBERNOTFOUND;
  }

 private:
  ~FakeHostObject() { context_->Release(); }
  friend class Counted<plat::IDispatch>;
  FakeScriptingContext* context_;
};

// One page of the script host: a response and the object OnStartPage takes.
struct FakePage {
  FakePage() : response(new FakeResponse) {
    auto* context = new FakeScriptingContext(response);
    host = new FakeHostObject(context);
    context->Release();
  }
  ~FakePage() {
    host->Release();
    response->Release();
  }
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  FakeResponse* response;
  FakeHostObject* host;
};

// Calls a method by name, as a script page does; the result in *out.
inline plat::HRESULT Call(plat::IDispatch* object, const std::string& name,
                          const std::vector<plat::Variant>& args = {}, plat::Variant* out = nullptr) {
  plat::DispId id = 0;
  const plat::HRESULT hr = object->GetIDsOfNames(name, &id);
  if (plat::Failed(hr)) return hr;
  return object->Invoke(id, args, out);
}

}  // namespace lvwm_test
