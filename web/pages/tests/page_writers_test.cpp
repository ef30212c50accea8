// The page writers: each page from a filled view, byte for byte, and the
// variations that change its structure.
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "html_renderer.h"

namespace {

// Ends with the opening HTML tag, so an expected page goes straight on with its head or body. Even
// the shortest page below, the address list for a null view, is this text followed by "</HTML>\n".
const std::string kDocType =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Frameset//EN\" "
    "\"http://www.w3.org/TR/REC-html40/frameset.dtd\">\n<HTML>\n";
// Leaves HEAD open on purpose: each expected page adds its own style sheet, title and scripts and
// then writes "</HEAD>" itself. The first literal is wrapped in std::string so that the plus signs
// join strings.
const std::string kHead = std::string("<HEAD>\n<META NAME=\"copyright\" CONTENT=\"") +
                          CHTMLRenderer::kCopyright + "\">\n";
// The script text sits inside an HTML comment, so a browser that knows no scripts shows nothing of
// it. The closing mark in kEndScript starts with two slashes so that the script engine takes that
// line as a comment too.
const std::string kScript = "<SCRIPT language=\"JavaScript\">\n<!--\n";
const std::string kEndScript = "//-->\n</SCRIPT>\n";
// The writers put these ten hard spaces where a view has an empty text, which keeps the table cell
// from collapsing. A null view or a null address block gets an empty cell instead, and the tests
// below tell the two apart.
const std::string kTen = "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
// The three font tags differ only in COLOR. This one has no such attribute, so its text takes the
// colour of the page around it.
const std::string kFont3 = "<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"3\">";
const std::string kBlueFont3 = "<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"3\" COLOR=\"#336699\">";
const std::string kWhiteFont3 = "<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"3\" COLOR=\"#FFFFFF\">";

// The search goes on one character after the last hit, so overlapping hits count: "aa" is found
// twice in "aaa". An empty piece would match at each position and give the length plus one, so
// pass a text that is not empty.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Hands the new item back after storing it, so a caller can go on filling its fields while the
// list holds the pointer. The tests don't delete such items themselves; they leave that to the
// view.
template <class T>
T* Add(std::list<T*>& list, T* item) {
  list.push_back(item);
  return item;
}

// The expected pages show that a name may stand in any one of the three texts: Name("", "", "Bob")
// is shown as Bob and Name("", "Cy") as Cy. With all three empty there is nothing to show.
CTextItem* Name(const std::string& text, const std::string& text2 = "",
                const std::string& text3 = "") {
  auto* item = new CTextItem;
  item->text = text;
  item->text2 = text2;
  item->text3 = text3;
  return item;
}

// ---------------------------------------------------------------- login

class LoginPage : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so a test may change view_ without touching
  // the others. sslEnabled is left as the view sets it, and the first test relies on that giving
  // the plain form.
  LoginPage() {
    view_.label1 = "Mailbox";
    view_.label2 = "Password";
    view_.label3 = "Log in";
    // This label and the title below are bait: Expected() has neither, so the comparison of the
    // whole page fails if the login writer starts to print one of them.
    view_.label4 = "never shown";
    view_.serverName = "mail.example";
    view_.virtualRoot = "webmail";
    view_.secureRoot = "secure";
    view_.sessionId = "S17";
    view_.SetTitle("never shown");
  }

  // The two arguments fill the only places where the plain and the SSL page differ: the opening of
  // the second form, just before the password field, and the session field after f_playerchoice.
  // The script text comes from the renderer itself, so a comparison checks where the script stands
  // and not what it says.
  std::string Expected(const std::string& secondForm, const std::string& sessionField) const {
    return kDocType + kScript + r_.LoginScript() + kEndScript +
           "<BODY BGCOLOR=\"#FFFFFF\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#FFFFFF\" "
           "onLoad=\"start()\">\n" +
           R"P(<CENTER>
<BR><BR><BR>
<TABLE BGCOLOR="#336699" WIDTH=40% BORDER=3 CELLSPACING=0 CELLPADDING=0>
<TR>
<TD NOWRAP>
<CENTER>

<FORM NAME="login1" onSubmit="return dummySubmit();">
<TABLE BGCOLOR="#336699">
<TR>
<TD NOWRAP>
<TABLE>
<TR>
<TD NOWRAP>
<FONT FACE="Arial, Sans-Serif" SIZE="3"><STRONG>&nbsp;&nbsp; Mailbox &nbsp;&nbsp; </STRONG>
</FONT>
</TD>
<TD NOWRAP>
<INPUT TYPE=TEXT NAME="mailbox">
</TD>
</TR>
<TR>
<TD NOWRAP>
<FONT FACE="Arial, Sans-Serif" SIZE="3"><STRONG>&nbsp;&nbsp; Password &nbsp;&nbsp; </STRONG>
</FONT>
</TD>
<TD NOWRAP>
</FORM>
)P" + secondForm +
           R"P(<INPUT TYPE=PASSWORD NAME="f_password">
<INPUT TYPE=HIDDEN NAME="f_playerchoice">
)P" + sessionField +
           R"P(<INPUT TYPE=HIDDEN NAME="f_mailbox">
</TD>
</TR>
<TR>
<TD NOWRAP>
&nbsp;</TD>
</TR>
<TR>
<TD NOWRAP>
&nbsp;</TD>
<TD NOWRAP>
<INPUT TYPE=BUTTON NAME="Action" VALUE="Log in" onClick="validate_fields(true)">
</TD>
</TR>
</TABLE>
</TD>
</TR>
</TABLE>
</FORM>
</CENTER>
</TD>
</TR>
</TABLE>
</CENTER>
</BODY>
</HTML>
)P";
  }

  CHTMLRenderer r_;
  CLoginView view_;
};

TEST_F(LoginPage, WithoutSslTheSecondFormPostsToTheScriptPage) {
  const std::string page = r_.RenderLoginPage(&view_);
  EXPECT_EQ(page, Expected("\n<FORM NAME=\"login2\" ACTION=\"login.asp\" METHOD=POST "
                           "onSubmit=\"return validate_fields(true);\">\n",
                           "<INPUT TYPE=HIDDEN NAME=\"f_sessionid\" VALUE=\"S17\">\n"));
  // The comparison above takes the script from the renderer and cannot judge its text, so these
  // three searches cover the whole page, script included. The plain form carries no command field,
  // and the login page has neither a head nor a title.
  EXPECT_EQ(page.find("mfcISAPICommand"), std::string::npos);
  EXPECT_EQ(page.find("<HEAD>"), std::string::npos);
  EXPECT_EQ(page.find("<TITLE>"), std::string::npos);
}

// ... from the whole window, whose session cookie the browser keeps to one scheme.
TEST_F(LoginPage, WithSslTheSecondFormGoesToTheSecureExtension) {
  // One server name and root, with the form address they must give.
  struct Case {
    const char* server;
    const char* root;
    const char* action;
  };
  const Case cases[] = {
      {"mail.example", "secure", "https://mail.example/secure/LVWMIsapi.dll?"},
      {"mail.example", "", "https://mail.example//LVWMIsapi.dll?"},
      {"", "", "https:////LVWMIsapi.dll?"},
  };
  view_.sslEnabled = 1;
  // An empty session id drops the VALUE attribute altogether instead of writing an empty one;
  // compare the session field expected here with the one in the test before.
  view_.sessionId = "";
  for (const Case& c : cases) {
    view_.serverName = c.server;
    view_.secureRoot = c.root;
    // Besides its address the SSL form has TARGET="_top" and the hidden command field, and its
    // onSubmit text ends without the semicolon that the plain form has. The comparison is byte for
    // byte, so that small difference counts.
    EXPECT_EQ(r_.RenderLoginPage(&view_),
              Expected(std::string("\n<FORM NAME=\"login2\" ACTION=\"") + c.action +
                           "\" METHOD=POST onSubmit=\"return validate_fields(true)\" TARGET=\"_top\">\n"
                           "<INPUT TYPE=HIDDEN NAME=\"mfcISAPICommand\" VALUE=\"ValidateLogin\">\n",
                       "<INPUT TYPE=HIDDEN NAME=\"f_sessionid\">\n"))
        << c.action;
  }
}

TEST_F(LoginPage, ANullViewGivesTheFormsWithEmptyLabels) {
  // A null view takes the plain form. The two blanks in the middle of the first search text are
  // those on either side of the missing label, and the button loses its VALUE attribute just as
  // the empty session field does.
  const std::string page = r_.RenderLoginPage(nullptr);
  EXPECT_NE(page.find("<STRONG>&nbsp;&nbsp;  &nbsp;&nbsp; </STRONG>"), std::string::npos);
  EXPECT_NE(page.find("ACTION=\"login.asp\""), std::string::npos);
  EXPECT_NE(page.find("<INPUT TYPE=BUTTON NAME=\"Action\" onClick=\"validate_fields(true)\">"),
            std::string::npos);
}

// ---------------------------------------------------------------- navigation bar

