/*
 * Stands in for the fetch of message data: TelsetFetchMsg records each call, then consumes the
 * literal over as many receives as it takes. The count in remaining carries over from call to
 * call, so two literals must not interleave. A mutex guards the call list, and Calls() hands out a
 * copy.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "receiver_fakes.h"
#include "telset/telset.h"
#include "telset/telset_fetch_api.h"
#include "telset/telset_receiver.h"
#include "telset/telset_wire.h"

namespace receiver_fake {

Fetch& fetch() {
  static Fetch* f = new Fetch;
  return *f;
}

std::vector<FetchCall> Fetch::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void Fetch::Record(const FetchCall& c) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(c);
}

void Fetch::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  remaining = 0;
  answer = 1;
}

}  // namespace receiver_fake

int TelsetFetchMsg(const char* id, char** p, char** next, int* length, int* code, int* continuation,
                   char** buffer, int* more) {
  receiver_fake::Fetch& f = receiver_fake::fetch();
  const int n = std::max(0, *length);
  receiver_fake::FetchCall call;
  call.id = id ? id : "(null)";
  call.code = *code;
  call.literalSize = GetTelsetLiteralSize(id);
  call.length = *length;
  call.pAtNext = *p == *next;
  call.goesOn = f.remaining > 0;
  if (*next) call.data.assign(*next, size_t(std::min(n, 64)));
  f.Record(call);
  // A failing answer leaves the caller's pointers, length and buffer untouched.
  if (f.answer.load() == 0) return 0;

  // Zero means that no literal is under way, so this call starts one.
  if (f.remaining == 0) {
    VQcl_TelsetInfo2(FindTelsetObj(id), *code, *p, 0);
    f.remaining = GetTelsetLiteralSize(id);
  }
  // The rest of the receive, in a block buffer that the receiver frees.
  char* block = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
  if (n > 0 && *next) std::memcpy(block, *next, size_t(n));
  *buffer = block;
  *next = nullptr;
  // With 100 bytes due and 60 received, 40 remain; a next receive of 50 takes those 40 and leaves
  // 10 for the end of the reply.
  const int taken = std::min(f.remaining, n);
  f.remaining -= taken;
  if (f.remaining > 0) {
    *continuation = 1;
    *more = 1;  // the next receive cuts no tag off literal data
    *p = nullptr;
    *length = 0;
    return 1;
  }
  *continuation = 0;
  unsigned left = unsigned(n - taken);
  // The ")" that closes the fetch reply, then the next line's tag.
  const char* rest = next_IMAP_line(block + taken, &left);
  char tag[16] = {};
  rest = split_IMAP_tag(rest, &left, tag);
  *p = const_cast<char*>(rest);
  *length = rest ? int(left) : 0;
  return 1;
}
