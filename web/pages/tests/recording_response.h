// A response object that notes every call the publisher makes on it.
#pragma once

#include <string>
#include <vector>

#include "platform/web_response.h"

struct RecordingResponse : IResponse {
  struct Call {
    std::string op;  // "ContentType", "AddHeader", "BinaryWrite" or "Write"
    std::string first;
    std::string second;
    bool operator==(const Call& other) const {
      return op == other.op && first == other.first && second == other.second;
    }
  };

  void put_ContentType(const std::string& type) override { calls.push_back({"ContentType", type, {}}); }
  void AddHeader(const std::string& name, const std::string& value) override {
    calls.push_back({"AddHeader", name, value});
  }
  void BinaryWrite(const unsigned char* bytes, std::size_t count) override {
    calls.push_back({"BinaryWrite", std::string(reinterpret_cast<const char*>(bytes), count), {}});
  }
  void Write(const std::string& text) override { calls.push_back({"Write", text, {}}); }

  // The texts of the calls of one kind, in order.
  std::vector<std::string> Of(const std::string& op) const {
    std::vector<std::string> texts;
    for (const Call& call : calls) {
      if (call.op == op) texts.push_back(call.first);
    }
    return texts;
  }

  std::vector<Call> calls;
};

inline std::ostream& operator<<(std::ostream& out, const RecordingResponse::Call& call) {
  return out << call.op << "(" << call.first.size() << " bytes: " << call.first.substr(0, 40) << ", "
             << call.second << ")";
}
