// The trace lines written while a capture lives, with the thread that
// wrote each one.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vqtrace.h"

namespace app_test {

struct TracedLine {
  std::string text;
  int colour;
  std::thread::id thread;
};

class TraceLines {
 public:
  TraceLines() {
    Clear();
    previous_ = SetTraceSinkForTesting(&Sink);
  }
  ~TraceLines() { SetTraceSinkForTesting(previous_); }
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;

  static std::vector<TracedLine> Lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }
  // The lines that contain `text`.
  static std::vector<TracedLine> With(const std::string& text) {
    std::vector<TracedLine> out;
    for (TracedLine& l : Lines())
      if (l.text.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // The texts of the lines that contain one of `texts`, in order.
  static std::vector<std::string> Matching(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const TracedLine& l : Lines())
      for (const std::string& t : texts)
        if (l.text.find(t) != std::string::npos) {
          out.push_back(t);
          break;
        }
    return out;
  }

 private:
  static void Sink(const char* text, int colour) {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().push_back({text ? text : "", colour, std::this_thread::get_id()});
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<TracedLine>& Store() {
    static std::vector<TracedLine> s;
    return s;
  }
  TraceSink previous_;
};

}  // namespace app_test
