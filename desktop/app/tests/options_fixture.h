// Tests of the option sheet: a machine of their own, the shipped English
// library, scripted message boxes, a fake mixer and a dialog driver whose
// steps act on the sheet (and on the dialogs it opens) as a user would.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/option_sheet.h"
#include "app/vonsal_app.h"
#include "core/settings.h"
#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "platform/dialog_driver.h"
#include "platform/ini.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/scripted_message_box.h"

namespace options_test {

constexpr char kMissing[] = "<missing>";

class OptionsTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    oldBoxes_ = plat::SetMessageBoxService(boxes_);
    plat::SetAudioBackend(audio_);
    audio_->SetMixerPresent(true);
    SetMixer(6, 3);
  }
  void TearDown() override {
    plat::SetAudioBackend(nullptr);
    plat::SetMessageBoxService(oldBoxes_);
    plat::SetProcessResources(plat::ResourceModule());
  }

  // The mixer's speaker and microphone levels.
  void SetMixer(int speaker, int microphone) {
    audio_->SetLine(plat::MixerComponent::kSpeakers, {uint32_t(speaker * 0x1111), uint32_t(speaker * 0x1111)});
    audio_->SetLine(plat::MixerComponent::kMicrophone, {uint32_t(microphone * 0x1111)});
  }

  using SheetStep = std::function<void(plat::PropertySheet&)>;
  // A step for the sheet.
  void OnSheet(SheetStep step) {
    driver_.Then([step](plat::Dialog& d) {
      auto* sheet = dynamic_cast<plat::PropertySheet*>(&d);
      ASSERT_TRUE(sheet) << "not the sheet: dialog " << d.layoutId();
      step(*sheet);
    });
  }
  // A step for whatever modal dialog waits next.
  void OnDialog(std::function<void(plat::Dialog&)> step) { driver_.Then(std::move(step)); }

  // Shows the option sheet with the steps given so far; answers its result.
  int RunSheet() {
    const int result = RunOptionSheet(plat::WindowHandle());
    EXPECT_TRUE(driver_.StepsDone());
    EXPECT_EQ(driver_.GaveUp(), 0);
    return result;
  }

  // Turns to page `index` as a tab click does; the page as its class.
  template <class P>
  static P& Page(plat::PropertySheet& sheet, int index) {
    EXPECT_TRUE(plat::DialogDriver::SwitchPage(sheet, index));
    P* page = dynamic_cast<P*>(sheet.GetPage(index));
    EXPECT_TRUE(page);
    return *page;
  }

  void WriteIni(const std::string& text) { std::ofstream(machine_.Ini()) << text; }
  std::string ReadIni() const {
    std::ifstream in(machine_.Ini());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string Value(const char* section, const char* key) {
    return plat::ProfileString(section, key, kMissing, kSettingsFile);
  }
  static std::vector<std::string> Lines(const char* section) {
    return plat::ProfileSectionLines(section, kSettingsFile);
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_->Boxes()) out.push_back(b.text);
    return out;
  }
  static std::string Text(unsigned id) { return plat::LoadText(id); }

  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
  std::shared_ptr<plat::FakeAudio> audio_ = std::make_shared<plat::FakeAudio>();
  plat::DialogDriver driver_;
};

}  // namespace options_test
