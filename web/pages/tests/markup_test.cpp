// The markup writers and fixed pages, byte for byte.
#include <memory>

#include <gtest/gtest.h>

#include "escape.h"
#include "html_renderer.h"
#include "ui_factory_impl.h"

namespace {

// One comparison: a label for the failure message, what the writer returned and what it should
// return. The writers run while the table is being built, before the first comparison.
struct Case {
  const char* what;
  std::string actual;
  std::string expected;
};

void Check(const std::vector<Case>& cases) {
  // EXPECT and not ASSERT, so one mismatch doesn't hide those in later rows.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Includes the opening HTML tag, so page expectations start with this and add the closing tag
// themselves where the page has one.
const std::string kDocType =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Frameset//EN\" "
    "\"http://www.w3.org/TR/REC-html40/frameset.dtd\">\n<HTML>\n";
const std::string kHead = std::string("<HEAD>\n<META NAME=\"copyright\" CONTENT=\"") +
                          CHTMLRenderer::kCopyright + "\">\n";
// Sends a browser without scripting to the error page after 0 seconds.
const std::string kNoScript =
    "<NOSCRIPT>\n<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=error.asp?error=2\">\n"
    "</NOSCRIPT>\n";
// The HTML comment hides the script from browsers that don't know the element. The closing line in
// kEndScript starts with // so that the script engine skips it as well.
const std::string kScript = "<SCRIPT language=\"JavaScript\">\n<!--\n";
const std::string kEndScript = "//-->\n</SCRIPT>\n";

TEST(MarkupWriters, FixedFragments) {
  const CHTMLRenderer r;
  // The script, document type and head fragments are checked against the shared constants, on
  // which the page tests further down are built.
  Check({
      {"CloseBody", r.CloseBody(), "</BODY>\n"},
      {"CloseCenter", r.CloseCenter(), "</CENTER>\n"},
      {"CloseForm", r.CloseForm(), "</FORM>\n"},
      {"CloseFrameset", r.CloseFrameset(), "</FRAMESET>\n"},
      {"CloseHead", r.CloseHead(), "</HEAD>\n"},
      {"CloseNoScript", r.CloseNoScript(), "</NOSCRIPT>\n"},
      {"CloseHtml", r.CloseHtml(), "</HTML>\n"},
      {"CloseScript", r.CloseScript(), kEndScript},
      {"CloseSelect", r.CloseSelect(), "</SELECT>\n"},
      {"CloseTable", r.CloseTable(), "</TABLE>\n"},
      {"CloseCell", r.CloseCell(), "</TD>\n"},
      {"CloseRow", r.CloseRow(), "</TR>\n"},
      {"CloseFont", r.CloseFont(), "</FONT>\n"},
      {"OpenCenter", r.OpenCenter(), "<CENTER>\n"},
      {"OpenNoScript", r.OpenNoScript(), "<NOSCRIPT>\n"},
      {"OpenScript", r.OpenScript(), kScript},
      {"DocType", r.DocType(), kDocType},
      {"OpenHead", r.OpenHead(), kHead},
  });
}

TEST(MarkupWriters, ColoursLeaveOutOnlyTheNoColourMarker) {
  const CHTMLRenderer r;
  // "##" leaves the attribute out, while an empty colour still writes it with an empty value. The
  // text colour of a body also sets both link colours: "#000000" with a "##" background gives
  // TEXT, LINK and VLINK but no BGCOLOR. Sizes and widths are dropped when empty.
  Check({
      {"bare body", r.OpenBody("##", "##", ""), "<BODY>\n"},
      {"empty colours", r.OpenBody("", "", ""),
       "<BODY BGCOLOR=\"\" TEXT=\"\" LINK=\"\" VLINK=\"\">\n"},
      {"full body", r.OpenBody("#336699", "#FFFFFF", "start()"),
       "<BODY BGCOLOR=\"#336699\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#FFFFFF\" "
       "onLoad=\"start()\">\n"},
      {"text colour only", r.OpenBody("##", "#000000", ""),
       "<BODY TEXT=\"#000000\" LINK=\"#000000\" VLINK=\"#000000\">\n"},
      {"bare table", r.OpenTable("##", "", "", "", ""), "<TABLE>\n"},
      {"full table", r.OpenTable("#FFFFFF", "100%", "0", "2", "3"),
       "<TABLE BGCOLOR=\"#FFFFFF\" WIDTH=100% BORDER=0 CELLSPACING=2 CELLPADDING=3>\n"},
      {"empty table colour", r.OpenTable("", "", "1", "", ""), "<TABLE BGCOLOR=\"\" BORDER=1>\n"},
      {"bare row", r.OpenRow("##"), "<TR>\n"},
      {"row", r.OpenRow("#CCCCCC"), "<TR BGCOLOR=\"#CCCCCC\">\n"},
      {"empty row colour", r.OpenRow(""), "<TR BGCOLOR=\"\">\n"},
  });
}

TEST(MarkupWriters, CellsMatchAlignmentsWithTheirCase) {
  const CHTMLRenderer r;
  // Given "top" and "left" in lower case, OpenCell writes no alignment while Cell writes TOP and
  // LEFT. HeaderCell likewise leaves out "center". The order of arguments isn't the order of
  // attributes: Cell takes the column span before the width, so "2" and "140" come out as
  // WIDTH=140 COLSPAN=2, whereas OpenCell writes the spans first.
  Check({
      {"OpenCell lower case", r.OpenCell("top", "left", "", "", ""), "<TD NOWRAP>\n"},
      {"OpenCell full", r.OpenCell("BOTTOM", "RIGHT", "2", "3", "40"),
       "<TD VALIGN=BOTTOM ALIGN=RIGHT COLSPAN=2 ROWSPAN=3 WIDTH=40 NOWRAP>\n"},
      {"OpenCell CENTER both", r.OpenCell("CENTER", "CENTER", "", "", ""),
       "<TD VALIGN=CENTER ALIGN=CENTER NOWRAP>\n"},
      {"OpenCell width only", r.OpenCell("", "", "", "", "25"), "<TD WIDTH=25 NOWRAP>\n"},
      {"Cell lower case", r.Cell("x", "top", "left", "", ""),
       "<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\nx</TD>\n"},
      {"Cell full", r.Cell("y", "BOTTOM", "RIGHT", "2", "140"),
       "<TD VALIGN=BOTTOM ALIGN=RIGHT WIDTH=140 COLSPAN=2 NOWRAP>\ny</TD>\n"},
      {"HeaderCell", r.HeaderCell("From", "CENTER", "30%"),
       "<TH NOWRAP WIDTH=30% ALIGN=CENTER><FONT FACE=\"Arial, Sans-Serif\" SIZE=\"3\" "
       "COLOR=\"#FFFFFF\">From</FONT>\n</TH>\n"},
      {"HeaderCell bare", r.HeaderCell("", "center", ""),
       "<TH NOWRAP><FONT FACE=\"Arial, Sans-Serif\" SIZE=\"3\" COLOR=\"#FFFFFF\"></FONT>\n</TH>\n"},
      {"Row", r.Row("<TD>a</TD>\n"), "<TR>\n<TD>a</TD>\n</TR>\n"},
  });
}

TEST(MarkupWriters, FormsAndInputs) {
  const CHTMLRenderer r;
  // Empty arguments are treated differently by each writer. A button without a type becomes
  // SUBMIT, but an input keeps a bare TYPE= and a select keeps NAME and SIZE. The form with an
  // action gets METHOD=POST, the one without gets no method. Check boxes share the name "chk" and
  // differ by value, tried here with a negative number and the largest 32-bit signed one. Radio is
  // the one writer in this table that ends without a line break.
  Check({
      {"bare form", r.OpenForm("", "", "", ""), "\n<FORM>\n"},
      {"form", r.OpenForm("login2", "login.asp", "return false", "_top"),
       "\n<FORM NAME=\"login2\" ACTION=\"login.asp\" METHOD=POST onSubmit=\"return false\" "
       "TARGET=\"_top\">\n"},
      {"form without action", r.OpenForm("topbarinfo", "", "", "newmessageframe"),
       "\n<FORM NAME=\"topbarinfo\" TARGET=\"newmessageframe\">\n"},
      {"bare button", r.Button("", "", "", ""), "<INPUT TYPE=SUBMIT>\n"},
      {"button", r.Button("Delete", "del", "BUTTON", "setURL('x')"),
       "<INPUT TYPE=BUTTON NAME=\"del\" VALUE=\"Delete\" onClick=\"setURL('x')\">\n"},
      {"bare input", r.Input("", "", ""), "<INPUT TYPE=>\n"},
      {"input", r.Input("numMessages", "HIDDEN", "7"),
       "<INPUT TYPE=HIDDEN NAME=\"numMessages\" VALUE=\"7\">\n"},
      {"check box", r.CheckBox(-5), "<INPUT TYPE=CHECKBOX NAME=\"chk\" VALUE=\"-5\">\n"},
      {"check box UID", r.CheckBox(2147483647),
       "<INPUT TYPE=CHECKBOX NAME=\"chk\" VALUE=\"2147483647\">\n"},
      {"radio", r.Radio("f", "1", true, "go()"),
       "<INPUT TYPE=RADIO NAME=\"f\" VALUE=\"1\" CHECKED onClick=\"go()\">"},
      {"bare radio", r.Radio("f", "", false, ""), "<INPUT TYPE=RADIO NAME=\"f\" VALUE=\"\">"},
      {"select", r.OpenSelect("VBK_WAV", "1", "setVoiceFormat()"),
       "<SELECT NAME=\"VBK_WAV\" SIZE=1 onChange=\"setVoiceFormat()\">\n"},
      {"bare select", r.OpenSelect("", "", ""), "<SELECT NAME=\"\" SIZE=>\n"},
      {"selected option", r.Option("WAV", true, "Wave"),
       "<OPTION VALUE=\"WAV\" SELECTED>\nWave&nbsp&nbsp&nbsp&nbsp\n"},
      {"option", r.Option("VBK", false, ""), "<OPTION VALUE=\"VBK\">\n&nbsp&nbsp&nbsp&nbsp\n"},
  });
}

TEST(MarkupWriters, TextElementsFontsAndImages) {
  const CHTMLRenderer r;
  // An empty heading writes nothing, while an empty title still writes its pair of tags. Image
  // puts the images/ folder before the file name and square brackets around the alternative text.
  // It takes width before height but writes them the other way round, so "16", "12" gives HEIGHT
  // 12 and WIDTH 16. OpenFont and Image add no line break, which keeps them inline with what
  // follows.
  Check({
      {"empty heading", r.Heading("", "CENTER"), ""},
      {"heading", r.Heading("Addresses", "CENTER"), "<H2 ALIGN=\"CENTER\">Addresses</H2>\n"},
      {"bare heading", r.Heading("A", ""), "<H2>A</H2>\n"},
      {"title", r.Title(""), "<TITLE></TITLE>\n"},
      {"strong", r.Strong("<H2>x</H2>"), "<STRONG><H2>x</H2></STRONG>\n"},
      {"bare font", r.OpenFont("", "", ""), "<FONT>"},
      {"font", r.OpenFont("Arial", "4", "#FFFFFF"),
       "<FONT FACE=\"Arial\" SIZE=\"4\" COLOR=\"#FFFFFF\">"},
      {"bare image", r.Image("a.gif", "", "", "", ""), "<IMG SRC=\"images/a.gif\" BORDER=0>"},
      {"image", r.Image("new.gif", "New", "16", "12", "ABSMIDDLE"),
       "<IMG SRC=\"images/new.gif\" BORDER=0 ALIGN=\"ABSMIDDLE\" HEIGHT=\"12\" WIDTH=\"16\" "
       "ALT=\"[New]\">"},
      {"frame", r.Frame("topbar", "topbar.asp", "no", "5"),
       "\t<FRAME name=\"topbar\" src=\"topbar.asp\" frameborder=0 noresize scrolling=\"no\" "
       "marginheight=5>\n"},
      {"bare frame", r.Frame("", "", "", ""),
       "\t<FRAME name=\"\" src=\"\" frameborder=0 noresize scrolling=\"\">\n"},
      {"frameset", r.OpenFrameset("*", "95,*"),
       "<FRAMESET cols=\"*\" rows=\"95,*\" framespacing=0 border=0>\n"},
  });
}

// The writers don't escape, so a caller must pass outside texts through page_escape first.
// Escaping here too would show entities to the reader.
TEST(MarkupWriters, ArgumentsAreInsertedUnchanged) {
  const CHTMLRenderer r;
  // Markup, both kinds of quote, an ampersand, a tab and a byte above 0x7F: characters that an
  // escaping step would be expected to change.
  const std::string raw = "<b>\"Tom & Jerry\"</b> 'x'\t\xE9";
  EXPECT_EQ(r.Strong(raw), "<STRONG>" + raw + "</STRONG>\n");
  EXPECT_EQ(r.Input("n", "TEXT", raw), "<INPUT TYPE=TEXT NAME=\"n\" VALUE=\"" + raw + "\">\n");
  // With 1 as the second argument the page goes back in the history after the alert; FixedPages
  // tries 0, which loads the list instead. This page has no document type and no closing HTML tag.
  EXPECT_EQ(r.AlertPage(raw, 1, ""),
            kHead + kScript + "function doAlert()\n{\nalert(\"" + raw + "\");\nhistory.back();\n}\n\n" +
                kEndScript + "</HEAD>\n<BODY onLoad=\"doAlert()\">\n</BODY>\n");
}

// Sets just the text and the address; the tests below rely on the defaults of CLinkItem for the
// other fields.
CLinkItem TextLink() {
  CLinkItem link;
  link.text = "Inbox";
  link.url = "refresh.asp";
  return link;
}

TEST(LinkWriter, AddressTargetHandlersAndBody) {
  const CHTMLRenderer r;
  // The font tag when a face and a colour are given. With both empty, as in the script rows,
  // SIZE="3" is all that remains.
  const std::string font = "<FONT FACE=\"Arial\" SIZE=\"3\" COLOR=\"#FFFFFF\">";

  CLinkItem plain = TextLink();
  // A target adds TARGET, and a status text adds both mouse handlers. As no mouse-out text is set,
  // leaving the link clears the status line.
  CLinkItem targeted = TextLink();
  targeted.target = "content";
  targeted.statusText = "Show the list";
  // The handlers depend on statusText: with a mouse-out text alone neither of them is written.
  CLinkItem outOnly = TextLink();
  outOnly.outStatusText = "gone";
  // useScript replaces the address by a JavaScript: call, so the url set by TextLink and the
  // target below are both left out of the result.
  CLinkItem scripted = TextLink();
  scripted.useScript = 1;
  scripted.scriptFunction = "OpenMessage";
  scripted.scriptArgs = "'open.asp?f_MsgNum=3&f_BodyNum=0'";
  scripted.target = "ignored";
  scripted.mediaType = "audio";  // a text link never passes the media type
  // Without arguments the call keeps its empty parentheses.
  CLinkItem noArgs = TextLink();
  noArgs.useScript = 1;
  noArgs.scriptFunction = "DisplayMsgList";
  // Image links write no font tag, though the call below passes a face and a colour. The sizes are
  // optional one by one: here there is a width and no height.
  CLinkItem image;
  image.isImage = 1;
  image.image = "help.gif";
  image.altText = "Help";
  image.url = "help/en/index.htm";
  image.target = "_blank";
  image.width = "20";
  // Copies the finished image link, so fields set on image after this point would not carry over.
  // In the script form its target "_blank" disappears, as it does for text links.
  CLinkItem part = image;
  part.useScript = 1;
  part.scriptFunction = "appendFormat";
  part.scriptArgs = "'open.asp?f_MsgNum=5&f_BodyNum=2'";
  part.mediaType = "audio";
  part.isAttachmentLink = 1;
  part.isToolbarLink = 1;
  // The media type follows the arguments as a second, quoted one: 'audio' is added after the
  // address, and an empty type adds neither the comma nor the quotes.
  CLinkItem partNoType = part;
  partNoType.mediaType = "";
  // With empty arguments the media type goes as well, although it is still set, so the call
  // doesn't start with a comma.
  CLinkItem imageNoArgs = part;
  imageNoArgs.scriptArgs = "";

  Check({
      {"plain", r.Link(&plain, "Arial", "#FFFFFF"),
       "<A HREF=\"refresh.asp\">" + font + "Inbox</FONT>\n</A>\n"},
      {"target and status", r.Link(&targeted, "Arial", "#FFFFFF"),
       "<A HREF=\"refresh.asp\" TARGET=\"content\" onMouseOver=\"window.status='Show the list'; "
       "return true\" onMouseOut=\"window.status=''; return true\">" + font +
           "Inbox</FONT>\n</A>\n"},
      {"mouse-out text alone", r.Link(&outOnly, "Arial", "#FFFFFF"),
       "<A HREF=\"refresh.asp\">" + font + "Inbox</FONT>\n</A>\n"},
      {"script", r.Link(&scripted, "", ""),
       "<A HREF=\"JavaScript:OpenMessage('open.asp?f_MsgNum=3&f_BodyNum=0')\"><FONT SIZE=\"3\">"
       "Inbox</FONT>\n</A>\n"},
      {"script without arguments", r.Link(&noArgs, "", ""),
       "<A HREF=\"JavaScript:DisplayMsgList()\"><FONT SIZE=\"3\">Inbox</FONT>\n</A>\n"},
      {"image", r.Link(&image, "Arial", "#FFFFFF"),
       "<A HREF=\"help/en/index.htm\" TARGET=\"_blank\"><IMG SRC=\"images/help.gif\" BORDER=0 "
       "WIDTH=\"20\" ALT=\"[Help]\"></A>\n"},
      {"image part", r.Link(&part, "", ""),
       "<A HREF=\"JavaScript:appendFormat('open.asp?f_MsgNum=5&f_BodyNum=2', 'audio')\">"
       "<IMG SRC=\"images/help.gif\" BORDER=0 WIDTH=\"20\" ALT=\"[Help]\"></A>\n"},
      {"image part without type", r.Link(&partNoType, "", ""),
       "<A HREF=\"JavaScript:appendFormat('open.asp?f_MsgNum=5&f_BodyNum=2')\">"
       "<IMG SRC=\"images/help.gif\" BORDER=0 WIDTH=\"20\" ALT=\"[Help]\"></A>\n"},
      {"image script without arguments", r.Link(&imageNoArgs, "", ""),
       "<A HREF=\"JavaScript:appendFormat()\">"
       "<IMG SRC=\"images/help.gif\" BORDER=0 WIDTH=\"20\" ALT=\"[Help]\"></A>\n"},
      {"no link", r.Link(nullptr, "", ""), ""},
  });
}

// The page writers append links with their outside texts escaped on the way:
// the same bytes as the link of page_escape's escaped copy, after what the
// buffer held.
TEST(LinkWriter, AppendingWithEscapesWritesTheLinkOfTheEscapedCopy) {
  const CHTMLRenderer r;
  // Holds quotes, a script end tag, control characters, an entity, a line break and a NUL. The
  // length 35 counts all of it; without it the string would stop at the NUL, two bytes before the
  // end.
  const std::string hostile = std::string("Q\"'</script>\x01<x a='1'>&amp;\r\n\\ \t\0 \xe9", 35);
  // The three bits of variant switch the image, script and status text forms, which covers their
  // eight combinations. Variant 5 is 1 + 4: an image link with a plain address and a status text.
  for (int variant = 0; variant < 8; ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    CLinkItem link;
    link.isImage = variant & 1;
    link.useScript = (variant & 2) ? 1 : 0;
    link.text = link.image = link.altText = hostile;
    link.statusText = (variant & 4) ? hostile : "";
    // Set in every variant, so variants 0 to 3 also compare a link that has a mouse-out text but
    // no status text.
    link.outStatusText = hostile;
    link.url = "open.asp?f_MsgNum=1";
    link.target = "content";
    link.scriptFunction = "OpenMessage";
    link.scriptArgs = "'open.asp?f_MsgNum=1&f_BodyNum=2'";
    link.mediaType = "audio";
    link.width = "16";
    const CLinkItem escaped = page_escape::Link(link);
    // The text already in the buffer shows that AppendLink adds to it and does not overwrite it.
    std::string out = "before|";
    CHTMLRenderer::AppendLink(out, link, "Arial", "#336699", true);
    EXPECT_EQ(out, "before|" + r.Link(&escaped, "Arial", "#336699"));
  }
}

TEST(FixedPages, FramesetsOfTheWebMailWindow) {
  CHTMLRenderer r;
  // One frameset inside another: the header takes the top 95 pixels, and the rest is split into a
  // navigation bar of 140 pixels and the content. Frame names and page addresses are fixed in the
  // markup.
  const std::string main = kDocType + kHead + "<TITLE>Web Mail</TITLE>\n" + kNoScript +
                           "</HEAD>\n"
                           "<FRAMESET cols=\"*\" rows=\"95,*\" framespacing=0 border=0>\n"
                           "\t<FRAME name=\"header\" src=\"header.asp\" frameborder=0 noresize "
                           "scrolling=\"no\">\n"
                           "<FRAMESET cols=\"140,*\" rows=\"*\" framespacing=0 border=0>\n"
                           "\t<FRAME name=\"navbar\" src=\"navbar.asp\" frameborder=0 noresize "
                           "scrolling=\"no\">\n"
                           "\t<FRAME name=\"content\" src=\"content.asp\" frameborder=0 noresize "
                           "scrolling=\"auto\">\n"
                           "</FRAMESET>\n</FRAMESET>\n</HTML>\n";
  // The prefix goes in front of both page addresses, and the title passed below leaves no trace.
  const std::string content = kDocType + kHead +
                              "</HEAD>\n"
                              "<FRAMESET cols=\"*\" rows=\"*,50\" framespacing=0 border=0>\n"
                              "\t<FRAME name=\"dataarea\" src=\"https://h/v/dataarea.asp\" "
                              "frameborder=0 noresize scrolling=\"auto\">\n"
                              "\t<FRAME name=\"buttonbar\" src=\"https://h/v/buttonbar.asp\" "
                              "frameborder=0 noresize scrolling=\"no\">\n"
                              "</FRAMESET>\n</HTML>\n";
  const std::string header = kDocType + kHead +
                             "</HEAD>\n"
                             "<FRAMESET cols=\"99%, *\" rows=\"*\" framespacing=0 border=0>\n"
                             "\t<FRAME name=\"topbar\" src=\"topbar.asp\" frameborder=0 noresize "
                             "scrolling=\"no\" marginheight=5>\n"
                             "\t<FRAME name=\"newmessageframe\" src=\"newmail.asp\" frameborder=0 "
                             "noresize scrolling=\"no\">\n"
                             "</FRAMESET>\n</HTML>\n";
  // LoadFrames compares names with their case, so "Header" gets the same empty document as a frame
  // that has no frameset. The prefix is used by "content" alone; "_top" and "header" keep relative
  // addresses even when one is given.
  Check({
      {"main", r.MainFrameset("Web Mail"), main},
      {"_top", r.LoadFrames("_top", "Web Mail", "ignored/"), main},
      {"content", r.LoadFrames("content", "ignored", "https://h/v/"), content},
      {"header", r.LoadFrames("header", "ignored", "ignored/"), header},
      {"wrong case", r.LoadFrames("Header", "", ""), "<HTML></HTML>"},
      {"other frame", r.LoadFrames("navbar", "", ""), "<HTML></HTML>"},
  });
  // An empty prefix leaves a relative address.
  EXPECT_NE(r.LoadFrames("content", "", "").find("src=\"dataarea.asp\""), std::string::npos);
}

TEST(FixedPages, RedirectBackRedisplayAndAlert) {
  CHTMLRenderer r;
  // Redirect sets the address of the top window, so it replaces the whole frameset and not just
  // the frame it was loaded in. Redisplay calls replace on the parent, which leaves no extra entry
  // in the history. The alert page uses its second argument to choose where to go: 0 loads
  // refresh.asp. The endings differ as well: back and redisplay close the HTML element, the other
  // two stop after BODY.
  Check({
      {"redirect", r.RedirectPage("main.asp?x=1"),
       kDocType + kHead + kNoScript + kScript +
           "function doRedirect()\n{\ntop.location.href=\"main.asp?x=1\";\n}\n" + kEndScript +
           "</HEAD>\n<BODY onLoad=\"doRedirect()\">\n</BODY>\n"},
      {"back", r.BackPage(),
       kDocType + kHead + kScript + "function doReload()\n{\nhistory.back();\n}\n" + kEndScript +
           "</HEAD>\n<BODY onLoad=\"doReload()\">\n</BODY>\n</HTML>\n"},
      {"redisplay", r.ReDisplayPage(),
       kDocType + kHead + kScript +
           "\nfunction reDisplay()\n{\n\tparent.location.replace(\"refresh.asp\");\n}\n\n" +
           kEndScript + "</HEAD>\n<BODY onLoad=\"reDisplay()\">\n</BODY>\n</HTML>\n"},
      {"alert to list", r.AlertPage("Deleted", 0, "unused"),
       kHead + kScript + "function doAlert()\n{\nalert(\"Deleted\");\n" +
           "\tdocument.location.href = \"refresh.asp\";\n}\n\n" + kEndScript +
           "</HEAD>\n<BODY onLoad=\"doAlert()\">\n</BODY>\n"},
  });
}

// Notes which page writer RenderView picked.
struct WriterProbe : CHTMLRenderer {
  // Each override returns a label in place of a page, so the test sees which writer was chosen
  // without depending on its markup.
  std::string RenderAddressListPage(CAddressListView*) override { return "address list"; }
  std::string RenderOpenMessagePage(COpenMsgView*) override { return "open message"; }
  std::string RenderTableListPage(CTableListView*) override { return "table list"; }
  std::string RenderButtonBarPage(CButtonBarView*) override { return "button bar"; }
  std::string RenderNavBarPage(CNavBarView*) override { return "nav bar"; }
  std::string RenderMessagePage(CMessageView*) override { return "message"; }
  std::string RenderLoginPage(CLoginView*) override { return "login"; }
  std::string RenderTopBarPage(CTopBarView*) override { return "top bar"; }
  std::string RenderNewMailPage(CNewMailView*) override { return "new mail"; }
  std::string RenderFaxInfoPage(CFaxInfoView*) override { return "fax info"; }
};

// The table is indexed by kind, so its order has to follow the kind numbers. Kinds 0, 5, 9 and 13
// have no page and must give an empty text. The loop bound 13 has to grow together with the table.
TEST(RenderView, DispatchesOnTheKindAndEveryFrameRendersTheSameWay) {
  const char* const pages[] = {"",           "address list", "open message", "login",
                               "table list", "",             "button bar",   "nav bar",
                               "message",    "",             "new mail",     "top bar",
                               "fax info",   ""};
  CUIFactoryImpl factory;
  WriterProbe probe;
  for (int kind = 0; kind <= 13; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    // The same view goes through eight render calls and is freed here afterwards, so rendering
    // must neither delete it nor use it up. CPublisherImpl depends on this when it deletes or
    // keeps a view after rendering.
    std::unique_ptr<CUIView> view(factory.CreateView(kind));
    EXPECT_EQ(probe.RenderView(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderContent(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderNavBar(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderDataArea(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderButtonBar(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderTopBar(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderNewMessageFrame(view.get()), pages[kind]);
    EXPECT_EQ(probe.RenderHeader(view.get()), pages[kind]);
  }
  EXPECT_EQ(probe.RenderView(nullptr), "");
  CHTMLRenderer html;
  std::unique_ptr<CUIView> raw(factory.CreateView(ui_kind::kRawDataView));
  // A raw part has no page; CPublisherImpl writes it to the response itself.
  EXPECT_EQ(html.RenderView(raw.get()), "");
}

TEST(FixedPages, NoCarriageReturnsAnywhere) {
  CHTMLRenderer r;
  // The braces hold finished strings that live until the loop ends, so taking each page by
  // reference is valid.
  for (const std::string& page :
       {r.MainFrameset("t"), r.LoadFrames("content", "", ""), r.LoadFrames("header", "", ""),
        r.RedirectPage("u"), r.BackPage(), r.ReDisplayPage(), r.AlertPage("m", 0, ""),
        r.LoginScript(), r.NewMailScript(), r.TopBarScript(), r.NavBarScript(),
        r.ButtonBarScriptBlock(), r.LocalTimeScript(), r.RestoreCheckBoxesScript(),
        r.AppendFormatPluginScript("a", "b", "c", 0), r.AppendFormatScript(),
        r.OpenMessageScript("3"), r.CallHeaderScript("a", "b", "c"), r.AutoOpenScript()}) {
    EXPECT_EQ(page.find('\r'), std::string::npos);
    // Needs a page with at least one character, as back() on an empty string is undefined. The
    // closing line break lets the next fragment start on a line of its own.
    EXPECT_EQ(page.back(), '\n');
  }
}

TEST(FrameNames, AreTheNamesTheScriptsUse) {
  CHTMLRenderer r;
  // CPublisherImpl repeats these names, both as its answers without a renderer and as the slot
  // names in SetFrameView. A name changed in the renderer alone would leave views for that frame
  // without a slot. "_top" and "_blank" are the browser's own target names and have no slot.
  Check({
      {"navbar", r.GetNavBarFrameName(), "navbar"},
      {"top", r.GetTopFrameName(), "_top"},
      {"content", r.GetContentFrameName(), "content"},
      {"dataarea", r.GetDataAreaFrameName(), "dataarea"},
      {"buttonbar", r.GetButtonBarFrameName(), "buttonbar"},
      {"topbar", r.GetTopBarFrameName(), "topbar"},
      {"newmessageframe", r.GetNewMessageFrameName(), "newmessageframe"},
      {"header", r.GetHeaderFrameName(), "header"},
      {"blank", r.GetBlankFrameName(), "_blank"},
  });
}

}  // namespace