CLinkItem* NavLink(int isImage, const std::string& text, const std::string& url) {
  // An icon carries the text as its alternative text, a text link as its visible text; both show
  // it in the status line. Building the two with the same address makes them a pair for one row of
  // the bar.
  auto* link = new CLinkItem;
  link->isImage = isImage;
  link->url = url;
  if (isImage != 0) {
    link->image = "nav.gif";
    link->altText = text;
  } else {
    link->text = text;
  }
  link->statusText = text;
  return link;
}

TEST(NavBarPage, EntryRowsFollowTheirFlagsAndSpacersUseNone) {
  CHTMLRenderer r;
  CNavBarView view;
  view.SetTitle("Navigation");
  const char* urls[] = {"logout.asp", "JavaScript:DisplayMsgList()", "help.html", "about.asp", "",
                        "utilities.html"};
  // A flag of 1 writes the text link first, in a cell across three columns, and 0 writes the icon
  // first. The fifth entry has an empty address and so becomes a spacer row, which uses up no
  // flag.
  const int flags[] = {1, 1, 1, 1, 0, 0};
  for (int i = 0; i < 6; ++i) {
    view.textLinks.push_back(NavLink(0, "T" + std::to_string(i), urls[i]));
    view.iconLinks.push_back(NavLink(1, "I" + std::to_string(i), urls[i]));
    view.linkFlags[i] = flags[i];
  }
  // Only the last icon gets a target. The expected link shows the attribute between the address
  // and the mouse handlers, and its text link stays without one, so the two links of a row are
  // written independently.
  view.iconLinks.back()->target = "_blank";
  // The expected link shows its status text while the mouse is over it and clears it on leaving.
  // The writer takes both from the item: for entry 2 the status text is "T2" and so is the visible
  // text.
  const auto textLink = [](int i, const char* url) {
    return std::string("<A HREF=\"") + url + "\" onMouseOver=\"window.status='T" +
           std::to_string(i) + "'; return true\" onMouseOut=\"window.status=''; return true\">" +
           kWhiteFont3 + "T" + std::to_string(i) + "</FONT>\n</A>\n";
  };
  // Icons get their alternative text in square brackets, "[I2]" for entry 2, and the "images/"
  // folder is put before the bare file name. The target comes in as a ready attribute with its
  // leading blank, or empty.
  const auto iconLink = [](int i, const char* url, const std::string& target) {
    return std::string("<A HREF=\"") + url + "\"" + target + " onMouseOver=\"window.status='I" +
           std::to_string(i) +
           "'; return true\" onMouseOut=\"window.status=''; return true\"><IMG "
           "SRC=\"images/nav.gif\" BORDER=0 ALT=\"[I" +
           std::to_string(i) + "]\"></A>\n";
  };
  std::string rows;
  // The first four entries have flag 1 and share one layout. The spacer and the sixth entry follow
  // outside the loop because each has a layout of its own.
  for (int i = 0; i < 4; ++i) {
    rows += "<TR>\n<TD VALIGN=CENTER ALIGN=RIGHT COLSPAN=3 NOWRAP>\n" + textLink(i, urls[i]) +
            "</TD>\n<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n&nbsp;</TD>\n"
            "<TD VALIGN=BOTTOM ALIGN=CENTER NOWRAP>\n" +
            iconLink(i, urls[i], "") + "</TD>\n</TR>\n";
  }
  rows += "<TR>\n<TD> &nbsp; </TD>\n</TR>\n";
  // The sixth entry is the fifth row written, so it takes the fifth flag (0).
  rows += "<TR>\n<TD VALIGN=BOTTOM ALIGN=LEFT NOWRAP>\n" +
          iconLink(5, urls[5], " TARGET=\"_blank\"") +
          "</TD>\n<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n&nbsp;</TD>\n"
          "<TD VALIGN=CENTER ALIGN=LEFT NOWRAP>\n" +
          textLink(5, urls[5]) + "</TD>\n</TR>\n";

  // Compares the entire page, so added or missing line breaks fail as well. The script text is
  // asked of the renderer and only its place is checked here.
  EXPECT_EQ(r.RenderNavBarPage(&view),
            kDocType + kHead +
                "<LINK REL=StyleSheet HREF=\"stylesheets/navbar.css\" TYPE=\"text/css\">\n"
                "<TITLE>Navigation</TITLE>\n" +
                kScript + r.NavBarScript() + kEndScript +
                "</HEAD>\n"
                "<BODY BGCOLOR=\"#336699\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#FFFFFF\">\n"
                "\n<BR>\n<CENTER>\n"
                "\n<FORM NAME=\"navlinks\" ACTION=\"refresh.asp\" METHOD=POST TARGET=\"content\">\n"
                "<INPUT TYPE=HIDDEN NAME=\"logonstatus\" VALUE=\"logonscreen\">\n"
                "<TABLE WIDTH=100% BORDER=0 CELLSPACING=0 CELLPADDING=0>\n" +
                rows + "</TABLE>\n</FORM>\n</CENTER>\n</BODY>\n</HTML>\n");
}

TEST(NavBarPage, TheShorterListEndsTheWalkAndMissingItemsWriteNothing) {
  CHTMLRenderer r;
  CNavBarView view;
  // With "##" as both colours the body tag is expected to have no attributes at all, as the search
  // for "</HEAD>\n<BODY>\n" shows.
  view.SetBgColor("##");
  view.SetTextColor("##");
  // Four texts meet three icons, and the second text is null. The walk stops after three pairs, so
  // D is not written; B has an icon but no text and gives no row. That leaves A and C, the two
  // rows counted below.
  view.textLinks = {NavLink(0, "A", "a.asp"), nullptr, NavLink(0, "C", "c.asp"),
                    NavLink(0, "D", "d.asp")};
  view.iconLinks = {NavLink(1, "A", "a.asp"), NavLink(1, "B", "b.asp"), NavLink(1, "C", "c.asp")};
  view.linkFlags[0] = 0;
  view.linkFlags[1] = 1;
  const std::string page = r.RenderNavBarPage(&view);
  EXPECT_NE(page.find("</HEAD>\n<BODY>\n"), std::string::npos);
  EXPECT_EQ(Count(page, "<TR>\n"), 2u);
  EXPECT_EQ(page.find("b.asp"), std::string::npos);
  EXPECT_EQ(page.find("d.asp"), std::string::npos);
  // C is the second row written and takes the second flag: text first.
  EXPECT_NE(page.find("<TD VALIGN=CENTER ALIGN=RIGHT COLSPAN=3 NOWRAP>\n<A HREF=\"c.asp\""),
            std::string::npos);
  EXPECT_NE(page.find("<TD VALIGN=BOTTOM ALIGN=LEFT NOWRAP>\n<A HREF=\"a.asp\""),
            std::string::npos);

  // A view without links still gets its table and form, with nothing between the table tags.
  CNavBarView empty;
  const std::string bare = r.RenderNavBarPage(&empty);
  EXPECT_NE(bare.find("CELLPADDING=0>\n</TABLE>\n</FORM>\n"), std::string::npos);
  // Rows past the six configured layouts are written icon first.
  for (int i = 0; i < 8; ++i) {
    // Both lists grow to eight entries while the index modulo six keeps the flags within their six
    // places, so entries 6 and 7 set the first two flags to 1 again. Six rows then have the wide
    // text cell, and the last two, t6 and t7, go icon first.
    empty.textLinks.push_back(NavLink(0, "T", "t" + std::to_string(i) + ".asp"));
    empty.iconLinks.push_back(NavLink(1, "I", "t" + std::to_string(i) + ".asp"));
    empty.linkFlags[i % 6] = 1;
  }
  const std::string many = r.RenderNavBarPage(&empty);
  EXPECT_EQ(Count(many, "COLSPAN=3"), 6u);
  EXPECT_NE(many.find("<TD VALIGN=BOTTOM ALIGN=LEFT NOWRAP>\n<A HREF=\"t7.asp\""),
            std::string::npos);
}

// ---------------------------------------------------------------- message list

CTableRow* MessageRow(int number, const std::string& sender, const std::string& subject,
                      const std::string& date) {
  // The cells go in the order icon, sender, subject link, date, and tests reach the subject as the
  // third cell, so keep that order. There is no cell for the check box: the list writer adds that
  // column itself, in front of the icon.
  auto* row = new CTableRow;
  auto* icon = new CTableCellImage;
  icon->image = "voice.gif";
  icon->altText = "Voice";
  row->cells.push_back(icon);
  auto* from = new CTableCellText;
  from->text = sender;
  row->cells.push_back(from);
  auto* link = new CTableCellReference;
  link->link.text = subject;
  // This text must not reach the page. With useScript set, the link's address is built from the
  // function and its arguments: number 2 gives
  // "JavaScript:OpenMessage('open.asp?f_MsgNum=2&f_BodyNum=0')". The arguments bring their own
  // quotes.
  link->link.url = "Fill in later";
  link->link.target = "content";
  link->link.statusText = "Open";
  link->link.useScript = 1;
  link->link.scriptFunction = "OpenMessage";
  link->link.scriptArgs = "'open.asp?f_MsgNum=" + std::to_string(number) + "&f_BodyNum=0'";
  row->cells.push_back(link);
  auto* when = new CTableCellDate;
  when->text = date;
  row->cells.push_back(when);
  return row;
}

