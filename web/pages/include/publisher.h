#pragma once
// The one object that puts the web side's output on the wire: it keeps the
// views parked for the frames the browser loads next, renders them and writes
// the pages, or a body part's raw bytes, to the response object. Made by
// CUIFactory::CreatePublisher.
//
// A view handed to SetFrameView or WriteView belongs to the publisher from
// then on. The response object is only borrowed.
#include <string>

class CUIView;
class IResponse;

class CPublisher {
 public:
  // Body parts go out in pieces of at most this many bytes, the content,
  // dataarea and header pages in pieces of at most this many characters.
  static constexpr unsigned kWriteChunkSize = 1000;

  virtual ~CPublisher() = default;

  virtual void SetResponse(IResponse* response) = 0;
  virtual std::string Ping() = 0;  // "pong from CPublisher"
  // Frameset of "_top", "content" or "header"; any other name gives the empty
  // text. Written unless dontWrite, returned either way.
  virtual std::string LoadFrames(const std::string& frameName, const std::string& title,
                                 const std::string& urlPrefix, int dontWrite) = 0;
  // Writes one view (a body part as bytes, whatever dontWrite) and deletes it.
  virtual std::string WriteView(CUIView* view, int dontWrite) = 0;
  virtual void PublishMainFrameset() = 0;
  // The message page (a CMessageView) for text, flag and url.
  virtual std::string ShowMessage(const std::string& text, unsigned char flag,
                                  const std::string& url, int dontWrite) = 0;
  virtual std::string Redirect(const std::string& url, int dontWrite) = 0;
  virtual void GoBack() = 0;
  // Each frame without a parked view is answered with GoBack. The dataarea
  // and newmessageframe views stay for the next request, the others go.
  virtual void PublishNavBar() = 0;
  virtual void PublishContent() = 0;
  virtual void PublishDataArea() = 0;
  virtual void PublishButtonBar() = 0;
  virtual void Redisplay() = 0;
  virtual void PublishTopBar() = 0;
  virtual void PublishNewMessageFrame() = 0;
  virtual void PublishHeader() = 0;
  virtual std::string GetNavBarFrameName() = 0;
  virtual std::string GetTopFrameName() = 0;
  virtual std::string GetContentFrameName() = 0;
  virtual std::string GetDataAreaFrameName() = 0;
  virtual std::string GetButtonBarFrameName() = 0;
  virtual std::string GetTopBarFrameName() = 0;
  virtual std::string GetNewMessageFrameName() = 0;
  virtual std::string GetHeaderFrameName() = 0;
  virtual std::string GetBlankFrameName() = 0;
  // Parks the view for the named frame (exact names), deleting the one held
  // so far; an unknown name leaves the view with the caller.
  virtual void SetFrameView(const std::string& frameName, CUIView* view) = 0;
};
