/*
 * Declares a publisher that holds one renderer, one response and a parked view for each of seven
 * frames. Views enter through SetFrameView and leave through the Publish calls, which pass their
 * slot and a CRenderer method to the private Publish. The two private enums tell it how to send
 * the text and what becomes of the view.
 */
#pragma once
// The publisher behind CPublisher.
#include <memory>
#include <string>

#include "publisher.h"
#include "renderer.h"

class CPublisherImpl final : public CPublisher {
 public:
  // With noRenderer 0 the publisher makes its HTML renderer. Without a
  // renderer no page is written; body parts still are.
  CPublisherImpl(IResponse* response, int noRenderer);
  // A publisher over the given renderer (null: none).
  CPublisherImpl(IResponse* response, std::unique_ptr<CRenderer> renderer);
  ~CPublisherImpl() override;
  // A copy would hold the same raw view pointers, and both destructors would delete them.
  CPublisherImpl(const CPublisherImpl&) = delete;
  CPublisherImpl& operator=(const CPublisherImpl&) = delete;

  void SetResponse(IResponse* response) override;
  std::string Ping() override;
  std::string LoadFrames(const std::string& frameName, const std::string& title,
                         const std::string& urlPrefix, int dontWrite) override;
  // Takes ownership of the view, whether or not anything is written.
  std::string WriteView(CUIView* view, int dontWrite) override;
  void PublishMainFrameset() override;
  std::string ShowMessage(const std::string& text, unsigned char flag, const std::string& url,
                          int dontWrite) override;
  std::string Redirect(const std::string& url, int dontWrite) override;
  void GoBack() override;
  void PublishNavBar() override;
  void PublishContent() override;
  void PublishDataArea() override;
  void PublishButtonBar() override;
  void Redisplay() override;
  void PublishTopBar() override;
  void PublishNewMessageFrame() override;
  void PublishHeader() override;
  std::string GetNavBarFrameName() override;
  std::string GetTopFrameName() override;
  std::string GetContentFrameName() override;
  std::string GetDataAreaFrameName() override;
  std::string GetButtonBarFrameName() override;
  std::string GetTopBarFrameName() override;
  std::string GetNewMessageFrameName() override;
  std::string GetHeaderFrameName() override;
  std::string GetBlankFrameName() override;
  void SetFrameView(const std::string& frameName, CUIView* view) override;

 private:
  // kWhole sends the page in one Write. kPieces sends it in chunks, starting while the renderer is
  // still at work.
  enum class Chunking { kWhole, kPieces };
  enum class AfterPublish { kDrop, kKeep };

  void Publish(CUIView*& slot, std::string (CRenderer::*render)(CUIView*), Chunking chunking,
               AfterPublish after);
  void WriteText(const std::string& text);
  void WriteRaw(CUIView* view);

  std::unique_ptr<CRenderer> renderer_;
  // Borrowed: it must outlive its use here or be replaced through SetResponse.
  IResponse* response_ = nullptr;
  // Owned through raw pointers; null means that nothing is parked for the frame.
  CUIView* contentView_ = nullptr;
  CUIView* navBarView_ = nullptr;
  CUIView* dataAreaView_ = nullptr;
  CUIView* buttonBarView_ = nullptr;
  CUIView* topBarView_ = nullptr;
  CUIView* newMessageView_ = nullptr;
  CUIView* headerView_ = nullptr;
};