// All of the page down to the end of its head. The five script parts must come in just this order
// inside one script element. The form length is a text: "2" for the filled view of two messages,
// and empty for a null view.
std::string ListHead(CHTMLRenderer& r, const std::string& data, const std::string& mailbox,
                     const std::string& uids, const std::string& formLength) {
  return kDocType + kHead +
         "<LINK REL=StyleSheet HREF=\"stylesheets/tablelist.css\" TYPE=\"text/css\">\n" + kScript +
         r.CallHeaderScript(data, mailbox, uids) + r.AppendFormatScript() + r.LocalTimeScript() +
         r.WatchListDatesScript() + r.OpenMessageScript(formLength) + kEndScript + "</HEAD>\n";
}

// This second script element stands after the table, so the rows are already part of the document
// when the browser runs it. A page for a null view, which has no table, is expected to end with it
// too.
std::string ListTail(CHTMLRenderer& r) {
  return kScript + r.ListDatesScript() + r.RestoreCheckBoxesScript() + kEndScript + "</BODY>\n</HTML>\n";
}

TEST(TableListPage, TitlesRowsAndEveryCellKind) {
  CHTMLRenderer r;
  CTableListView view;
  // Six titles go in but five columns come out, so "Sixth" must be missing from the expected page.
  // The two empty titles still get their narrow cells, which head the check boxes and the icons.
  for (const char* title : {"", "", "From", "Subject", "Date", "Sixth"}) view.headers.push_back(title);
  view.rows.push_back(MessageRow(2, "Ann", "Hello", "Mon, 14 Dec 1998 10:00:00 -0500"));
  CTableRow* second = MessageRow(1, "Bob", "Fax", "Tue, 15 Dec 1998 11:00:00 +0100");
  // An embedded table writes no subject cell; an unknown cell type writes nothing.
  static_cast<CTableCellReference*>(*std::next(second->cells.begin(), 2))->nested = 1;
  // The type number 7 stands for none of the cells the writer knows. Nothing of it may appear
  // between the date of the second row and the end of that row.
  second->cells.push_back(new CTableCell(7));
  view.rows.push_back(second);
  // Decides the argument of callheader in onLoad: 1 gives true here, while the views in EdgeViews,
  // which leave it alone, give false.
  view.isFirstList = 1;
  view.msgListData = "2|1";
  view.msgUidList = "20,10,";
  view.mailboxNumber = "4711";
  // Sets the width of the sender column: 7 becomes WIDTH=77, eleven for each unit, both in the
  // title row and in the message rows. EdgeViews shows the other end, where an unset length gives
  // WIDTH=0.
  view.maxSenderLen = 7;
  view.messageCount = 2;

  const auto title = [](const std::string& text, const std::string& attributes) {
    return "<TD " + attributes +
           " NOWRAP>\n<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"2\" COLOR=\"#FFFFFF\"><STRONG>" + text +
           "</STRONG>\n</FONT>\n</TD>\n";
  };
  // Unlike the other cells, a date cell is written without any line break, so "</TR>" follows it
  // directly. Its class marks it out as a date for the page's scripts.
  const auto date = [](const std::string& text) {
    return "<TD NOWRAP><FONT CLASS=LocalDate FACE=Arial, Sans-Serif SIZE=3>" + text + "</FONT></TD>";
  };
  const std::string icon =
      "<TD VALIGN=CENTER ALIGN=CENTER WIDTH=50 NOWRAP>\n<IMG SRC=\"images/voice.gif\" BORDER=0 "
      "ALT=\"[Voice]\"></TD>\n";
  const auto sender = [](const std::string& name) {
    return "<TD VALIGN=CENTER ALIGN=LEFT WIDTH=77 NOWRAP>\n" + kFont3 + name + "</FONT>\n</TD>\n";
  };
  // The value falls from row to row: 2 in the first of two rows and 1 in the second.
  const auto check = [](int value) {
    return "<TD VALIGN=CENTER ALIGN=CENTER WIDTH=50 NOWRAP>\n<INPUT TYPE=CHECKBOX NAME=\"chk\" "
           "VALUE=\"" +
           std::to_string(value) + "\">\n</TD>\n";
  };

  // The first message row is white and the second yellowish, and Bob's row goes from sender to
  // date because its embedded subject cell is left out. The data given to the view appear in the
  // script at the top; the hidden fields of dummyForm are written without values.
  EXPECT_EQ(
      r.RenderTableListPage(&view),
      ListHead(r, "2|1", "4711", "20,10,", "2") +
          "<BODY BGCOLOR=\"#FFFFFF\" onLoad=\"callheader(true)\">\n"
          "<P>\n<FORM NAME=\"dummyForm\" ACTION=\"header.asp\" METHOD=POST TARGET=\"header\">\n"
          "<INPUT TYPE=HIDDEN NAME=\"MsgListData\">\n<INPUT TYPE=HIDDEN NAME=\"MailboxNo\">\n"
          "<INPUT TYPE=HIDDEN NAME=\"InitialCookieSize\">\n"
          "<INPUT TYPE=HIDDEN NAME=\"BrowserVersion\">\n</FORM>\n"
          "\n<FORM NAME=\"TableList\" ACTION=\"refresh.asp\" METHOD=POST TARGET=\"content\">\n"
          "<CENTER>\n<TABLE WIDTH=100% CELLSPACING=2 CELLPADDING=2>\n"
          "<TR BGCOLOR=\"#336699\">\n" +
          title("", "VALIGN=CENTER ALIGN=LEFT WIDTH=2") +
          title("", "VALIGN=CENTER ALIGN=LEFT WIDTH=2") +
          title("From", "VALIGN=TOP ALIGN=LEFT WIDTH=77") +
          title("Subject", "VALIGN=TOP ALIGN=LEFT WIDTH=290") + title("Date", "VALIGN=TOP ALIGN=LEFT") +
          "</TR>\n"
          "<TR BGCOLOR=\"#FFFFFF\">\n" +
          check(2) + icon + sender("Ann") +
          "<TD VALIGN=TOP ALIGN=LEFT WIDTH=290 NOWRAP>\n<A HREF=\"JavaScript:OpenMessage('open.asp?"
          "f_MsgNum=2&f_BodyNum=0')\" onMouseOver=\"window.status='Open'; return true\" "
          "onMouseOut=\"window.status=''; return true\">" +
          kBlueFont3 + "Hello</FONT>\n</A>\n</TD>\n" + date("Mon, 14 Dec 1998 10:00:00 -0500") +
          "</TR>\n<TR BGCOLOR=\"#FFFFCC\">\n" + check(1) + icon + sender("Bob") +
          date("Tue, 15 Dec 1998 11:00:00 +0100") +
          "</TR>\n</TABLE>\n</CENTER>\n</FORM>\n" + ListTail(r));
}

TEST(TableListPage, EveryTableAfterTheFirstHoldsSixRowsAndColoursRunOn) {
  CHTMLRenderer r;
  CTableListView view;
  view.headers = {"a", "b"};
  // Thirteen rows split as 5, 6 and 2. The title row is written only once and takes a place in the
  // first table, so that table has room for five messages and each later one for six.
  for (int i = 13; i >= 1; --i) view.rows.push_back(MessageRow(i, "S", "T", "D"));
  const std::string page = r.RenderTableListPage(&view);
  const std::string table = "<TABLE WIDTH=100% CELLSPACING=2 CELLPADDING=2>\n";
  EXPECT_EQ(Count(page, table), 3u);
  EXPECT_EQ(Count(page, "</TABLE>\n"), 3u);
  EXPECT_EQ(Count(page, "<TR BGCOLOR=\"#336699\">"), 1u);

  // Which row each table holds, and the colour and value of every row.
  std::string layout;
  size_t at = 0;
  int expectedValue = 13;
  for (int row = 1; row <= 13; ++row) {
    // The search text stops after "#FFFF", so it matches both message row colours, FFFFFF and
    // FFFFCC, and skips the blue title row.
    const size_t next = page.find("<TR BGCOLOR=\"#FFFF", at);
    ASSERT_NE(next, std::string::npos);
    // A row that comes directly after a table tag begins a new table and gets a bar in the layout.
    // The first table's tag is followed by the title row, so the first message gets none.
    if (page.compare(next - table.size(), table.size(), table) == 0 && row > 1) layout += "|";
    // The 21 characters are the start of a row tag up to the closing quote of a white colour; any
    // other row counts as yellow.
    layout += page.compare(next, 21, "<TR BGCOLOR=\"#FFFFFF\"") == 0 ? "W" : "Y";
    // Searches from the current row onwards, so a value that occurs only earlier fails. The
    // closing quote is part of the search text and keeps 3 from matching 13.
    EXPECT_NE(page.find("VALUE=\"" + std::to_string(expectedValue--) + "\"", next),
              std::string::npos);
    at = next + 1;
  }
  // The sixth row opens the second table with yellow although a new table begins there: the colour
  // follows the number of the row in the whole page and not its place in its table.
  EXPECT_EQ(layout, "WYWYW|YWYWYW|YW");
  // Only the first two titles exist, so only two title cells.
  EXPECT_EQ(Count(page, "SIZE=\"2\" COLOR=\"#FFFFFF\"><STRONG>"), 2u);
}

