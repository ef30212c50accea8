/*
 * Turns views into pages on the current response and frees them along the way. SetFrameView parks
 * a view in a frame's slot, and the matching Publish call later renders it through the shared
 * Publish, which then drops or keeps it. WriteView is the direct path: it renders a view at once
 * and deletes it, or sends a raw body part without using the renderer. Both paths share the
 * renderer and the response, and either of these may be null. A response has to be set before a
 * call that is meant to produce output.
 */
#include "publisher_impl.h"

#include <strings.h>

#include <algorithm>

#include "html_renderer.h"
#include "ui_view.h"
#include "platform/web_response.h"

namespace {
// Both sides are compared as C strings, so anything after a NUL byte in the first is ignored.
bool SameIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// The download name the browser offers for a body part, or none.
const char* ContentDisposition(const std::string& contentType) {
  // Matched with its case, unlike the types below: "audio/X-WAV" gets no name.
  if (contentType == "audio/x-wav") return "attachment; filename=temp.wav";
  if (SameIgnoringCase(contentType, "audio/X-BRISKO-VBK")) return "inline; filename=temp.vbk";
  // A text part names its character set after the type.
  if (SameIgnoringCase(contentType.substr(0, contentType.find(';')), "text/plain")) return "inline; filename=temp.txt";
  if (SameIgnoringCase(contentType, "image/tiff")) return "attachment; filename=temp.tif";
  return nullptr;
}

// Takes the slot by reference so that it ends up null; a later Drop or SetFrameView then has
// nothing left to delete twice.
void Drop(CUIView*& slot) {
  delete slot;
  slot = nullptr;
}
}  // namespace

CPublisherImpl::CPublisherImpl(IResponse* response, int noRenderer)
    : CPublisherImpl(response, noRenderer == 0 ? std::make_unique<CHTMLRenderer>() : nullptr) {}

CPublisherImpl::CPublisherImpl(IResponse* response, std::unique_ptr<CRenderer> renderer)
    : renderer_(std::move(renderer)), response_(response) {}

// The parked views and the renderer are owned here. The response is not, so it is left alone.
CPublisherImpl::~CPublisherImpl() {
  renderer_.reset();
  Drop(contentView_);
  Drop(navBarView_);
  Drop(dataAreaView_);
  Drop(buttonBarView_);
  Drop(topBarView_);
  Drop(newMessageView_);
  Drop(headerView_);
}

void CPublisherImpl::SetResponse(IResponse* response) { response_ = response; }

std::string CPublisherImpl::Ping() { return "pong from CPublisher"; }

// Without a renderer there are no pages: nothing is written at all.
void CPublisherImpl::WriteText(const std::string& text) {
  if (response_ != nullptr && renderer_ != nullptr) response_->Write(text);
}

// Names other than these three do not reach the renderer. They give an empty text, which is still
// passed to Write when dontWrite is 0 and a renderer exists.
std::string CPublisherImpl::LoadFrames(const std::string& frameName, const std::string& title,
                                   const std::string& urlPrefix, int dontWrite) {
  std::string text;
  if (renderer_ && (frameName == "_top" || frameName == "content" || frameName == "header")) {
    text = renderer_->LoadFrames(frameName, title, urlPrefix);
  }
  if (dontWrite == 0) WriteText(text);
  return text;
}

// Deletes the view even when there is no response to write to. The cast relies on WriteView having
// checked the kind first.
void CPublisherImpl::WriteRaw(CUIView* view) {
  auto* raw = static_cast<CRawDataView*>(view);
  if (response_ != nullptr) {
    response_->put_ContentType(raw->contentType);
    if (const char* disposition = ContentDisposition(raw->contentType)) {
      response_->AddHeader("Content-Disposition", disposition);
    }
    // An open descriptor wins over a buffer. Setting the field to -1 after SendFile means the view
    // no longer names the descriptor when it is deleted below.
    if (raw->file >= 0) {
      response_->SendFile(raw->file, raw->size);
      raw->file = -1;
    } else if (raw->data != nullptr) {
      // Full chunks first, then the remainder: a size of two and a half chunks makes three writes,
      // a size of 0 makes none.
      for (unsigned offset = 0; offset < raw->size; offset += kWriteChunkSize) {
        response_->BinaryWrite(raw->data + offset, std::min(kWriteChunkSize, raw->size - offset));
      }
    }
  }
  delete view;
}

// Owns the view from here on, so callers must not use it afterwards. dontWrite holds back pages
// only; a raw part is sent regardless and returns an empty text.
std::string CPublisherImpl::WriteView(CUIView* view, int dontWrite) {
  if (view == nullptr) return {};
  if (view->GetKind() == ui_kind::kRawDataView) {
    WriteRaw(view);
    return {};
  }
  std::string text;
  if (renderer_) text = renderer_->RenderView(view);
  if (dontWrite == 0) WriteText(text);
  delete view;
  return text;
}

void CPublisherImpl::PublishMainFrameset() {
  if (renderer_) WriteText(renderer_->MainFrameset(""));
}

std::string CPublisherImpl::ShowMessage(const std::string& text, unsigned char flag,
                                    const std::string& url, int dontWrite) {
  CMessageView* view;
  // Guards the creation of the view alone: if that fails, the caller gets an empty text and
  // nothing is written.
  try {
    view = new CMessageView();
  } catch (...) {
    return {};
  }
  view->text = text;
  view->flag = flag;
  view->url = url;
  return WriteView(view, dontWrite);
}

std::string CPublisherImpl::Redirect(const std::string& url, int dontWrite) {
  std::string text;
  if (renderer_) text = renderer_->RedirectPage(url);
  if (dontWrite == 0) WriteText(text);
  return text;
}

