// What the receiver's tests put in place of the message fetch reader.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class Telset;

namespace receiver_fake {

// One hand-off to the fetch reader.
struct FetchCall {
  std::string id;
  int code = 0;
  int literalSize = 0;  // GetTelsetLiteralSize(id) at the call
  std::string data;     // the bytes at *next (at most 64)
  int length = 0;       // *length
  bool pAtNext = false;  // *p pointed at *next
  bool goesOn = false;   // the literal went on from an earlier receive
};

// The stand-in reader dispatches the fetch start as the real one does,
// takes the literal (across receives: continuation 1 until it is whole)
// and the line that closes the fetch reply, and hands the rest back to the
// receiver from a block buffer of its own.
struct Fetch {
  std::vector<FetchCall> Calls();
  void Record(const FetchCall& c);
  void Clear();
  std::atomic<int> answer{1};  // what a call answers
  int remaining = 0;           // literal bytes still to come (receiver thread)

 private:
  std::mutex mu_;
  std::vector<FetchCall> calls_;
};
Fetch& fetch();

}  // namespace receiver_fake