TEST(TableListPage, EdgeViews) {
  CHTMLRenderer r;
  CTableListView empty;
  // An empty view still gets the title row, without cells, and the closing tags; the second script
  // element follows at once.
  const std::string page = r.RenderTableListPage(&empty);
  EXPECT_NE(page.find("<TR BGCOLOR=\"#336699\">\n</TR>\n</TABLE>\n</CENTER>\n</FORM>\n" + kScript),
            std::string::npos);
  EXPECT_NE(page.find("onLoad=\"callheader(false)\""), std::string::npos);

  CTableListView zero;
  zero.headers = {"", "", "From"};
  zero.rows.push_back(MessageRow(1, "S", "T", "D"));
  const std::string narrow = r.RenderTableListPage(&zero);
  // The two hits are the "From" title and the sender cell of the one row, which must agree on
  // their width even when it is zero.
  EXPECT_EQ(Count(narrow, "ALIGN=LEFT WIDTH=0 NOWRAP"), 2u);

  // For a null view the head and the closing script stay, but the forms and the table are gone and
  // the background colour is empty.
  EXPECT_EQ(r.RenderTableListPage(nullptr),
            ListHead(r, "", "", "", "") +
                "<BODY BGCOLOR=\"\" onLoad=\"callheader(false)\">\n" + ListTail(r));
}

// Each row's link is what the link writer makes of it alone, however the
// rows' links differ from one another.
TEST(TableListPage, EveryRowsLinkIsItsOwnLinkEscaped) {
  CHTMLRenderer r;
  CTableListView view;
  view.headers = {"", "", "From", "Subject", "Date"};
  // The link fields that vary from row to row; all other fields are the same for the eight rows.
  struct Case {
    const char *status, *outStatus, *function, *args, *text;
    int useScript, isImage;
  };
  // Neighbouring rows share some fields and differ in others, so a writer that reused parts of the
  // link before would be caught. The last case repeats the status and function of the first with
  // new arguments, after an image and a plain address have come between. The second one's text has
  // control bytes and the characters that HTML must escape.
  const Case cases[] = {
      {"Open", "", "OpenMessage", "'open.asp?f_MsgNum=3&f_BodyNum=0'", "Plain", 1, 0},
      {"Open", "", "OpenMessage", "'a\x01b'", "marks \x01 and \x02 <&>", 1, 0},
      {"It's \"<b>\"", "out\n&", "OpenMessage", "'x'", "Changed status", 1, 0},
      {"It's \"<b>\"", "out\n&", "Other", "'y'", "Changed function", 1, 0},
      {"", "", "OpenMessage", "'z'", "No status", 1, 0},
      {"Open", "", "OpenMessage", "'i'", "An image", 1, 1},
      {"Open", "", "", "", "By address", 0, 0},
      {"Open", "", "OpenMessage", "'open.asp?f_MsgNum=1&f_BodyNum=0'", "Back to the first", 1, 0},
  };
  std::string expected;
  int number = 0;
  for (const Case& c : cases) {
    CTableRow* row = MessageRow(++number, "S", "T", "D");
    // The cast is not checked at run time and relies on MessageRow putting the subject link third.
    // The reference lets the changes below reach the cell that the row will hand to the view.
    CLinkItem& link = static_cast<CTableCellReference*>(*std::next(row->cells.begin(), 2))->link;
    link.statusText = c.status;
    link.outStatusText = c.outStatus;
    link.scriptFunction = c.function;
    link.scriptArgs = c.args;
    link.text = c.text;
    link.useScript = c.useScript;
    link.isImage = c.isImage;
    link.image = "pic.gif";
    link.mediaType = "audio";
    expected += "<TD VALIGN=TOP ALIGN=LEFT WIDTH=290 NOWRAP>\n";
    // The expected text comes from the link writer, called for this one link with the list's font
    // and colour. The page must hold the same bytes, however it produces them.
    CHTMLRenderer::AppendLink(expected, link, "Arial, Sans-Serif", "#336699", true);
    expected += "</TD>\n";
    view.rows.push_back(row);
  }
  const std::string page = r.RenderTableListPage(&view);
  std::string links;
  // The opening "<A " matters: the title cell of the subject column has the same attributes but
  // goes on with a font tag, so it is passed over.
  for (size_t at = page.find("<TD VALIGN=TOP ALIGN=LEFT WIDTH=290 NOWRAP>\n<A "); at != std::string::npos;
       at = page.find("<TD VALIGN=TOP ALIGN=LEFT WIDTH=290 NOWRAP>\n<A ", at + 1)) {
    const size_t end = page.find("</A>\n</TD>\n", at);
    ASSERT_NE(end, std::string::npos);
    // The 11 is the length of the end mark just found, "</A>\n</TD>\n", so that each piece
    // includes its closing tags as the expected text does.
    links.append(page, at, end + 11 - at);
  }
  EXPECT_EQ(links, expected);
}

// ---------------------------------------------------------------- open message

CTableCellReference* Part(const std::string& number, const std::string& url,
                          const std::string& mediaType, int nested = 0, int flagged = 1) {
  // A nested part is built as the table type but handed back as a plain reference; a caller that
  // needs the table must cast it and may do so only when it passed a nonzero value for nested.
  CTableCellReference* cell = nested != 0 ? new CTableCellTable : new CTableCellReference;
  cell->link.isImage = 1;
  cell->link.text = number;
  cell->link.image = "part.gif";
  cell->link.altText = "Part " + number;
  cell->link.url = url;
  cell->link.width = "15";
  cell->link.height = "17";
  cell->link.align = "CENTER";
  cell->link.isAttachmentLink = flagged;
  cell->link.useScript = 1;
  cell->link.scriptFunction = "appendFormat";
  // The address doubles as the script argument, so callers pass it with its single quotes. The
  // writer adds the media type as a second argument: "'a'" and "audio" become appendFormat('a',
  // 'audio').
  cell->link.scriptArgs = url;
  cell->link.mediaType = mediaType;
  return cell;
}

class OpenMessagePage : public ::testing::Test {
 protected:
  // The view starts with one flagged audio part, which is what makes the page open it on load.
  // Tests that want other attachments replace them.
  OpenMessagePage() {
    view_.subjectLabel = "Subject";
    view_.subject = "Hello";
    view_.dateLabel = "Date";
    view_.date = "Mon, 14 Dec 1998 10:00:00 -0500";
    view_.toolbarCaption = "Go to";
    view_.pluginMessage1 = "Plug-in ";
    view_.pluginMessage2 = " cannot play it";
    view_.pluginMessage3 = "third";
    auto* block = new CAddressListView;
    block->fromLabel = "From";
    block->toLabel = "To";
    block->ccLabel = "Cc";
    block->bccLabel = "Bcc";
    block->sender = Name("Ann");
    // Two entries have nothing to show, the null one and the one with empty texts, so the row
    // reads only Bob and Cy. The list of hidden recipients below must leave no trace on the page,
    // and the Cc list stays empty to get the ten spaces.
    block->toList = {Name("", "", "Bob"), nullptr, Name(""), Name("", "Cy")};
    block->bccList = {Name("Hidden")};
    view_.addressBlock = block;
    auto* back = Add(view_.toolbarLinks, new CLinkItem);
    back->text = "Messages";
    back->url = "refresh.asp";
    back->target = "content";
    // A null link in the middle must be skipped without leaving a cell. The one after it has no
    // address and is written as plain text, with the status icon in front of it.
    view_.toolbarLinks.push_back(nullptr);
    Add(view_.toolbarLinks, new CLinkItem)->text = "Here";
    view_.statusIcon = new CTableCellImage;
    view_.statusIcon->image = "arrow.gif";
    view_.attachments = new CTableCellTable;
    view_.attachments->elements.push_back(
        Part("1", "'open.asp?f_MsgNum=5&f_BodyNum=1'", "audio"));
  }

  // Renders anew at each call, so a test can change view_ and simply ask again.
  std::string Page() { return r_.RenderOpenMessagePage(&view_); }

  CHTMLRenderer r_;
  COpenMsgView view_;
};