void CPublisherImpl::GoBack() {
  if (renderer_) WriteText(renderer_->BackPage());
}

void CPublisherImpl::Redisplay() {
  if (renderer_) WriteText(renderer_->ReDisplayPage());
}

// An empty slot answers with the page that goes back in the browser's history. Without a renderer
// nothing is written, but a kDrop slot is still emptied.
void CPublisherImpl::Publish(CUIView*& slot, std::string (CRenderer::*render)(CUIView*),
                         Chunking chunking, AfterPublish after) {
  if (slot == nullptr) {
    GoBack();
    return;
  }
  if (renderer_) {
    // A long page goes out as it is written.
    if (chunking == Chunking::kPieces && response_ != nullptr) {
      renderer_->SetPageSink([this](std::string& text) {
        // Whole pieces only: a response that takes Writes gets full ones.
        const std::size_t whole = text.size() - text.size() % kWriteChunkSize;
        // The tail is copied before resize cuts it off, then handed back so the renderer goes on
        // appending to it. With two and a half chunks, two go out and half a chunk stays.
        std::string rest(text, whole);
        text.resize(whole);
        response_->WritePieces(std::move(text), kWriteChunkSize);
        response_->Flush();
        text = std::move(rest);
      });
    }
    std::string text;
    try {
      // Holds just what the sink has not sent yet; for a page without a sink that is the whole
      // page.
      text = (renderer_.get()->*render)(slot);
    } catch (...) {
      // The sink captures this publisher, so it must not stay in the renderer after an exception.
      // The slot keeps its view in that case.
      renderer_->SetPageSink(nullptr);
      throw;
    }
    renderer_->SetPageSink(nullptr);
    if (chunking == Chunking::kPieces) {
      if (response_ != nullptr) response_->WritePieces(std::move(text), kWriteChunkSize);
    } else {
      WriteText(text);
    }
  }
  if (after == AfterPublish::kDrop) Drop(slot);
}

void CPublisherImpl::PublishNavBar() {
  Publish(navBarView_, &CRenderer::RenderNavBar, Chunking::kWhole, AfterPublish::kDrop);
}
void CPublisherImpl::PublishContent() {
  Publish(contentView_, &CRenderer::RenderContent, Chunking::kPieces, AfterPublish::kDrop);
}
// The data area and the new-mail frame are asked for again without a new view.
void CPublisherImpl::PublishDataArea() {
  Publish(dataAreaView_, &CRenderer::RenderDataArea, Chunking::kPieces, AfterPublish::kKeep);
}
void CPublisherImpl::PublishButtonBar() {
  Publish(buttonBarView_, &CRenderer::RenderButtonBar, Chunking::kWhole, AfterPublish::kDrop);
}
void CPublisherImpl::PublishTopBar() {
  Publish(topBarView_, &CRenderer::RenderTopBar, Chunking::kWhole, AfterPublish::kDrop);
}
void CPublisherImpl::PublishNewMessageFrame() {
  Publish(newMessageView_, &CRenderer::RenderNewMessageFrame, Chunking::kWhole,
          AfterPublish::kKeep);
}
void CPublisherImpl::PublishHeader() {
  Publish(headerView_, &CRenderer::RenderHeader, Chunking::kPieces, AfterPublish::kDrop);
}

// The names stay the same without a renderer: the mailbox library aims its
// links with them whatever the output kind.
std::string CPublisherImpl::GetNavBarFrameName() {
  // SetFrameView compares with these same literals and does not ask the renderer, so a renamed
  // frame has to change in both places.
  return renderer_ ? renderer_->GetNavBarFrameName() : "navbar";
}
std::string CPublisherImpl::GetTopFrameName() {
  return renderer_ ? renderer_->GetTopFrameName() : "_top";
}
std::string CPublisherImpl::GetContentFrameName() {
  return renderer_ ? renderer_->GetContentFrameName() : "content";
}
std::string CPublisherImpl::GetDataAreaFrameName() {
  return renderer_ ? renderer_->GetDataAreaFrameName() : "dataarea";
}
std::string CPublisherImpl::GetButtonBarFrameName() {
  return renderer_ ? renderer_->GetButtonBarFrameName() : "buttonbar";
}
std::string CPublisherImpl::GetTopBarFrameName() {
  return renderer_ ? renderer_->GetTopBarFrameName() : "topbar";
}
std::string CPublisherImpl::GetNewMessageFrameName() {
  return renderer_ ? renderer_->GetNewMessageFrameName() : "newmessageframe";
}
std::string CPublisherImpl::GetHeaderFrameName() {
  return renderer_ ? renderer_->GetHeaderFrameName() : "header";
}
std::string CPublisherImpl::GetBlankFrameName() {
  return renderer_ ? renderer_->GetBlankFrameName() : "_blank";
}

// Takes ownership of the view when the name matches, and frees the one parked before. A null view
// simply empties the slot. One view must not sit in two slots, as each slot deletes its own.
void CPublisherImpl::SetFrameView(const std::string& frameName, CUIView* view) {
  CUIView** slot = nullptr;
  if (frameName == "navbar") slot = &navBarView_;
  else if (frameName == "dataarea") slot = &dataAreaView_;
  else if (frameName == "buttonbar") slot = &buttonBarView_;
  else if (frameName == "content") slot = &contentView_;
  else if (frameName == "topbar") slot = &topBarView_;
  else if (frameName == "newmessageframe") slot = &newMessageView_;
  else if (frameName == "header") slot = &headerView_;
  // An unknown name leaves the view with the caller.
  if (slot == nullptr) return;
  // Parking the view a slot already holds keeps it.
  if (*slot != view) delete *slot;
  *slot = view;
}
