// The publisher: what goes to the response object, in which pieces, and which
// views it keeps or frees.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counted.h"
#include "html_renderer.h"
#include "publisher_impl.h"
#include "recording_response.h"
#include "renderer.h"
#include "ui_factory_impl.h"

namespace {

// Renders a view as its title and notes which operations were asked.
struct FakeRenderer : CRenderer {
  // The log is borrowed: the renderer writes through this pointer for as long as a publisher holds
  // it, so the vector must outlive that publisher.
  explicit FakeRenderer(std::vector<std::string>* log) : log_(log) {}

  // Returning the title lets a test fix the exact page text through SetTitle, while the logged
  // name tells which operation the publisher chose.
  std::string Note(const std::string& op, CUIView* view) {
    log_->push_back(op);
    return view->GetTitle();
  }
  std::string LoadFrames(const std::string& frameName, const std::string& title,
                         const std::string& urlPrefix) override {
    log_->push_back("LoadFrames");
    return "frames " + frameName + "|" + title + "|" + urlPrefix;
  }
  // The kind is checked before the static_cast because only a message view has text, flag and url.
  // ShowMessage("Gone", 1, "", 0) thus comes out as "message Gone|1|", which shows each argument
  // in its place.
  std::string RenderView(CUIView* view) override {
    log_->push_back("RenderView");
    if (view->GetKind() == ui_kind::kMessageView) {
      auto* message = static_cast<CMessageView*>(view);
      return "message " + message->text + "|" + std::to_string(message->flag) + "|" + message->url;
    }
    return view->GetTitle();
  }
  // The fixed pages and the frame names below leave no log entry, so an empty log means that no
  // view was rendered, even when a "back" page was written.
  std::string RedirectPage(const std::string& url) override { return "redirect " + url; }
  std::string BackPage() override { return "back"; }
  std::string MainFrameset(const std::string& title) override { return "main[" + title + "]"; }
  std::string RenderContent(CUIView* view) override { return Note("RenderContent", view); }
  std::string RenderNavBar(CUIView* view) override { return Note("RenderNavBar", view); }
  std::string RenderDataArea(CUIView* view) override { return Note("RenderDataArea", view); }
  std::string RenderButtonBar(CUIView* view) override { return Note("RenderButtonBar", view); }
  std::string RenderTopBar(CUIView* view) override { return Note("RenderTopBar", view); }
  std::string RenderNewMessageFrame(CUIView* view) override {
    return Note("RenderNewMessageFrame", view);
  }
  std::string RenderHeader(CUIView* view) override { return Note("RenderHeader", view); }
  // The "fake" prefix sets these names apart from the HTML renderer's, so a test can tell that a
  // name was fetched from the renderer. SetFrameView still takes plain "navbar" or "content" with
  // this renderer in place, so its matching does not depend on these strings.
  std::string GetNavBarFrameName() override { return "fake navbar"; }
  std::string GetTopFrameName() override { return "fake top"; }
  std::string GetContentFrameName() override { return "fake content"; }
  std::string GetDataAreaFrameName() override { return "fake dataarea"; }
  std::string GetButtonBarFrameName() override { return "fake buttonbar"; }
  std::string ReDisplayPage() override { return "redisplay"; }
  std::string GetTopBarFrameName() override { return "fake topbar"; }
  std::string GetNewMessageFrameName() override { return "fake newmessageframe"; }
  std::string GetHeaderFrameName() override { return "fake header"; }
  std::string GetBlankFrameName() override { return "fake blank"; }

  std::vector<std::string>* log_;
};

// Shared setup: a publisher that writes to a recording response and renders through FakeRenderer,
// with views that are counted while they live. The view helpers return owning raw pointers;
// passing one to WriteView, or to SetFrameView under a known frame name, hands it over, and
// AliveCount then shows whether it was kept or freed.
class PublisherTest : public ::testing::Test {
 protected:
  // The count is shared by all tests in the process, so a view left over from one test would
  // otherwise upset the next.
  void SetUp() override { AliveCount() = 0; }

  CUIView* Page(const std::string& text, int kind = ui_kind::kTextView) {
    auto* view = new Counted<CUIView>(kind, "#FFFFFF", "##");
    view->SetTitle(text);
    return view;
  }