TEST_F(OpenMessagePage, FilledViewWithOneFlaggedPartOpensItOnLoad) {
  // The end is an argument because the labels differ by one blank: "To" and "From" have a space
  // after the closing tag, the others don't.
  const auto label = [](const std::string& text, const std::string& end) {
    return "<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n" + kFont3 + "&nbsp; <B>" + text + end +
           "</FONT>\n</TD>\n";
  };
  const auto value = [](const std::string& text) {
    return "<TD>" + kFont3 + text + "</FONT>\n</TD></TR>\n";
  };
  // The rows come in the order date, To, Cc, From, subject. The date is turned into local time by
  // a small script inside its cell. The part's address shows up twice, in the onLoad call and in
  // the link, each time followed by its media type.
  EXPECT_EQ(
      Page(),
      kDocType + kHead +
          "<LINK REL=StyleSheet HREF=\"stylesheets/openmsg.css\" TYPE=\"text/css\">" + kScript +
          r_.AppendFormatPluginScript("Plug-in ", " cannot play it", "third", 0) +
          r_.AutoOpenScript() + r_.LocalTimeScript() + kEndScript + "</HEAD>\n" +
          "<BODY BGCOLOR=\"#FFFFFF\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#FFFFFF\" "
          "onLoad=\"AutoOpenMessageScript('open.asp?f_MsgNum=5&f_BodyNum=1', 'audio')\">\n"
          // Toolbar.
          "<TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0>\n<TR>\n"
          "<TD ID=text1 VALIGN=\"CENTER\" ALIGN=\"CENTER\"><B>" +
          kBlueFont3 + "Go to:&nbsp;</FONT>\n</B>\n</TD>\n" +
          "<TD VALIGN=CENTER ALIGN=CENTER NOWRAP>\n<STRONG><A HREF=\"refresh.asp\" "
          "TARGET=\"content\">" +
          kBlueFont3 + "Messages</FONT>\n</A>\n</STRONG>\n&nbsp;</TD>\n" +
          "<TD VALIGN=CENTER ALIGN=CENTER NOWRAP>\n<IMG SRC=\"images/arrow.gif\" BORDER=0 "
          "ALIGN=\"CENTER\"></TD>\n<TD>&nbsp;</TD><TD>&nbsp;</TD>\n" +
          "<TD VALIGN=CENTER ALIGN=LEFT NOWRAP>\n<STRONG>" + kBlueFont3 +
          "Here</FONT>\n</STRONG>\n</TD>\n</TR>\n</TABLE>\n<P>" +
          // Header block.
          "\n<FORM NAME=\"OpenMsgList\" TARGET=\"content\">\n<BR><BR><CENTER>\n"
          "<TABLE WIDTH=40% BORDER=3 CELLSPACING=0 CELLPADDING=0>\n" +
          "<TR BGCOLOR=\"#336699\">\n" + label("Date", ": </B>") + "<TD>" + kScript +
          "var LocalDate = ChangeToLocalTime(\"Mon, 14 Dec 1998 10:00:00 -0500\");\n"
          "document.write(\"<FONT FACE=Arial, Sans-Serif SIZE=3>\" + LocalDate + "
          "\"</FONT>\");\n" +
          kEndScript + "</TD></TR>\n" + "<TR BGCOLOR=\"#336699\">\n" + label("To", ": </B> ") +
          value("&nbsp; Bob<BR>&nbsp; Cy<BR>") + "<TR BGCOLOR=\"#336699\">\n" +
          label("Cc", ": </B>") + value(kTen) + "<TR BGCOLOR=\"#336699\">\n" +
          label("From", ": </B> ") + value("&nbsp; Ann") + "<TR BGCOLOR=\"#336699\">\n" +
          label("Subject", ": </B>") + "<TD>&nbsp; " + kFont3 + "Hello</FONT>\n</TD></TR>\n" +
          // Attachments.
          "<TR BGCOLOR=\"#FFFFCC\">\n<TD COLSPAN=2><INPUT TYPE=HIDDEN NAME=\"WarnFaxDlg\">\n"
          "<TABLE>\n<TR><TD ID=text2 VALIGN=BOTTOM ALIGN=LEFT><B>" +
          kBlueFont3 +
          "&nbsp;1</FONT>\n</B>&nbsp;<A HREF=\"JavaScript:appendFormat('open.asp?f_MsgNum=5&"
          "f_BodyNum=1', 'audio')\"><IMG SRC=\"images/part.gif\" BORDER=0 ALIGN=\"CENTER\" "
          "HEIGHT=\"17\" WIDTH=\"15\" ALT=\"[Part 1]\"></A>\n&nbsp;</TD>\n</TR>\n</TABLE>\n</TD>"
          "</TR>\n" +
          "</TABLE>\n</CENTER>\n</FORM>\n</BODY>\n</HTML>\n");
}

TEST_F(OpenMessagePage, OnlyOneFlaggedPlainPartFirstInTheTableOpensByItself) {
  // Two results are told apart: whether the script defines the opening function, and whether the
  // body calls it on load. The first needs exactly one part, with null elements not counted; the
  // second also needs that part to be flagged, not embedded, and to have an address.
  struct Case {
    const char* what;
    std::list<CTableCellReference*> parts;
    bool function;
    bool handler;
  };
  Case cases[] = {
      {"two parts, the first flagged",
       {Part("1", "'a'", "audio"), Part("2", "'b'", "text")}, false, false},
      {"one unflagged part", {Part("1", "'a'", "audio", 0, 0)}, true, false},
      {"one embedded message", {Part("1", "EMopen.asp", "message", 1)}, true, false},
      {"one part without address", {Part("1", "", "audio")}, true, false},
      {"a null element does not count", {nullptr, Part("1", "'a'", "image")}, true, true},
      {"no parts", {}, false, false},
  };
  // The loop variable is not const because the swap writes to the case. After the swap the view
  // holds the new parts and the case the old ones, which DeleteAll then frees; the last set is
  // left for the view.
  for (Case& c : cases) {
    view_.attachments->elements.swap(c.parts);
    ui_detail::DeleteAll(c.parts);
    const std::string page = Page();
    // Looks for the definition with the word "function" in front, since the name alone would also
    // match the call in onLoad.
    EXPECT_EQ(page.find("function AutoOpenMessageScript") != std::string::npos, c.function)
        << c.what;
    EXPECT_EQ(page.find("onLoad=") != std::string::npos, c.handler) << c.what;
  }
  // The old table must be deleted before the pointer is cleared, as nothing else points to it.
  // Without attachments the row keeps one empty cell.
  delete view_.attachments;
  view_.attachments = nullptr;
  EXPECT_NE(Page().find("<TR><TD ID=text2 VALIGN=BOTTOM ALIGN=LEFT></TD>\n</TR>\n"),
            std::string::npos);
}

// A message of one part has its link on the table itself, shown as its
// one part; a table with parts shows only them.
TEST_F(OpenMessagePage, TheTablesOwnLinkShowsWhenItHasNoParts) {
  const std::string partZero = "appendFormat('open.asp?f_MsgNum=2&f_BodyNum=0', 'text')";
  delete view_.attachments;
  // The cast back to the table type holds only because the last argument is 1 and Part therefore
  // built a table.
  view_.attachments = static_cast<CTableCellTable*>(Part("0", "'open.asp?f_MsgNum=2&f_BodyNum=0'", "text", 1));
  std::string page = Page();
  EXPECT_NE(page.find("&nbsp;0</FONT>\n</B>&nbsp;<A HREF=\"JavaScript:" + partZero + "\">"), std::string::npos) << page;
  EXPECT_EQ(page.find("onLoad="), std::string::npos);  // a text waits for its click
  // One part is enough to make the table's own link disappear, so the address ending in
  // f_BodyNum=0 must be gone from the second page.
  view_.attachments->elements.push_back(Part("1", "'open.asp?f_MsgNum=2&f_BodyNum=1'", "audio"));
  page = Page();
  EXPECT_EQ(page.find(partZero), std::string::npos);
  EXPECT_NE(page.find("f_BodyNum=1', 'audio')"), std::string::npos);
}

TEST_F(OpenMessagePage, OnlyTheValueOneLeavesTheFaxWarningOut) {
  const std::string warning = "FaxInfoDialog.asp?openUrl=";
  // The values around 1 show that the setting is not read as a plain yes or no: 2 and -1 leave the
  // warning in just as 0 does.
  const std::pair<int, bool> cases[] = {{0, true}, {1, false}, {2, true}, {-1, true}};
  for (const auto& [value, shown] : cases) {
    view_.displayFaxDialog = value;
    EXPECT_EQ(Page().find(warning) != std::string::npos, shown) << value;
  }
}

TEST_F(OpenMessagePage, EmptyTextsBecomeTenSpacesAndANullBlockEmptyRows) {
  view_.subject = "";
  view_.date = "";
  std::string page = Page();
  EXPECT_NE(page.find("<TD>&nbsp; " + kFont3 + kTen + "</FONT>"), std::string::npos);
  // The replacement happens before the script is written, so the ten spaces are what the date
  // function receives as its argument.
  EXPECT_NE(page.find("ChangeToLocalTime(\"" + kTen + "\")"), std::string::npos);

  delete view_.addressBlock;
  view_.addressBlock = nullptr;
  delete view_.statusIcon;
  view_.statusIcon = nullptr;
  page = Page();
  // The three rows are To, Cc and From. Without a block they lose label and value alike, and the
  // value cell stays empty instead of getting the ten spaces.
  EXPECT_EQ(Count(page, "<TR BGCOLOR=\"#336699\">\n<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n</TD>\n<TD>" +
                            kFont3 + "</FONT>\n</TD></TR>\n"),
            3u);
  EXPECT_EQ(page.find("arrow.gif"), std::string::npos);
  // With no icon its cell goes too, and the two spacer cells follow the first toolbar link
  // directly.
  EXPECT_NE(page.find("&nbsp;</TD>\n<TD>&nbsp;</TD>"), std::string::npos);
}

