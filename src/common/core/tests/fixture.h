// A machine of the test's own (every machine-wide folder in a temporary one)
// with a language table to change (the shipped English one unless changed).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/scripted_message_box.h"
#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

class CoreTest : public plat_test::IsolatedMachineTest {
 protected:
  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_ = plat::SetMessageBoxService(boxes_);
  plat::ResourceModule oldResources_ = plat::ProcessResources();

  CoreTest() : IsolatedMachineTest(plat_test::IsolatedMachine::Resources::kPrivateCopy) { LoadTexts(); }
  ~CoreTest() override {
    plat::SetProcessResources(oldResources_);
    plat::SetMessageBoxService(oldBoxes_);
  }

  // Adds lines to the test's language table and loads it again; a line of
  // `extra` takes the place of the shipped text of the same number.
  void LoadTexts(const std::string& extra = std::string()) {
    if (!extra.empty()) {
      std::string table = plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt");
      plat_test::WriteFile(machine_.TextTable(), WithoutNumbersOf(table, extra) + extra);
    }
    std::string error;
    plat::ResourceModule m = plat::ResourceModule::Load("vqlang", "en", &error);
    ASSERT_TRUE(m) << error;
    plat::SetProcessResources(m);
  }
  // The table with one text replaced (or removed when `text` is empty).
  void ReplaceText(unsigned id, const std::string& text) {
    std::string table = plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt");
    std::string out, line;
    std::string prefix = std::to_string(id) + " ";
    size_t at = 0;
    while (at < table.size()) {
      size_t end = table.find('\n', at);
      if (end == std::string::npos) end = table.size();
      line = table.substr(at, end - at);
      if (line.compare(0, prefix.size(), prefix) != 0) out += line + "\n";
      at = end + 1;
    }
    if (!text.empty()) out += prefix + text + "\n";
    plat_test::WriteFile(machine_.TextTable(), out);
    LoadTexts();
  }
  std::string Ini() { return machine_.Ini(); }

 private:
  // The number a text line starts with, or empty for comments and blanks.
  static std::string NumberOf(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] < '0' || line[i] > '9') return std::string();
    const size_t end = line.find_first_not_of("0123456789", i);
    return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  static std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // `table` less the lines whose numbers `extra` gives.
  static std::string WithoutNumbersOf(const std::string& table, const std::string& extra) {
    std::set<std::string> numbers;
    for (const std::string& l : TextLines(extra))
      if (!NumberOf(l).empty()) numbers.insert(NumberOf(l));
    std::string out;
    for (const std::string& l : TextLines(table))
      if (!numbers.count(NumberOf(l))) out += l + "\n";
    return out;
  }
};