  // Builds a body part with a known byte pattern. The period 251 does not divide 1000, so pieces
  // of a long body differ: the second starts with 1000 % 251 = 247, the third with 243. A repeated
  // or swapped piece therefore shows up when the pieces are joined.
  CRawDataView* Raw(const std::string& type, unsigned size) {
    auto* view = new Counted<CRawDataView>(0);
    view->contentType = type;
    view->size = size;
    if (size > 0) {
      // Memory from malloc must be released with free, not delete[]. With size 0 no buffer is made
      // and data stays as the constructor left it.
      view->data = static_cast<unsigned char*>(std::malloc(size));
      for (unsigned i = 0; i < size; ++i) view->data[i] = static_cast<unsigned char>(i % 251);
    }
    return view;
  }

  // Declaration order matters: members are destroyed in reverse, so publisher_ goes first, while
  // the log and the response it points to still exist.
  std::vector<std::string> log_;
  RecordingResponse response_;
  CPublisherImpl publisher_{&response_, std::make_unique<FakeRenderer>(&log_)};
};

// An exact multiple of 1000 must not be followed by an empty piece, and an empty body makes no
// BinaryWrite call at all. The untouched log at the end shows that body parts bypass the renderer.
TEST_F(PublisherTest, RawBodyGoesOutInThousandBytePiecesAndTheViewIsFreed) {
  struct Case {
    unsigned size;
    std::vector<size_t> pieces;
  } const cases[] = {{2500, {1000, 1000, 500}}, {1000, {1000}}, {2001, {1000, 1000, 1}},
                     {999, {999}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    response_.calls.clear();
    CRawDataView* view = Raw("audio/x-wav", c.size);
    // The bytes are copied before the call, because WriteView frees the view together with its
    // data.
    std::string expected(reinterpret_cast<char*>(view->data), c.size);
    // dontWrite does not hold back a body part.
    EXPECT_EQ(publisher_.WriteView(view, 1), "");
    EXPECT_EQ(AliveCount(), 0);

    std::vector<std::string> pieces = response_.Of("BinaryWrite");
    ASSERT_EQ(pieces.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.pieces[i]);
      joined += pieces[i];
    }
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(response_.Of("Write").empty());
    EXPECT_TRUE(log_.empty());
  }
}

// A body in a file goes to the response as the file; a response that takes
// no files gets its bytes, and the file is closed once, by the response.
TEST_F(PublisherTest, ARawBodyInAFileGoesToTheResponseWhole) {
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/publisher_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Removing the name at once leaves the file reachable through fd alone, so nothing stays in /tmp
  // even if a later assertion ends the test.
  unlink(path);
  std::string expected(300000, '\0');  // about three minutes of GSM WAV
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 253);
  // Writing leaves the file offset at 300000, so the body arrives whole only if the sending side
  // reads from the start and not from the current position.
  ASSERT_EQ(write(fd, expected.data(), expected.size()), ssize_t(expected.size()));
  // Size 0 keeps Raw from allocating a buffer; the real size is set by hand below, once the
  // descriptor is in place.
  CRawDataView* view = Raw("audio/x-wav", 0);
  view->file = fd;
  view->size = unsigned(expected.size());
  EXPECT_EQ(publisher_.WriteView(view, 0), "");
  EXPECT_EQ(AliveCount(), 0);
  std::string joined;
  for (const std::string& piece : response_.Of("BinaryWrite")) joined += piece;
  // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
  // 300000-byte strings.
  EXPECT_TRUE(joined == expected) << joined.size() << " of " << expected.size() << " bytes";
  // F_GETFD fails with -1 on a closed descriptor. Nothing may open a file between the send and
  // this check, since the freed number could be handed out again and look open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// The WAV type matches only in its lower-case spelling, while the other known types are also
// accepted in mixed or upper case. A parameter after a semicolon is ignored, but a longer word
// such as "text/plainer" is no match. An unknown type still sends its body, just without the
// header.
TEST_F(PublisherTest, ContentTypePicksTheDispositionHeader) {
  struct Case {
    const char* type;
    const char* disposition;  // null: no header
  } const cases[] = {
      {"audio/x-wav", "attachment; filename=temp.wav"},
      {"Audio/X-Wav", nullptr},
      {"audio/X-BRISKO-VBK", "inline; filename=temp.vbk"},
      {"AUDIO/X-BRISKO-VBK", "inline; filename=temp.vbk"},
      {"text/plain", "inline; filename=temp.txt"},
      {"Text/Plain", "inline; filename=temp.txt"},
      {"text/plain; charset=iso-8859-1", "inline; filename=temp.txt"},
      {"text/plainer", nullptr},
      {"image/TIFF", "attachment; filename=temp.tif"},
      {"application/octet-stream", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    response_.calls.clear();
    publisher_.WriteView(Raw(c.type, 3), 0);
    // The whole call list is compared, so order counts too: type, then disposition, then body. The
    // type goes out spelled as the view gave it.
    std::vector<RecordingResponse::Call> expected = {{"ContentType", c.type, {}}};
    if (c.disposition) expected.push_back({"AddHeader", "Content-Disposition", c.disposition});
    // The explicit length is needed because Raw's pattern starts with a zero byte; built from the
    // bare literal, the string would be empty.
    expected.push_back({"BinaryWrite", std::string("\0\1\2", 3), {}});
    EXPECT_EQ(response_.calls, expected);
  }
}

// WriteView returns the rendered text whether or not it writes it. A nonzero second argument holds
// back the write but not the freeing of the view, and a null view gives an empty string and no
// call on the response.
TEST_F(PublisherTest, WriteViewRendersWritesOnceUnlessHeldBackAndFreesTheView) {
  EXPECT_EQ(publisher_.WriteView(Page("the page"), 0), "the page");
  EXPECT_EQ(response_.Of("Write"), std::vector<std::string>{"the page"});
  EXPECT_EQ(AliveCount(), 0);

  response_.calls.clear();
  EXPECT_EQ(publisher_.WriteView(Page(std::string(2500, 'p')), 1), std::string(2500, 'p'));
  EXPECT_TRUE(response_.calls.empty());
  EXPECT_EQ(AliveCount(), 0);

  EXPECT_EQ(publisher_.WriteView(nullptr, 0), "");
  EXPECT_TRUE(response_.calls.empty());
}

// The last argument is the hold-back switch, as in WriteView: with 1 the text is only returned,
// with 0 it is written as well.
TEST_F(PublisherTest, ShowMessageGoesThroughAMessageView) {
  EXPECT_EQ(publisher_.ShowMessage("No mail", 0, "refresh.asp", 1), "message No mail|0|refresh.asp");
  EXPECT_TRUE(response_.calls.empty());
  publisher_.ShowMessage("Gone", 1, "", 0);
  EXPECT_EQ(response_.Of("Write"), std::vector<std::string>{"message Gone|1|"});
}

// One row of expectations per frame, so the tests below can run the same steps over all frames.
// The member pointer is taken from the CPublisher interface and is called on CPublisherImpl
// objects.
struct FrameCase {
  const char* frame;
  void (CPublisher::*publish)();
  const char* renderOp;
  bool pieces;  // long pages go out in 1000-character writes
  bool kept;    // the view stays for the next request
};

// Cutting and keeping are independent: content is cut but not kept, newmessageframe is kept but
// not cut, and dataarea is both. DestructionFreesEveryParkedView expects exactly seven rows with
// distinct names, so a new row changes its count.
const FrameCase kFrames[] = {
    {"navbar", &CPublisher::PublishNavBar, "RenderNavBar", false, false},
    {"content", &CPublisher::PublishContent, "RenderContent", true, false},
    {"dataarea", &CPublisher::PublishDataArea, "RenderDataArea", true, true},
    {"buttonbar", &CPublisher::PublishButtonBar, "RenderButtonBar", false, false},
    {"topbar", &CPublisher::PublishTopBar, "RenderTopBar", false, false},
    {"newmessageframe", &CPublisher::PublishNewMessageFrame, "RenderNewMessageFrame", false, true},
    {"header", &CPublisher::PublishHeader, "RenderHeader", true, false},
};

// Publishing twice tells the two kinds apart: a kept view gives its page again, while a freed one
// leaves the frame empty and the second request gets "back".
TEST_F(PublisherTest, EachFrameIsRenderedByItsOperationAndKeptOrFreed) {
  for (const FrameCase& f : kFrames) {
    SCOPED_TRACE(f.frame);
    response_.calls.clear();
    log_.clear();
    // A fresh publisher per round frees what the previous round kept. With a shared one, the
    // dataarea view would still be alive when buttonbar is checked for a count of 0.
    CPublisherImpl publisher(&response_, std::make_unique<FakeRenderer>(&log_));
    publisher.SetFrameView(f.frame, Page("page of " + std::string(f.frame)));
    (publisher.*f.publish)();
    (publisher.*f.publish)();
    std::vector<std::string> second = {f.kept ? "page of " + std::string(f.frame) : "back"};
    std::vector<std::string> expected = {"page of " + std::string(f.frame), second[0]};
    EXPECT_EQ(response_.Of("Write"), expected);
    EXPECT_EQ(log_[0], f.renderOp);
    EXPECT_EQ(AliveCount(), f.kept ? 1 : 0);
  }
}

// A page of 2000 characters makes two writes with no empty third. An empty page still makes one
// empty write, unlike an empty body part, which makes none. Frames that are not cut send one write
// of the full length.
TEST_F(PublisherTest, LongFramePagesAreCutIntoThousandCharacterWrites) {
  struct Length {
    size_t length;
    std::vector<size_t> pieces;
  } const lengths[] = {{2000, {1000, 1000}}, {2001, {1000, 1000, 1}}, {1000, {1000}}, {0, {0}}};
  for (const FrameCase& f : kFrames) {
    for (const Length& l : lengths) {
      SCOPED_TRACE(std::string(f.frame) + " " + std::to_string(l.length));
      response_.calls.clear();
      std::string text;
      // The alphabet does not divide 1000 evenly, so the second piece starts with 'm' (1000 % 26 =
      // 12) and pieces joined in the wrong order would not match.
      for (size_t i = 0; i < l.length; ++i) text += static_cast<char>('a' + i % 26);
      publisher_.SetFrameView(f.frame, Page(text));
      (publisher_.*f.publish)();
      std::vector<std::string> writes = response_.Of("Write");
      std::vector<size_t> sizes;
      std::string joined;
      for (const std::string& w : writes) {
        sizes.push_back(w.size());
        joined += w;
      }
      EXPECT_EQ(joined, text);
      EXPECT_EQ(sizes, f.pieces ? l.pieces : std::vector<size_t>{l.length});
    }
  }
}

// The back page is asked of the renderer without any render operation, which is why the log stays
// empty across all frames.
TEST_F(PublisherTest, AFrameWithoutViewSendsTheBrowserBack) {
  for (const FrameCase& f : kFrames) {
    response_.calls.clear();
    (publisher_.*f.publish)();
    EXPECT_EQ(response_.Of("Write"), std::vector<std::string>{"back"}) << f.frame;
  }
  EXPECT_TRUE(log_.empty());
}

// A name that matches no frame leaves the view with the caller, who must free it, hence the delete
// of stray below. "_top" is among them: LoadFrames knows it, but no view can be parked there.
TEST_F(PublisherTest, SetFrameViewMatchesNamesExactlyAndReplacesTheHeldView) {
  CUIView* stray = Page("stray");
  for (const char* name : {"Content", "NAVBAR", "dataArea", "", "_top", "footer"}) {
    publisher_.SetFrameView(name, stray);
  }
  EXPECT_EQ(AliveCount(), 1);  // still the caller's
  publisher_.PublishContent();
  EXPECT_EQ(response_.Of("Write"), std::vector<std::string>{"back"});
  delete stray;

  publisher_.SetFrameView("dataarea", Page("old"));
  // Parking a second view frees the one it replaces, so one view remains alive.
  publisher_.SetFrameView("dataarea", Page("new"));
  EXPECT_EQ(AliveCount(), 1);
  CUIView* same = Page("same");
  publisher_.SetFrameView("content", same);
  // Parking the same pointer again must not free it as if it were an old view; the publisher would
  // then hold a dangling pointer. The count of 2 is "new" plus "same".
  publisher_.SetFrameView("content", same);
  EXPECT_EQ(AliveCount(), 2);
  response_.calls.clear();
  publisher_.PublishDataArea();
  publisher_.PublishContent();
  EXPECT_EQ(response_.Of("Write"), (std::vector<std::string>{"new", "same"}));
}

// The inner scope ends the publisher's life while the count can still be read. None of the views
// is published, so only the destructor can free them.
TEST_F(PublisherTest, DestructionFreesEveryParkedView) {
  {
    CPublisherImpl publisher(&response_, std::make_unique<FakeRenderer>(&log_));
    for (const FrameCase& f : kFrames) publisher.SetFrameView(f.frame, Page(f.frame));
    ASSERT_EQ(AliveCount(), 7);
  }
  EXPECT_EQ(AliveCount(), 0);
}

// A frame without a frameset, or "Header" with a capital, never reaches the renderer, yet its
// empty text is still written when writing is on.
TEST_F(PublisherTest, LoadFramesAsksTheRendererOnlyForTheThreeFramesets) {
  struct Case {
    const char* frame;
    const char* text;
  } const cases[] = {
      {"_top", "frames _top|T|P"},     {"content", "frames content|T|P"},
      {"header", "frames header|T|P"}, {"navbar", ""},
      {"Header", ""},                  {"dataarea", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    response_.calls.clear();
    EXPECT_EQ(publisher_.LoadFrames(c.frame, "T", "P", 0), c.text);
    EXPECT_EQ(response_.Of("Write"), std::vector<std::string>{c.text});
    EXPECT_EQ(publisher_.LoadFrames(c.frame, "T", "P", 1), c.text);
    // Still one write, the one from the call before: the last argument of 1 returned the text
    // without sending it.
    EXPECT_EQ(response_.Of("Write").size(), 1u);
  }
  EXPECT_EQ(log_.size(), 6u);  // two calls for each of the three framesets
}

// "main[]" shows that PublishMainFrameset passes the renderer an empty title.
TEST_F(PublisherTest, FixedPagesAreWrittenWhole) {
  EXPECT_EQ(publisher_.Redirect("main.asp", 1), "redirect main.asp");
  EXPECT_TRUE(response_.calls.empty());
  EXPECT_EQ(publisher_.Redirect("main.asp", 0), "redirect main.asp");
  publisher_.GoBack();
  publisher_.Redisplay();
  publisher_.PublishMainFrameset();
  EXPECT_EQ(response_.Of("Write"),
            (std::vector<std::string>{"redirect main.asp", "back", "redisplay", "main[]"}));
}

TEST_F(PublisherTest, FrameNamesComeFromTheRenderer) {
  EXPECT_EQ(publisher_.GetNavBarFrameName(), "fake navbar");
  EXPECT_EQ(publisher_.GetContentFrameName(), "fake content");
  EXPECT_EQ(publisher_.GetBlankFrameName(), "fake blank");
  EXPECT_EQ(publisher_.Ping(), "pong from CPublisher");

  // The number selects the renderer: 0 gives the HTML one, 1 gives none. Both answer with the same
  // nine names, so frame names are available even where no page can be rendered.
  CPublisherImpl html(&response_, 0);
  CPublisherImpl bare(&response_, 1);
  for (CPublisher* p : {&html, &bare}) {
    EXPECT_EQ(p->GetNavBarFrameName(), "navbar");
    EXPECT_EQ(p->GetTopFrameName(), "_top");
    EXPECT_EQ(p->GetContentFrameName(), "content");
    EXPECT_EQ(p->GetDataAreaFrameName(), "dataarea");
    EXPECT_EQ(p->GetButtonBarFrameName(), "buttonbar");
    EXPECT_EQ(p->GetTopBarFrameName(), "topbar");
    EXPECT_EQ(p->GetNewMessageFrameName(), "newmessageframe");
    EXPECT_EQ(p->GetHeaderFrameName(), "header");
    EXPECT_EQ(p->GetBlankFrameName(), "_blank");
  }
}

// Without a renderer, views are still taken over and freed, whether they come through WriteView or
// through a parked frame, although nothing is written. Even the back page is missing for the empty
// content frame.
TEST_F(PublisherTest, WithoutRendererNoPageIsWrittenButBodyPartsAre) {
  CPublisherImpl bare(&response_, 1);
  EXPECT_EQ(bare.LoadFrames("_top", "T", "", 0), "");
  EXPECT_EQ(bare.WriteView(Page("page"), 0), "");
  EXPECT_EQ(bare.ShowMessage("text", 1, "", 0), "");
  bare.GoBack();
  bare.Redisplay();
  bare.PublishMainFrameset();
  bare.SetFrameView("navbar", Page("nav"));
  bare.PublishNavBar();
  bare.PublishContent();
  EXPECT_TRUE(response_.calls.empty());
  EXPECT_EQ(AliveCount(), 0);

  bare.WriteView(Raw("text/plain", 5), 0);
  EXPECT_EQ(response_.Of("BinaryWrite").size(), 1u);
}

// With no response set, the publisher still consumes its views, so the count ends at 0. The local
// response is destroyed before the fixture's publisher, which has been given null by then.
TEST_F(PublisherTest, WritesGoToTheLatestResponseAndNowhereWithout) {
  RecordingResponse other;
  publisher_.SetResponse(&other);
  publisher_.GoBack();
  publisher_.SetResponse(nullptr);
  publisher_.GoBack();
  publisher_.WriteView(Raw("audio/x-wav", 10), 0);
  publisher_.SetFrameView("content", Page("x"));
  publisher_.PublishContent();
  EXPECT_TRUE(response_.calls.empty());
  EXPECT_EQ(other.Of("Write"), std::vector<std::string>{"back"});
  EXPECT_EQ(AliveCount(), 0);
}

TEST(PublisherWithHtml, FrameRequestWithoutViewIsAnsweredWithTheHistoryBackPage) {
  RecordingResponse response;
  CUIFactoryImpl factory;
  // The factory returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<CPublisher> publisher(factory.CreatePublisher(&response, 0));
  publisher->PublishContent();
  CHTMLRenderer html;
  EXPECT_EQ(response.Of("Write"), std::vector<std::string>{html.BackPage()});
}

// A 10,000-message list whose every outside text needs escaping somewhere,
// with every cell kind, status pictures that repeat, rows and cells that are
// missing, written as the dataarea frame. Its bytes were taken from the page
// library before its list writing was reworked for speed: the page must stay
// the same byte for byte. On a difference the page is left in the build
// folder for a diff against one written by an older build.
std::string ListText(int i) {
  // The remainder by 9 picks the text, and a number is added unless i is a multiple of 4. So 3
  // gives the tab text plus " 3", 4 gives the backslash text alone, and 24 gives a truly empty
  // string. Changing any entry changes the size and hash expected below.
  static const std::string kTexts[] = {
      "Q\"'</script><x-pwn a='1'>&amp;\r\n<!--<script>alert(2)</script>\\ javascript:alert(1)",
      std::string("nul\0byte and \x01\x1f\x7f controls", 26),
      "\xe9t\xe9 \xc3\xa9t\xc3\xa9 high bytes",
      "tab\there, cr\ralone, lf\nalone, crlf\r\nend",
      "back\\slash \"double\" 'single' </ < <//",
      "&lt; already &amp; escaped &#39;",
      "",
      "plain text",
      std::string(300, 'x') + "<&>" + std::string(300, 'y'),
  };
  return kTexts[i % 9] + (i % 4 == 0 ? std::string() : " " + std::to_string(i));
}

// Each feature hangs on its own divisor, so the 10,000 rows also produce combinations of them.
// Each row has at least four cells: picture, text, link and date.
CTableRow* BigListRow(int i) {
  auto* row = new CTableRow;
  auto* status = new CTableCellImage;
  status->image = i % 5 == 0 ? "images/read.gif" : i % 7 == 0 ? ListText(i) : "images/unread.gif";
  // The order of the tests differs from the image line on purpose of coverage only in effect: row
  // 55 shows the read picture, since 5 is tested first there, but takes its text from ListText(5),
  // since 11 is tested first here.
  status->altText = i % 11 == 0 ? ListText(i / 11) : i % 5 == 0 ? "Read message" : "Unread message";
  row->cells.push_back(status);
  auto* from = new CTableCellText;
  from->text = ListText(i);
  row->cells.push_back(from);
  auto* subject = new CTableCellReference;
  CLinkItem& link = subject->link;
  link.text = ListText(i + 3);
  // The url goes with useScript below: every 13th row is a plain link with a real address, as in
  // "message.asp?n=26", and the others carry a placeholder url and open through the script
  // function.
  link.url = i % 13 == 0 ? "message.asp?n=" + std::to_string(i) : "Fill in later";
  link.target = i % 17 == 0 ? "" : "content";
  link.statusText = i % 6 == 0 ? ListText(i + 1) : "Open";
  link.outStatusText = i % 8 == 0 ? ListText(i + 2) : "";
  link.useScript = i % 13 == 0 ? 0 : 1;
  link.scriptFunction = "OpenMessage";
  link.scriptArgs = "'open.asp?f_MsgNum=" + std::to_string(i) + "&f_BodyNum=0'";
  if (i % 19 == 0) {
    link.isImage = 1;
    link.image = ListText(i);
    link.altText = ListText(i + 5);
    // Only rows divisible by 19 get here, so the test for 38 alternates: row 19 has no media type,
    // row 38 has "audio".
    link.mediaType = i % 38 == 0 ? "audio" : "";
    link.width = "16";
    link.height = i % 3 == 0 ? "16" : "";
    link.align = "CENTER";
  }
  subject->nested = i % 23 == 0 ? 1 : 0;
  row->cells.push_back(subject);
  auto* when = new CTableCellDate;
  when->text = i % 10 == 0 ? ListText(i) : "Mon, 14 Dec 2026 10:00:00 +0000";
  row->cells.push_back(when);
  // These extras come after the regular cells and can add up: row 899 (29 * 31) ends with a null
  // cell followed by the bare cell. The push_front for multiples of 37 moves the status picture to
  // the second place.
  if (i % 29 == 0) row->cells.push_back(nullptr);
  if (i % 31 == 0) row->cells.push_back(new CTableCell(7));
  if (i % 37 == 0) row->cells.push_front(new CTableCellText);
  return row;
}

TEST(PublisherWithHtml, ABigListIsWrittenByteForByteAsBefore) {
  auto* view = new CTableListView;
  view->SetBgColor("#FFFFCC");
  for (int i = 0; i < 6; ++i) view->headers.push_back(ListText(i));
  for (int i = 10000; i >= 1; --i) {
    // Ten rows are null, 997 to 9970. Their numbers still go into msgListData and msgUidList, and
    // messageCount still includes them.
    view->rows.push_back(i % 997 == 0 ? nullptr : BigListRow(i));
    view->msgListData += "///" + std::to_string(i) + "=" + ListText(i) + ";" + ListText(i + 1) + ";date";
    view->msgUidList += std::to_string(i) + ",";
  }
  view->isFirstList = 1;
  view->mailboxNumber = ListText(4);
  view->maxSenderLen = 42;
  view->messageCount = 10000;

  RecordingResponse response;
  CPublisherImpl publisher(&response, 0);
  publisher.SetFrameView("dataarea", view);
  publisher.PublishDataArea();
  const std::vector<std::string> writes = response.Of("Write");
  std::string page;
  for (size_t i = 0; i < writes.size(); ++i) {
    // Only the last write may be short. With pieces of 1000, the expected 12237090 bytes make
    // 12237 full writes and one of 90.
    if (i + 1 < writes.size()) {
      EXPECT_EQ(writes[i].size(), CPublisher::kWriteChunkSize) << "write " << i;
    }
    page += writes[i];
  }
  std::uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  // The unsigned char matters: as a signed char, a byte such as 0xE9 would be sign-extended and
  // flip the upper bits of the hash. The product wraps modulo 2^64, which is defined for unsigned
  // types and is what the algorithm expects.
  for (unsigned char c : page) hash = (hash ^ c) * 1099511628211ull;
  EXPECT_EQ(page.size(), 12237090u);
  EXPECT_EQ(hash, 17362611770713683302ull);
  if (testing::Test::HasFailure()) {
    // The folder is made first because ofstream does not create directories. Binary mode keeps the
    // line ends as they are, and the temporary stream is flushed and closed at the end of its
    // statement.
    std::filesystem::create_directories(PAGES_OUTPUT_DIR);
    std::ofstream(std::string(PAGES_OUTPUT_DIR) + "/big_list.html", std::ios::binary) << page;
  }
}

}  // namespace