TEST(OpenMessagePageNull, SkeletonWithEmptyRows) {
  CHTMLRenderer r;
  // The label half of a row, with no label in it. The row is left open because each use below adds
  // its own value cell and the closing tag.
  const std::string emptyRow = "<TR BGCOLOR=\"#336699\">\n<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n</TD>\n";
  // All five heading rows remain, but the toolbar, the onLoad call and the opening function are
  // gone. The date function gets an empty text here, where an empty date in a real view gives it
  // ten spaces.
  EXPECT_EQ(r.RenderOpenMessagePage(nullptr),
            kDocType + kHead +
                "<LINK REL=StyleSheet HREF=\"stylesheets/openmsg.css\" TYPE=\"text/css\">" +
                kScript + r.AppendFormatPluginScript("", "", "", 0) + r.LocalTimeScript() +
                kEndScript + "</HEAD>\n<BODY BGCOLOR=\"\" TEXT=\"\" LINK=\"\" VLINK=\"\">\n<P>" +
                "\n<FORM NAME=\"OpenMsgList\" TARGET=\"content\">\n<BR><BR><CENTER>\n"
                "<TABLE WIDTH=40% BORDER=3 CELLSPACING=0 CELLPADDING=0>\n" +
                emptyRow + "<TD>" + kScript +
                "var LocalDate = ChangeToLocalTime(\"\");\n"
                "document.write(\"<FONT FACE=Arial, Sans-Serif SIZE=3>\" + LocalDate + "
                "\"</FONT>\");\n" +
                kEndScript + "</TD></TR>\n" + emptyRow + "<TD>" + kFont3 + "</FONT>\n</TD></TR>\n" +
                emptyRow + "<TD>" + kFont3 + "</FONT>\n</TD></TR>\n" + emptyRow + "<TD>" + kFont3 +
                "</FONT>\n</TD></TR>\n" + emptyRow + "<TD>&nbsp; " + kFont3 +
                "</FONT>\n</TD></TR>\n" +
                "<TR BGCOLOR=\"#FFFFCC\">\n<TD COLSPAN=2><INPUT TYPE=HIDDEN NAME=\"WarnFaxDlg\">\n"
                "<TABLE>\n<TR></TR>\n</TABLE>\n</TD></TR>\n"
                "</TABLE>\n</CENTER>\n</FORM>\n</BODY>\n</HTML>\n");
}

// ---------------------------------------------------------------- address list

TEST(AddressListPage, ThreeRowsUnderTheHeading) {
  CHTMLRenderer r;
  CAddressListView view;
  view.SetTitle("Addresses");
  view.toLabel = "To";
  view.ccLabel = "Cc";
  view.fromLabel = "From";
  view.bccLabel = "Bcc";
  view.toList = {Name("A"), Name("", "B")};
  // A sender whose three texts are all empty counts as no sender, so the From cell gets the ten
  // spaces, just like the empty Cc list.
  view.sender = Name("", "", "");
  view.bccList = {Name("Hidden")};
  const std::string page = r.RenderAddressListPage(&view);
  // Here the order is To, Cc, From, and hidden recipients are again left out. Names in a list each
  // end with a line break tag. The Cc row has a blank between its second cell and the font tag
  // that the other two rows lack.
  EXPECT_EQ(page,
            kDocType + kHead + "</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n" +
                "<H2 ALIGN=\"LEFT\">Addresses</H2>\n<BR>\n<CENTER>\n"
                "<TABLE BGCOLOR=\"#336699\" WIDTH=40% BORDER=3 CELLSPACING=0 CELLPADDING=0>\n"
                "<TR> <TD VALIGN=TOP ALIGN=LEFT> <FONT COLOR=\"#FFFFFF\">&nbsp; <B>To: </B></FONT>"
                "</TD> <TD><FONT COLOR=\"#FFFFFF\">&nbsp; A<BR>&nbsp; B<BR></FONT></TD> </TR>\n"
                "<TR> <TD VALIGN=TOP ALIGN=LEFT> <FONT COLOR=\"#FFFFFF\">&nbsp; <B>Cc: </B></FONT>"
                "</TD> <TD> <FONT COLOR=\"#FFFFFF\">" +
                kTen +
                "</FONT></TD> </TR>\n"
                "<TR> <TD VALIGN=TOP ALIGN=LEFT> <FONT COLOR=\"#FFFFFF\">&nbsp; <B>From: </B>"
                "</FONT></TD> <TD><FONT COLOR=\"#FFFFFF\">" +
                kTen + "</FONT></TD> </TR>\n</TABLE>\n</CENTER>\n</BODY>\n</HTML>\n");

  // The view would lose track of the old sender, so it is deleted before the new one is set.
  delete view.sender;
  view.sender = Name("Ann");
  view.SetTitle("");
  const std::string untitled = r.RenderAddressListPage(&view);
  // An empty title removes the whole heading and not only its text. The sender ends with a line
  // break tag on this page, which he doesn't on the open message page.
  EXPECT_NE(untitled.find("<BODY BGCOLOR=\"#FFFFFF\">\n<BR>\n<CENTER>\n"), std::string::npos);
  EXPECT_NE(untitled.find("<FONT COLOR=\"#FFFFFF\">&nbsp; Ann<BR></FONT>"), std::string::npos);
  EXPECT_EQ(r.RenderAddressListPage(nullptr), kDocType + "</HTML>\n");
}

// ---------------------------------------------------------------- button bar and message

CButtonItem* Button(const std::string& label, const std::string& name, const std::string& url,
                    const std::string& confirm, const std::string& alert,
                    const std::string& script, unsigned char submit = 0) {
  // The submit choice can be given only when the button is made; the rest is filled in afterwards.
  // The script text is the beginning of a call up to the opening quote, and the writer adds the
  // arguments and the closing bracket.
  auto* button = new CButtonItem(submit);
  button->label = label;
  button->name = name;
  button->url = url;
  button->scriptArg2 = confirm;
  button->scriptArg3 = alert;
  button->script = script;
  return button;
}

TEST(ButtonBarPage, CaptionAndOneCellPerButton) {
  CHTMLRenderer r;
  CButtonBarView view;
  view.SetBgColor("#FFFFCC");
  view.SetTextColor("#000000");
  view.caption = "Selected";
  // "setURL('" with its address and two messages becomes setURL('delete.asp', 'Delete them?',
  // 'Check one', 'false'). The last argument is the submit choice, so "Compose" ends with 'true'.
  // Empty texts keep their quotes, which holds the number of arguments at four, and the null entry
  // writes no cell.
  view.buttons = {Button("Delete", "delete", "delete.asp", "Delete them?", "Check one", "setURL('"),
                  nullptr,
                  Button("All", "selectall", "", "", "", "check_all_items('"),
                  Button("Compose", "compose", "compose.asp", "", "", "setURL('", 1)};
  const std::string head = kDocType + kHead +
                           "<LINK REL=StyleSheet HREF=\"stylesheets/toolbar.css\" "
                           "TYPE=\"text/css\">\n</HEAD>\n";
  // The opening table tag is not in the page as such but is written by the script, because its
  // spacing is worked out in the browser.
  EXPECT_EQ(r.RenderButtonBarPage(&view),
            head + "<BODY BGCOLOR=\"#FFFFCC\">\n" + r.ButtonBarScriptBlock() +
                "\n<FORM NAME=\"Toolbar\">\n" + kScript +
                "var SpaceVar = cellspacer();\n"
                "document.write(\"<TABLE CELLSPACING =\" + SpaceVar + \", CELLPADDING = 0>\");\n" +
                kEndScript + "<TR>\n<TD>" + kFont3 + "Selected:&nbsp;</FONT>\n</TD>" +
                "<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n<INPUT TYPE=BUTTON NAME=\"delete\" "
                "VALUE=\"Delete\" onClick=\"setURL('delete.asp', 'Delete them?', 'Check one', "
                "'false')\">\n</TD>\n"
                "<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n<INPUT TYPE=BUTTON NAME=\"selectall\" "
                "VALUE=\"All\" onClick=\"check_all_items('', '', '', 'false')\">\n</TD>\n"
                "<TD VALIGN=TOP ALIGN=LEFT NOWRAP>\n<INPUT TYPE=BUTTON NAME=\"compose\" "
                "VALUE=\"Compose\" onClick=\"setURL('compose.asp', '', '', 'true')\">\n</TD>\n"
                "</TR>\n</TABLE>\n</FORM>\n</BODY>\n</HTML>\n");

  CButtonBarView bare;
  const std::string alone = r.RenderButtonBarPage(&bare);
  // The caption cell is written even without a caption, so only its colon and hard space remain.
  EXPECT_NE(alone.find("<TR>\n<TD>" + kFont3 + ":&nbsp;</FONT>\n</TD></TR>\n</TABLE>\n"),
            std::string::npos);
  EXPECT_EQ(r.RenderButtonBarPage(nullptr), head + "<BODY BGCOLOR=\"\">\n</BODY>\n</HTML>\n");
}

