// A web session object with a response of its own on a machine of its own,
// for the tests that drive the session directly.
#pragma once

#include <fstream>
#include <string>

#include "common/web_settings.h"
#include "fake_script_host.h"
#include "lvwmctrl/web_session.h"
#include "platform/registry.h"
#include "web_imap_fixture.h"

namespace lvwm_test {

// A session with a response of its own; Page() hands out what was written
// since the last call.
class SessionTest : public lvwm_test::WebImapTest {
 protected:
  SessionTest() : session_(PAGE_LIBRARY_DIR) { NewPage(); }
  ~SessionTest() override {
    session_.ReleaseResponse();
    response_->Release();
  }
  void NewPage() {
    if (response_) {
      session_.ReleaseResponse();
      response_->Release();
    }
    response_ = new FakeResponse;
    seen_ = 0;
    session_.SetResponse(response_);
  }
  std::string Page() {
    std::string all = response_->Written();
    std::string page = all.substr(seen_);
    seen_ = all.size();
    return page;
  }
  void Setting(const std::string& name, const std::string& value) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString(name, value));
  }
  void Table(const std::string& language, const std::string& content) {
    std::ofstream(machine_.TextTable("LVWMRSRC", language)) << content;
  }

  CWebSession session_;
  FakeResponse* response_ = nullptr;
  size_t seen_ = 0;
};

}  // namespace lvwm_test
