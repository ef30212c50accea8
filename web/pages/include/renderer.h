#pragma once
// What the publisher asks of a renderer: frameset pages, the fixed redirect,
// history-back and redisplay pages, one render operation per frame and the
// frame names. Every operation returns a new 8-bit text.
#include <functional>
#include <string>

class CUIView;

class CRenderer {
 public:
  virtual ~CRenderer() = default;

  virtual std::string LoadFrames(const std::string& frameName, const std::string& title,
                                 const std::string& urlPrefix) = 0;
  virtual std::string RenderView(CUIView* view) = 0;
  virtual std::string RedirectPage(const std::string& url) = 0;
  virtual std::string BackPage() = 0;
  virtual std::string MainFrameset(const std::string& title) = 0;
  virtual std::string RenderContent(CUIView* view) = 0;
  virtual std::string RenderNavBar(CUIView* view) = 0;
  virtual std::string RenderDataArea(CUIView* view) = 0;
  virtual std::string RenderButtonBar(CUIView* view) = 0;
  virtual std::string RenderTopBar(CUIView* view) = 0;
  virtual std::string RenderNewMessageFrame(CUIView* view) = 0;
  virtual std::string RenderHeader(CUIView* view) = 0;
  virtual std::string GetNavBarFrameName() = 0;
  virtual std::string GetTopFrameName() = 0;
  virtual std::string GetContentFrameName() = 0;
  virtual std::string GetDataAreaFrameName() = 0;
  virtual std::string GetButtonBarFrameName() = 0;
  virtual std::string ReDisplayPage() = 0;
  virtual std::string GetTopBarFrameName() = 0;
  virtual std::string GetNewMessageFrameName() = 0;
  virtual std::string GetHeaderFrameName() = 0;
  virtual std::string GetBlankFrameName() = 0;
  // Where a long page's text goes while it is still being written: handed
  // the text so far, it takes what it will and leaves the rest to go on
  // in. The joined pieces and what the render returns are the page. None:
  // the render returns the whole page.
  virtual void SetPageSink(std::function<void(std::string&)> sink) { (void)sink; }
};