TEST(MessagePage, AlertThenBackOrTheList) {
  CHTMLRenderer r;
  CMessageView view;
  view.text = "Mailbox locked";
  view.url = "not used";
  // Builds the expected page around the alert text and the one statement that follows it. The
  // address in the view is in neither, so it must not be written.
  const auto page = [&](const std::string& text, const std::string& next) {
    return kDocType + kHead + kScript + "function doAlert()\n{\nalert(\"" + text + "\");\n" + next +
           "}\n\n" + kEndScript + "</HEAD>\n<BODY onLoad=\"doAlert()\">\n</BODY>\n</HTML>\n";
  };
  // The flag is not set at this point: a view left as it is made sends the browser back. Only a
  // flag of 0 leads to the list, and a null view behaves like that one.
  EXPECT_EQ(r.RenderMessagePage(&view), page("Mailbox locked", "history.back();\n"));
  view.flag = 0;
  EXPECT_EQ(r.RenderMessagePage(&view),
            page("Mailbox locked", "\tdocument.location.href = \"refresh.asp\";\n"));
  EXPECT_EQ(r.RenderMessagePage(nullptr), page("", "\tdocument.location.href = \"refresh.asp\";\n"));
}

// ---------------------------------------------------------------- top bar and new mail

class TopBarPage : public ::testing::Test {
 protected:
  // Fills all the pieces of the bar at once, so each test below takes away or replaces only what
  // it is about.
  TopBarPage() {
    view_.SetBgColor("#336699");
    view_.SetTextColor("#FFFFFF");
    view_.playerLink = new CLinkItem;
    view_.playerLink->isImage = 1;
    view_.playerLink->url = "player.htm";
    view_.playerLink->target = "_blank";
    view_.playerLink->image = "player.gif";
    view_.helpLink = new CLinkItem;
    view_.helpLink->isImage = 1;
    view_.helpLink->image = "help.gif";
    view_.helpLink->useScript = 1;
    view_.helpLink->scriptFunction = "openWindow";
    view_.helpLink->scriptArgs = "'window.open(help/en/svf.htm,Help,height=370,width=600)'";
    view_.refreshButton = new CButtonItem(0);
    view_.refreshButton->label = "New mail";
    view_.refreshButton->name = "Refresh";
    view_.statusIcon = new CTableCellImage;
    view_.statusIcon->image = "new.gif";
    view_.mailboxText = "Mailbox 4711";
    view_.countText = "3 messages";
    view_.wavOptionText = "Wave";
    view_.vbkOptionText = "Voice blocks";
    view_.formatLabel = "Format";
    view_.newMessages = 1;
    view_.playerChoice = 1;
  }

  std::string Head() const {
    return kDocType + kHead +
           "<LINK REL=StyleSheet HREF=\"stylesheets/topbar.css\" TYPE=\"text/css\">\n" + kScript +
           r_.TopBarScript() + kEndScript + "</HEAD>\n";
  }

  // The player link has no alternative text, and so its image is expected without an ALT
  // attribute.
  static std::string PlayerCell() {
    return "<TD VALIGN=TOP ALIGN=LEFT WIDTH=140 NOWRAP>\n<A HREF=\"player.htm\" TARGET=\"_blank\">"
           "<IMG SRC=\"images/player.gif\" BORDER=0></A>\n</TD>\n";
  }

  std::string Page() { return r_.RenderTopBarPage(&view_); }

  CHTMLRenderer r_;
  CTopBarView view_;
};

// The one text colour of the view is used for the text and for both kinds of links.
const char kBlueBody[] =
    "<BODY BGCOLOR=\"#336699\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#FFFFFF\">\n";

TEST_F(TopBarPage, AfterLoginTheMailboxTheFormatListAndTheButton) {
  // The first row holds the player link, the mailbox and the count, the second the format list
  // with its help link and the button with the icon for new mail. The help address is made of the
  // function name and the arguments in brackets.
  EXPECT_EQ(Page(),
            Head() + kBlueBody + "<TABLE WIDTH=100% BORDER=0 CELLSPACING=0 CELLPADDING=0>\n<TR>\n" +
                PlayerCell() +
                "<TD VALIGN=CENTER ALIGN=LEFT WIDTH=375 NOWRAP>\n"
                "<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"4\"><STRONG>Mailbox 4711</STRONG>\n"
                "</FONT>\n</TD>\n<TD WIDTH=25 NOWRAP>\n</TD>\n"
                "<TD VALIGN=CENTER ALIGN=CENTER NOWRAP>\n"
                "<FONT FACE=\"Arial, Sans-Serif\" SIZE=\"4\"><STRONG><CENTER>3 messages</CENTER>"
                "</STRONG>\n</FONT>\n</TD>\n"
                "</TR>\n<TR>\n<TD WIDTH=140 NOWRAP>\n</TD>\n"
                "\n<FORM NAME=\"topbarinfo\" TARGET=\"newmessageframe\">\n"
                "<TD VALIGN=BOTTOM WIDTH=400 NOWRAP>\n<FONT FACE=\"Arial, Sans-Serif\">"
                "<STRONG>Format</STRONG>\n</FONT>\n&nbsp;&nbsp;"
                "<SELECT NAME=\"VBK_WAV\" SIZE=1 onChange=\"setVoiceFormat()\">\n"
                "<OPTION VALUE=\"WAV\" SELECTED>\nWave&nbsp&nbsp&nbsp&nbsp\n"
                "<OPTION VALUE=\"VBK\">\nVoice blocks&nbsp&nbsp&nbsp&nbsp\n</SELECT>\n"
                "<A HREF=\"JavaScript:openWindow('window.open(help/en/svf.htm,Help,height=370,"
                "width=600)')\"><IMG SRC=\"images/help.gif\" BORDER=0></A>\n"
                "</TD>\n</FORM>\n<TD WIDTH=10 NOWRAP>\n</TD>\n"
                "\n<FORM NAME=\"newmessage\" TARGET=\"content\">\n"
                "<TD VALIGN=BOTTOM ALIGN=CENTER NOWRAP>\n<IMG SRC=\"images/new.gif\" BORDER=0>"
                "<INPUT TYPE=BUTTON NAME=\"Refresh\" VALUE=\"New mail\" onClick=\"getNewMessages()\">\n"
                "</TD>\n</FORM>\n</P></TR>\n</TABLE>\n</BODY>\n</HTML>\n");
}

TEST_F(TopBarPage, BeforeLoginOnlyTheMessageHeading) {
  // The mailbox, the count and the button are still filled in, so this shows that a message text
  // takes precedence over them: only the player link stays beside it.
  view_.messageText = "Welcome to voice mail";
  EXPECT_EQ(Page(),
            Head() + kBlueBody + "<TABLE WIDTH=100% BORDER=0 CELLSPACING=0 CELLPADDING=0>\n<TR>\n" +
                PlayerCell() +
                "<BR><TD VALIGN=TOP ALIGN=CENTER WIDTH=500 NOWRAP>\n"
                "<FONT FACE=\"Arial, Sans-Serif\"><STRONG><H2>Welcome to voice mail</H2></STRONG>\n"
                "</FONT>\n</TABLE>\n</BODY>\n</HTML>\n");
}

TEST_F(TopBarPage, ChoicesAndMissingPieces) {
  // 1 selects the wave option and 0 the other one. A value such as 3 selects neither, and the list
  // is still written.
  const std::tuple<int, bool, bool> choices[] = {{1, true, false}, {0, false, true}, {3, false, false}};
  for (const auto& [choice, wav, vbk] : choices) {
    view_.playerChoice = choice;
    const std::string page = Page();
    EXPECT_EQ(page.find("<OPTION VALUE=\"WAV\" SELECTED>") != std::string::npos, wav) << choice;
    EXPECT_EQ(page.find("<OPTION VALUE=\"VBK\" SELECTED>") != std::string::npos, vbk) << choice;
  }

  view_.newMessages = 0;
  view_.countText = "";
  std::string page = Page();
  EXPECT_EQ(page.find("new.gif"), std::string::npos);
  // Without a count its cell is left out, so the narrow spacer cell is directly followed by the
  // end of the row.
  EXPECT_NE(page.find("<TD WIDTH=25 NOWRAP>\n</TD>\n</TR>\n"), std::string::npos);

  // An empty mailbox text takes the format list and the button with it, although their fields are
  // still filled. Without a player link the first row is left empty.
  view_.mailboxText = "";
  delete view_.playerLink;
  view_.playerLink = nullptr;
  EXPECT_EQ(Page(), Head() + kBlueBody +
                        "<TABLE WIDTH=100% BORDER=0 CELLSPACING=0 CELLPADDING=0>\n<TR>\n</TR>\n"
                        "<TR>\n<TD WIDTH=140 NOWRAP>\n</TD>\n"
                        "\n<FORM NAME=\"topbarinfo\" TARGET=\"newmessageframe\">\n"
                        "</TR>\n</TABLE>\n</BODY>\n</HTML>\n");

  EXPECT_EQ(r_.RenderTopBarPage(nullptr),
            Head() + "<BODY BGCOLOR=\"\" TEXT=\"\" LINK=\"\" VLINK=\"\">\n</BODY>\n</HTML>\n");
}

TEST(NewMailPage, ScriptedPageOrBareColour) {
  CHTMLRenderer r;
  CNewMailView view;
  view.SetBgColor("#336699");
  view.flag = 1;
  view.messageCount = "12";
  view.script = "check_for_new_messages()";
  view.targetFrame = "newmessageframe";
  // The view's script goes into onLoad as it stands, and the message count, a text in this view,
  // becomes the value of the hidden field.
  EXPECT_EQ(r.RenderNewMailPage(&view),
            kDocType + kHead + kScript + r.NewMailScript() + kEndScript + "</HEAD>\n" +
                "<BODY BGCOLOR=\"#336699\" onLoad=\"check_for_new_messages()\">\n"
                "\n<FORM NAME=\"newmail\" TARGET=\"newmessageframe\">\n"
                "<INPUT TYPE=HIDDEN NAME=\"numMessages\" VALUE=\"12\">\n</FORM>\n"
                "</BODY>\n</HTML>\n");
  // With a flag of 0 the head, the script and the form all go, and the colour is written without
  // quotes.
  view.flag = 0;
  EXPECT_EQ(r.RenderNewMailPage(&view),
            kDocType + "<BODY BGCOLOR=#336699>\n</BODY>\n</HTML>\n");
  // A second colour proves that the bare page takes it from the view. The blue expected for a null
  // view below is therefore the writer's own choice.
  view.SetBgColor("#FFFFFF");
  EXPECT_EQ(r.RenderNewMailPage(&view),
            kDocType + "<BODY BGCOLOR=#FFFFFF>\n</BODY>\n</HTML>\n");
  EXPECT_EQ(r.RenderNewMailPage(nullptr),
            kDocType + "<BODY BGCOLOR=#336699>\n</BODY>\n</HTML>\n");
}

// ---------------------------------------------------------------- fax information

// The page without its one script element (what the script does is run in
// page_scripts_test.cpp).
std::string WithoutScript(const std::string& page) {
  // Finds the first script element and cuts it out together with its opening and closing marks. If
  // either mark is missing, the returned text differs from any expected page and shows the page in
  // the failure message.
  const size_t from = page.find(kScript);
  const size_t to = page.find(kEndScript, from);
  if (from == std::string::npos || to == std::string::npos) return "no script element in:\n" + page;
  return page.substr(0, from) + page.substr(to + kEndScript.size());
}

TEST(FaxInfoPage, DialogWithItsTextsAroundItsScript) {
  CHTMLRenderer r;
  CFaxInfoView view;
  const char* texts[] = {"Fax", "fax.gif", "line.gif", "About faxes", "First", "Second",
                         "Open", "Do not warn again", "Last"};
  std::string* fields[] = {&view.faxText1, &view.faxText2, &view.faxText3,
                           &view.faxText4, &view.faxText5, &view.faxText6,
                           &view.faxText7, &view.faxText8, &view.faxText9};
  // The view has nine separate fields, so an array of pointers pairs each with its text by
  // position. They are not shown in that order: the seventh, "Open", is the button label and comes
  // last on the page.
  for (int i = 0; i < 9; ++i) *fields[i] = texts[i];
  view.openFaxUrl = "open.asp?f_MsgNum=4/f_BodyNum=3";
  // The parameter is really a pointer, so both arrays passed in must have nine entries. An empty
  // image name still gives an image tag with the bare folder, but without ALT; otherwise the file
  // name itself is the alternative text.
  const auto page = [&](const char* t[9]) {
    return kDocType + kHead + "<TITLE>" + t[0] + "</TITLE>\n</HEAD>\n" +
           "<LINK REL=StyleSheet HREF=\"stylesheets/faxinfodialog.css\" TYPE=\"text/css\">\n" +
           "<BODY BGCOLOR=\"#FFFFCC\">\n<form name=\"faxInfoDialog\">" + "<TABLE BGCOLOR=\"\" WIDTH=400>\n<TR>\n" +
           "<TD VALIGN=TOP ROWSPAN=2 NOWRAP>\n" +
           (*t[1] != '\0' ? std::string("<IMG SRC=\"images/") + t[1] +
                                "\" BORDER=0 HEIGHT=\"32\" WIDTH=\"32\" ALT=\"[" + t[1] + "]\">"
                          : std::string("<IMG SRC=\"images/\" BORDER=0 HEIGHT=\"32\" WIDTH=\"32\">")) +
           "<br>\n</TD>\n<TD VALIGN=TOP ROWSPAN=2 NOWRAP>\n" +
           (*t[2] != '\0' ? std::string("<IMG SRC=\"images/") + t[2] +
                                "\" BORDER=0 HEIGHT=\"295\" WIDTH=\"1\" ALT=\"[" + t[2] + "]\">"
                          : std::string("<IMG SRC=\"images/\" BORDER=0 HEIGHT=\"295\" WIDTH=\"1\">")) +
           "</TD>\n<td id=normalTxt>\n<b>" + t[3] + "</b>\n<p>" + t[4] + "</p>\n<p>" + t[5] +
           "</p><input type=checkbox name=c1>\n\n<b>" + t[7] + "</b><br><br>\n<p>" + t[8] +
           "</p></TD>\n</TR>\n<TR>\n<TD ALIGN=CENTER NOWRAP>\n"
           "&nbsp;<p><input type=\"button\" value=\" " +
           t[6] + " \" onClick=\"openFax(c1.checked);window.close()\"></p>\n</TD>\n</TR>\n" +
           "</TABLE>\n</FORM>\n</BODY>\n</HTML>\n";
  };
  EXPECT_EQ(WithoutScript(r.RenderFaxInfoPage(&view)), page(texts));
  const char* none[9] = {"", "", "", "", "", "", "", "", ""};
  EXPECT_EQ(WithoutScript(r.RenderFaxInfoPage(nullptr)), page(none));
}

TEST(FaxInfoPage, OnlyTheAddressOfABodyPartIsOpened) {
  CHTMLRenderer r;
  // An address for the fax and whether the script may take it over.
  struct Case {
    const char* url;
    bool opened;
  };
  // The accepted addresses share one shape from the first to the last character: the page name, a
  // message number, a slash, and a body part number that may have dots between its digits. So
  // "2.1.10" passes while "3." and ".3" don't, and neither does an ampersand for the slash, a text
  // before or after, or a trailing line break.
  const Case cases[] = {
      {"open.asp?f_MsgNum=4/f_BodyNum=3", true},
      {"open.asp?f_MsgNum=12/f_BodyNum=2.1.10", true},
      {"open.asp?f_MsgNum=5/f_BodyNum=0", true},
      {"", false},
      {"javascript:alert(1)", false},
      {"JavaScript:opener.close()//open.asp?f_MsgNum=1/f_BodyNum=1", false},
      {"http://elsewhere.example/open.asp?f_MsgNum=1/f_BodyNum=1", false},
      {"open.asp?f_MsgNum=4/f_BodyNum=3';alert(1);'", false},
      {"open.asp?f_MsgNum=4/f_BodyNum=3&x=1", false},
      {"open.asp?f_MsgNum=4/f_BodyNum=3.", false},
      {"open.asp?f_MsgNum=4/f_BodyNum=.3", false},
      {"open.asp?f_MsgNum=/f_BodyNum=3", false},
      {"open.asp?f_MsgNum=4&f_BodyNum=3", false},
      {"open.asp?f_MsgNum=4/f_BodyNum=3\n", false},
      {"delete.asp?f_MsgNum=4/f_BodyNum=3", false},
  };
  for (const Case& c : cases) {
    CFaxInfoView view;
    view.openFaxUrl = c.url;
    const std::string page = r.RenderFaxInfoPage(&view);
    // A refused address is replaced by an empty one as a whole and not shortened to its acceptable
    // part.
    const std::string expected = c.opened ? std::string(c.url) : std::string();
    // The text after the address is checked as well: an accepted one is followed by the line that
    // declares RealFaxURL, while after a refused one the test for an empty address comes at once.
    EXPECT_NE(page.find("var faxURL = '" + expected + "';\n" +
                        (c.opened ? "    var RealFaxURL" : "    if (faxURL == '')\n")),
              std::string::npos)
        << c.url;
  }
}

}  // namespace
