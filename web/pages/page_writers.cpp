// The page writers of the framed pages, one per view kind. They read the view
// and never change it. Every text that came from a message, the request or
// the resource library goes through page_escape for the place where it lands;
// addresses, scripts, frame names and colours are the system's own and go as
// they are.
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "escape.h"
#include "html_renderer.h"

namespace esc = page_escape;

namespace {

// The font list is one constant because the page writers pass it to the font tags and the links
// alike, so a change here reaches the whole page set.
const char kFont[] = "Arial, Sans-Serif";
// This stands in for a missing name, date or subject. It is markup already, so it has to be joined
// in after escaping; sent through HtmlText its entities would show as letters.
const char kTenSpaces[] = "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
// The script variable LocalDate must be set earlier in the same page. RenderOpenMessagePage does
// so on the script line just before this one.
const char kWriteLocalDate[] =
    "document.write(\"<FONT FACE=Arial, Sans-Serif SIZE=3>\" + LocalDate + \"</FONT>\");\n";
// A list's date: one script after the list shows all of them in local time,
// as a script per row cost the browser most of its time on a long list.
const char kLocalDateFont[] = "<FONT CLASS=LocalDate FACE=Arial, Sans-Serif SIZE=3>";

// The name goes into the address unescaped, so callers pass a fixed literal without directory or
// extension: "navbar" gives stylesheets/navbar.css.
std::string StyleSheet(const char* name) {
  return std::string("<LINK REL=StyleSheet HREF=\"stylesheets/") + name +
         ".css\" TYPE=\"text/css\">";
}

// The first of the item's three texts that is not empty.
std::string ShownName(const CTextItem* item) {
  // No item counts as an item without a name, so callers need to test for an empty string only.
  if (item == nullptr) return {};
  if (!item->text.empty()) return item->text;
  if (!item->text2.empty()) return item->text2;
  return item->text3;
}

// One line per named item; ten blanks when none has a name.
std::string AddressLines(const std::list<CTextItem*>& items) {
  std::string text;
  for (const CTextItem* item : items) {
    // A null item and one whose three texts are all empty both give an empty name here and add no
    // line.
    const std::string name = ShownName(item);
    if (!name.empty()) text += "&nbsp; " + esc::HtmlText(name) + "<BR>";
  }
  return text.empty() ? kTenSpaces : text;
}

// The name is escaped here, so callers join the result as it is. The address list asks for the
// closing line break; the open message page does without it.
std::string SenderLine(const CTextItem* sender, bool lineBreak) {
  const std::string name = ShownName(sender);
  if (name.empty()) return kTenSpaces;
  return "&nbsp; " + esc::HtmlText(name) + (lineBreak ? "<BR>" : "");
}

// A message date for ChangeToLocalTime, whose result the browser writes into
// the page as markup: escaped for HTML, then for the script string.
std::string DateArgument(const std::string& date) { return esc::JsString(esc::HtmlText(date)); }

// Link of the item with its outside texts escaped; nothing for no item.
std::string SafeLink(const CLinkItem* item, const std::string& face, const std::string& colour) {
  std::string text;
  if (item != nullptr) CHTMLRenderer::AppendLink(text, *item, face, colour, true);
  return text;
}

// A buffer this large is memory of its own, fresh for every page: in huge
// pages its first writes cost a few dozen page faults, not tens of thousands.
void PreferHugePages(std::string& buffer) {
  // The two limits are 2 MiB, the size of a huge page, and 32 MiB, below which the buffer is left
  // alone.
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20, kOwnMapping = std::uintptr_t(32) << 20;
  if (buffer.capacity() < kOwnMapping) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The start is rounded up and the end down to a multiple of 2 MiB, so the advice covers whole
  // huge pages inside the buffer and never memory beside it. A buffer of 33 MiB that begins at 3
  // MiB gives the range from 4 to 36 MiB.
  const std::uintptr_t start = (begin + kHuge - 1) & ~(kHuge - 1), end = (begin + buffer.capacity()) & ~(kHuge - 1);
  // The result is not looked at because this is advice: if the kernel declines, the buffer works
  // with ordinary pages. It has to be given before the first write, since pages that were already
  // touched have had their faults.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// A list's links differ in their script's arguments and their text only:
// the rest of a link's markup, its escaped status texts among it, is made
// once for the rows that share it, by the link writer itself.
class ListLinks {
 public:
  // The face and colour are fixed for the object's life, which is why they are not part of the key
  // that Append compares.
  ListLinks(std::string face, std::string colour) : face_(std::move(face)), colour_(std::move(colour)) {}

  // Adds one link to the page, either from the three stored pieces or in full through AppendLink.
  // Both ways must give the same markup, so a change in how AppendLink treats the arguments or the
  // text has to be followed here.
  void Append(std::string& page, const CLinkItem& link) {
    // The stored pieces are made for script links that are not images; other links go to
    // AppendLink whole.
    if (link.useScript != 1 || link.isImage == 1) {
      CHTMLRenderer::AppendLink(page, link, face_, colour_, true);
      return;
    }
    // One shape is remembered, the last one, so rows that alternate between two functions rebuild
    // it each time. The made_ flag matters for the first link: if its three texts were empty they
    // would equal the still empty key, and no pieces would ever be made for it.
    if (!made_ || link.scriptFunction != function_ || link.statusText != status_ || link.outStatusText != outStatus_)
      Make(link);
    // A shape that could not be split is remembered as well, so later rows of the same shape go
    // straight to AppendLink without another try.
    if (!usable_) {
      CHTMLRenderer::AppendLink(page, link, face_, colour_, true);
      return;
    }
    page += before_;
    // The arguments are the system's own script and go in as they are, while the text two lines on
    // comes from outside and is escaped.
    page += link.scriptArgs;
    page += between_;
    esc::AppendHtmlText(page, link.text);
    page += after_;
  }

 private:
  // The link's markup around a mark for its arguments and one for its text.
  void Make(const CLinkItem& link) {
    // The key is stored before the shape is tried, so that a failed try counts as made too.
    // Another link field that alters the markup of a script link would have to join both this key
    // and the shape below.
    made_ = true;
    function_ = link.scriptFunction;
    status_ = link.statusText;
    outStatus_ = link.outStatusText;
    CLinkItem shape;
    shape.useScript = 1;
    shape.isImage = link.isImage;
    shape.scriptFunction = function_;
    shape.statusText = status_;
    shape.outStatusText = outStatus_;
    // Control characters serve as marks because ordinary link markup does not contain them. They
    // must come through AppendLink unchanged for the split to work.
    shape.scriptArgs = "\x01";
    shape.text = "\x02";
    std::string text;
    CHTMLRenderer::AppendLink(text, shape, face_, colour_, true);
    const size_t args = text.find('\x01'), words = text.find('\x02');
    // The split is accepted only when each mark occurs exactly once and the arguments come before
    // the text. A mark that was dropped, changed or doubled, or that also occurs in a status text,
    // makes the shape unusable instead of cutting the link in the wrong place.
    usable_ = args != std::string::npos && words != std::string::npos && args < words &&
              text.find('\x01', args + 1) == std::string::npos && text.find('\x02', words + 1) == std::string::npos;
    if (!usable_) return;
    // The marks themselves are left out of the pieces. With the marks at positions 1 and 3 of a
    // five-character text, the pieces are character 0, character 2 and character 4.
    before_.assign(text, 0, args);
    between_.assign(text, args + 1, words - args - 1);
    after_.assign(text, words + 1, std::string::npos);
  }

  const std::string face_, colour_;
  // While usable_ is false the three pieces may still hold those of an earlier shape, so they must
  // not be read without testing it.
  bool made_ = false, usable_ = false;
  std::string function_, status_, outStatus_;
  std::string before_, between_, after_;
};

void AppendNumber(std::string& out, int value) {
  // Sixteen characters are enough for any 32-bit int, whose longest form, -2147483648, has eleven.
  // The conversion therefore cannot run out of room and its error code is not read. The digits
  // have no closing zero, so the length comes from the end pointer.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, size_t(end - digits));
}

}  // namespace

// ---------------------------------------------------------------- login

std::string CHTMLRenderer::RenderLoginPage(CLoginView* view) {
  // A default view replaces a missing one, so everything below reads through v and needs no
  // further null test.
  const CLoginView empty;
  const CLoginView& v = view != nullptr ? *view : empty;
  const std::string emptyCell = OpenCell("", "", "", "", "");
  const auto label = [&](const std::string& text) {
    return OpenFont(kFont, "3", "") +
           Strong("&nbsp;&nbsp; " + esc::HtmlText(text) + " &nbsp;&nbsp; ") + CloseFont();
  };

  std::string page = DocType() + OpenScript() + LoginScript() + CloseScript() +
                     OpenBody("#FFFFFF", "#FFFFFF", "start()") + OpenCenter() +
                     "<BR><BR><BR>\n";
  page += OpenTable("#336699", "40%", "3", "0", "0") + OpenRow("##") + emptyCell + OpenCenter();
  // The typed mailbox number has a form of its own, closed before login2 opens because HTML forms
  // cannot nest. The login2 form carries the password and an empty f_mailbox, so the number
  // reaches the server with the password only if a script in the browser copies it over.
  page += OpenForm("login1", "", "return dummySubmit();", "");
  page += OpenTable("#336699", "", "", "", "") + OpenRow("##") + emptyCell +
          OpenTable("##", "", "", "", "");
  page += OpenRow("##") + emptyCell + label(v.label1) + CloseCell() + emptyCell +
          Input("mailbox", "TEXT", "") + CloseCell() + CloseRow();
  page += OpenRow("##") + emptyCell + label(v.label2) + CloseCell() + emptyCell + CloseForm();
  if (v.sslEnabled == 0) {
    page += OpenForm("login2", "login.asp", "return validate_fields(true);", "");
  } else {
    const std::string action = "https://" + esc::HtmlAttribute(v.serverName) + "/" +
                               esc::HtmlAttribute(v.secureRoot) + "/LVWMIsapi.dll?";
    // To the whole window: a browser sends the session cookie of a frame
    // only to the scheme of its window.
    page += OpenForm("login2", action, "return validate_fields(true)", "_top") +
            Input("mfcISAPICommand", "HIDDEN", "ValidateLogin");
  }
  // These fields belong to whichever of the two login2 forms was opened above, so both ways of
  // logging in send the same names.
  page += Input("f_password", "PASSWORD", "") + Input("f_playerchoice", "HIDDEN", "") +
          Input("f_sessionid", "HIDDEN", esc::HtmlAttribute(v.sessionId)) +
          Input("f_mailbox", "HIDDEN", "") + CloseCell() + CloseRow();
  page += OpenRow("##") + emptyCell + "&nbsp;" + CloseCell() + CloseRow();
  // The button is of type BUTTON, which submits nothing by itself; a click runs
  // validate_fields(true), the same check as the form's own submit handler.
  page += OpenRow("##") + emptyCell + "&nbsp;" + CloseCell() + emptyCell +
          Button(esc::HtmlAttribute(v.label3), "Action", "BUTTON", "validate_fields(true)") +
          CloseCell() + CloseRow();
  // The closing tags undo the nesting from the inside out: the table of fields, its cell, row and
  // table, then login2 and the centring, then the outer cell, row and table.
  page += CloseTable() + CloseCell() + CloseRow() + CloseTable() + CloseForm() + CloseCenter() +
          CloseCell() + CloseRow() + CloseTable() + CloseCenter() + CloseBody() + CloseHtml();
  return page;
}

// ---------------------------------------------------------------- navigation bar

std::string CHTMLRenderer::RenderNavBarPage(CNavBarView* view) {
  std::string page = DocType() + OpenHead() + StyleSheet("navbar") + "\n" +
                     Title(view != nullptr ? esc::HtmlText(view->GetTitle()) : "") +
                     OpenScript() + NavBarScript() + CloseScript() + CloseHead();
  page += view != nullptr ? OpenBody(view->GetBgColor(), view->GetTextColor(), "")
                          : OpenBody("", "", "");
  // The form and the table are opened even without a view, so the closing tags at the end need no
  // condition.
  page += "\n<BR>\n" + OpenCenter() + OpenForm("navlinks", "refresh.asp", "", "content") +
          Input("logonstatus", "HIDDEN", "logonscreen") + OpenTable("##", "100%", "0", "0", "0");
  if (view != nullptr) {
    // Counts the rows that got a layout, not the list positions, and serves as the index into
    // linkFlags.
    size_t written = 0;
    auto text = view->textLinks.begin();
    auto icon = view->iconLinks.begin();
    // The two lists are walked in step and pair up by position; the walk ends with the shorter
    // one, and what the longer has left is not shown.
    for (; text != view->textLinks.end() && icon != view->iconLinks.end(); ++text, ++icon) {
      // A missing item drops the row entirely, while an empty address in either item leaves a
      // blank row as a gap in the bar. Neither uses up a layout: with a link, a gap and a link,
      // the second link takes linkFlags[1].
      if (*text == nullptr || *icon == nullptr) continue;
      if ((*text)->url.empty() || (*icon)->url.empty()) {
        page += "<TR>\n<TD> &nbsp; </TD>\n</TR>\n";
        continue;
      }
      const std::string textLink = SafeLink(*text, kFont, "#FFFFFF");
      const std::string iconLink = SafeLink(*icon, "##", "##");
      // Six layouts are configured; rows past them are written icon first.
      const int flag = written < 6 ? view->linkFlags[written] : 0;
      ++written;
      page += "<TR>\n";
      // A non-zero flag puts the text link to the left of the icon, zero puts the icon first.
      if (flag != 0) {
        page += Cell(textLink, "CENTER", "RIGHT", "3", "") + Cell("&nbsp;", "TOP", "LEFT", "", "") +
                Cell(iconLink, "BOTTOM", "CENTER", "", "");
      } else {
        page += Cell(iconLink, "BOTTOM", "LEFT", "", "") + Cell("&nbsp;", "TOP", "LEFT", "", "") +
                Cell(textLink, "CENTER", "LEFT", "", "");
      }
      page += "</TR>\n";
    }
  }
  page += CloseTable() + CloseForm() + CloseCenter() + CloseBody() + CloseHtml();
  return page;
}

// ---------------------------------------------------------------- message list

void CHTMLRenderer::HandOn(std::string& page) {
  // Without a sink the page stays whole and is returned by its writer. With one, nothing goes out
  // until a full piece has collected, so what is written after the last piece is left for the
  // return value.
  if (!sink_ || page.size() < kPagePiece) return;
  // The sink has to take the contents out of the string. Whatever it left would stay at the front
  // and go out again with the next piece.
  sink_(page);
  // Room for one and a half pieces lets the text pass the limit by the row that crosses it without
  // growing the buffer again.
  page.reserve(kPagePiece + kPagePiece / 2);
}

std::string CHTMLRenderer::RenderTableListPage(CTableListView* view) {
  // The sender column gets 11 units of width for each character of the longest sender, so 20
  // characters give "220". The LL constant makes the product 64 bits wide, so it cannot overflow
  // an int.
  const std::string senderWidth =
      view != nullptr ? std::to_string(11LL * view->maxSenderLen) : std::string("0");
  std::string page;
  // A list of a thousand messages is a megabyte: one buffer, grown once;
  // handed on in pieces, each piece's buffer is grown once.
  if (view != nullptr) {
    // An estimate, not a limit; the string still grows if it proves too small. It takes 4096 for
    // the fixed parts, twice the list data and 1100 for each row: 1000 rows with 50000 characters
    // of data give 1204096.
    const std::size_t whole = 4096 + 2 * view->msgListData.size() + 1100 * view->rows.size();
    // With a sink the buffer never has to hold the whole page, so two pieces are the most that is
    // reserved.
    page.reserve(sink_ ? std::min(whole, 2 * kPagePiece) : whole);
  }
  // This must stand between the reserve and the first append: earlier there is no large buffer
  // yet, later its pages have been touched.
  PreferHugePages(page);
  page += DocType() + OpenHead() + StyleSheet("tablelist") + "\n" + OpenScript();
  // A named empty string lets the conditions below yield references. With a literal in its place,
  // each would make a temporary copy of the view's text, and the list data can be large.
  static const std::string kNone;
  AppendCallHeaderScript(page, view ? view->msgListData : kNone, view ? view->mailboxNumber : kNone,
                         view ? view->msgUidList : kNone);
  // The script just written holds the list data and can fill a piece by itself, so it may go out
  // before any row is made.
  HandOn(page);
  page += AppendFormatScript() + LocalTimeScript() + WatchListDatesScript() +
          OpenMessageScript(view != nullptr ? std::to_string(view->messageCount) : "") +
          CloseScript() + CloseHead();
  if (view == nullptr) {
    page += OpenBody("", "##", "callheader(false)");
  } else {
    page += OpenBody(view->GetBgColor(), "##",
                     view->isFirstList != 0 ? "callheader(true)" : "callheader(false)");
    page += "<P>" + OpenForm("dummyForm", "header.asp", "", "header");
    for (const char* name : {"MsgListData", "MailboxNo", "InitialCookieSize", "BrowserVersion"}) {
      page += Input(name, "HIDDEN", "");
    }
    page += CloseForm();
    // The opening tag is kept because every further table of the list begins with the same one.
    const std::string table = OpenTable("##", "100%", "", "2", "2");
    page += OpenForm("TableList", "refresh.asp", "", "content") + OpenCenter() + table;

    struct Column {
      const char* valign;
      const char* width;
    };
    // A null width stands for the sender width, which is known only at run time; an empty one is
    // passed on as it is.
    const Column columns[] = {{"CENTER", "2"}, {"CENTER", "2"}, {"TOP", nullptr}, {"TOP", "290"},
                              {"TOP", ""}};
    page += OpenRow("#336699");
    size_t column = 0;
    for (const std::string& header : view->headers) {
      // There are five column descriptions, so further headers are not shown; this test also keeps
      // the index inside the array.
      if (column == 5) break;
      const Column& c = columns[column++];
      page += Cell(OpenFont(kFont, "2", "#FFFFFF") + Strong(esc::HtmlText(header)) + CloseFont(),
                   c.valign, "LEFT", "", c.width != nullptr ? c.width : senderWidth);
    }
    page += CloseRow();

    // The rows are written piece by piece into the page. A cell is its
    // opening tag, its content and "</TD>\n"; the opening tags and the
    // fixed texts are made once.
    const std::string cellEnd = "</TD>\n";
    const auto cellStart = [&](const char* valign, const char* align, const std::string& width) {
      // An empty cell is made and its ending cut off, which leaves the opening tag. This holds
      // only while Cell ends with exactly the text in cellEnd; if one changes, the other must
      // follow.
      std::string open = Cell("", valign, align, "", width);
      open.resize(open.size() - cellEnd.size());
      return open;
    };
    const std::string checkCell = cellStart("CENTER", "CENTER", "50");
    const std::string textCell = cellStart("CENTER", "LEFT", senderWidth);
    const std::string imageCell = checkCell;
    const std::string linkCell = cellStart("TOP", "LEFT", "290");
    // Indexed by the row number modulo 2. Numbers start at 1, so the first message row is white
    // and the second yellow.
    const std::string rowStart[2] = {OpenRow("#FFFFCC"), OpenRow("#FFFFFF")};
    const std::string rowEnd = CloseRow();
    const std::string fontStart = OpenFont(kFont, "3", ""), fontEnd = CloseFont();
    // The date as text, which the script after the list shows in local time.
    const std::string dateStart = "<TD NOWRAP>" + std::string(kLocalDateFont);
    const std::string dateEnd = "</FONT></TD>";
    const std::string nextTable = CloseTable() + table;
    // Status pictures repeat: each different one is written once.
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> pictures;
    // Looks up a picture by its unescaped address and text, and makes the escaped tag once. The
    // search is linear, which suits a handful of different pictures. The returned reference may
    // become invalid when the next new picture makes the vector grow, so it has to be used at
    // once, as the row loop does.
    const auto picture = [&](const CTableCellImage* image) -> const std::string& {
      for (const auto& known : pictures)
        if (known.first.first == image->image && known.first.second == image->altText) return known.second;
      pictures.push_back({{image->image, image->altText},
                          Image(esc::HtmlAttribute(image->image), esc::HtmlAttribute(image->altText), "", "", "")});
      return pictures.back().second;
    };

    // The check box around its value, made once.
    const std::string box = CheckBox(0);
    // The box is made with the value 0 and cut at the last 0 in its markup. That is the value only
    // as long as CheckBox writes no other 0 after it.
    const size_t valueAt = box.rfind('0');
    const std::string boxStart = box.substr(0, valueAt), boxEnd = box.substr(valueAt + 1);
    ListLinks links(kFont, "#336699");

    int rowsInTable = 1;  // the title row
    int rowNumber = 0;
    // Check boxes count down from the number of rows: three rows get the values 3, 2 and 1.
    int checkValue = static_cast<int>(view->rows.size());
    for (const CTableRow* row : view->rows) {
      // The title row counts in the first table, so that one takes five messages and each later
      // one up to six. Twelve messages are split into 5, 6 and 1. The test comes before the row is
      // written, so no empty table is left at the end.
      if (rowsInTable > 5) {
        page += nextTable;
        rowsInTable = 0;
      }
      ++rowNumber;
      page += rowStart[rowNumber % 2];
      page += checkCell;
      page += boxStart;
      AppendNumber(page, checkValue--);
      page += boxEnd;
      page += cellEnd;
      // A missing row still gets its check box, number and colour, so the values of the other rows
      // do not shift.
      if (row != nullptr) {
        for (const CTableCell* cell : row->cells) {
          if (cell == nullptr) continue;
          // The casts below are unchecked: cellType has to agree with the cell's real class. An
          // unknown type adds nothing to the row.
          switch (cell->cellType) {
            case CTableCell::kText: {
              const auto* text = static_cast<const CTableCellText*>(cell);
              page += textCell;
              page += fontStart;
              esc::AppendHtmlText(page, text->text);
              page += fontEnd;
              page += cellEnd;
              break;
            }
            case CTableCell::kImage: {
              page += imageCell;
              page += picture(static_cast<const CTableCellImage*>(cell));
              page += cellEnd;
              break;
            }
            case CTableCell::kDate: {
              page += dateStart;
              // HTML escaping is enough here because the date stands in the page as text.
              // DateArgument is for a date inside a script string.
              esc::AppendHtmlText(page, static_cast<const CTableCellDate*>(cell)->text);
              page += dateEnd;
              break;
            }
            case CTableCell::kReference: {
              const auto* reference = static_cast<const CTableCellReference*>(cell);
              // A nested reference adds no cell at all, and the break leaves only the switch, so
              // the remaining cells of the row still follow.
              if (reference->nested != 0) break;
              page += linkCell;
              links.Append(page, reference->link);
              page += cellEnd;
              break;
            }
            default: break;
          }
        }
      }
      page += rowEnd;
      ++rowsInTable;
      // Called only after a row is closed, so a piece never ends in the middle of a row.
      HandOn(page);
    }
    page += CloseTable() + CloseCenter() + CloseForm();
  }
  // These scripts have to follow the rows, because the browser runs them as it reaches them and
  // they can find only what was read before.
  page += OpenScript() + ListDatesScript() + RestoreCheckBoxesScript() + CloseScript() + CloseBody() + CloseHtml();
  return page;
}

// ---------------------------------------------------------------- open message

std::string CHTMLRenderer::RenderOpenMessagePage(COpenMsgView* view) {
  // Escapes the label and makes it bold; the flag moves only a blank after the colon, which the To
  // and From labels have.
  const auto labelText = [&](const std::string& label, bool blankAfter) {
    return OpenFont(kFont, "3", "") + "&nbsp; <B>" + esc::HtmlText(label) +
           (blankAfter ? ": </B> " : ": </B>") + CloseFont();
  };

  std::string dateLabel, toLabel, ccLabel, fromLabel, subjectLabel;
  std::string dateText, toText, ccText, fromText, subjectText;
  // The toolbar and the attachments are worked out before any of the page is written, because
  // their result is needed early: the count decides on a script in the head, and onLoad goes into
  // the body tag.
  std::string toolbar, attachmentCell, onLoad;
  int attachmentCount = 0;
  if (view != nullptr) {
    dateLabel = labelText(view->dateLabel, false);
    subjectLabel = labelText(view->subjectLabel, false);
    dateText = view->date.empty() ? kTenSpaces : DateArgument(view->date);
    subjectText = view->subject.empty() ? kTenSpaces : esc::HtmlText(view->subject);
    // Without an address block the labels and texts stay empty; the ten blanks appear only when a
    // block exists but names nobody.
    if (const CAddressListView* block = view->addressBlock) {
      toLabel = labelText(block->toLabel, true);
      ccLabel = labelText(block->ccLabel, false);
      fromLabel = labelText(block->fromLabel, true);
      toText = AddressLines(block->toList);
      ccText = AddressLines(block->ccList);
      fromText = SenderLine(block->sender, false);
    }

    toolbar = OpenTable("##", "", "0", "0", "0") + OpenRow("##");
    toolbar += "<TD ID=text1 VALIGN=\"CENTER\" ALIGN=\"CENTER\"><B>" +
               OpenFont(kFont, "3", "#336699") + esc::HtmlText(view->toolbarCaption) + ":&nbsp;" +
               CloseFont() + "</B>\n" + CloseCell();
    for (const CLinkItem* link : view->toolbarLinks) {
      // A missing link keeps its place as a blank cell, a link without an address is shown as
      // plain bold text, and the rest become real links.
      if (link == nullptr) {
        toolbar += "<TD>&nbsp;</TD>\n";
      } else if (link->url.empty()) {
        toolbar += OpenCell("CENTER", "LEFT", "", "", "") + "<STRONG>" +
                   OpenFont(kFont, "3", "#336699") + esc::HtmlText(link->text) + CloseFont() +
                   "</STRONG>\n" + CloseCell();
      } else {
        toolbar += OpenCell("CENTER", "CENTER", "", "", "") + "<STRONG>" + SafeLink(link, kFont, "#336699") +
                   "</STRONG>\n" + "&nbsp;" + CloseCell();
        // The icon belongs to the message, not to a link, so it is repeated after each real link
        // in the toolbar.
        if (view->statusIcon != nullptr) {
          toolbar += OpenCell("CENTER", "CENTER", "", "", "") +
                     Image(esc::HtmlAttribute(view->statusIcon->image),
                           esc::HtmlAttribute(view->statusIcon->altText), "", "", "CENTER") +
                     CloseCell();
        }
        toolbar += "<TD>&nbsp;</TD>";
      }
    }
    toolbar += CloseRow() + CloseTable();

    std::string autoOpenUrl, autoOpenType;
    attachmentCell = "<TD ID=text2 VALIGN=BOTTOM ALIGN=LEFT>";
    if (view->attachments != nullptr) {
      // A message of a single part has its link on the table itself.
      std::vector<const CTableCellReference*> cells(view->attachments->elements.begin(),
                                                    view->attachments->elements.end());
      // The vector is a copy of the pointers, so the table can be added to it without changing the
      // view.
      if (cells.empty() && !view->attachments->link.url.empty()) cells.push_back(view->attachments);
      for (const CTableCellReference* element : cells) {
        if (element == nullptr) continue;
        const CLinkItem& link = element->link;
        attachmentCell += "<B>" + OpenFont(kFont, "3", "#336699") + "&nbsp;" + esc::HtmlText(link.text) + CloseFont() +
                          "</B>&nbsp;" + SafeLink(&link, "##", "##") + "&nbsp;";
        // Only the first element that is present can be opened automatically, and only if it is
        // not nested, is marked as an attachment and has an address.
        if (element->nested == 0 && attachmentCount == 0 && link.isAttachmentLink != 0 &&
            !link.url.empty()) {
          autoOpenUrl = link.url;
          autoOpenType = link.mediaType;
        }
        // Nested elements count too. A message with one attachment and one nested message
        // therefore reaches 2 and opens nothing by itself.
        ++attachmentCount;
      }
    }
    attachmentCell += "</TD>\n";
    // The address is a script string that the mailbox quotes itself.
    if (!autoOpenUrl.empty() && attachmentCount == 1) {
      onLoad = "AutoOpenMessageScript(" + autoOpenUrl + ", '" + autoOpenType + "')";
    }
  }

  std::string page = DocType() + OpenHead() + StyleSheet("openmsg") + OpenScript();
  if (view != nullptr) {
    // Only 1 turns the fax warning off; the script writer drops it for any non-zero value.
    page += AppendFormatPluginScript(esc::JsString(view->pluginMessage1),
                                     esc::JsString(view->pluginMessage2),
                                     esc::JsString(view->pluginMessage3),
                                     view->displayFaxDialog == 1 ? 1 : 0);
  } else {
    page += AppendFormatPluginScript("", "", "", 0);
  }
  // The load handler is set only when the count is one, so a page that has the handler also gets
  // this script.
  if (attachmentCount == 1) page += AutoOpenScript();
  page += LocalTimeScript() + CloseScript() + CloseHead();
  page += view != nullptr ? OpenBody(view->GetBgColor(), view->GetTextColor(), onLoad)
                          : OpenBody("", "", "");
  page += toolbar + "<P>";
  // The fax dialog reaches this form through its opener by the name OpenMsgList, and the hidden
  // field WarnFaxDlg in it; the names must stay the same in both pages.
  page += OpenForm("OpenMsgList", "", "", "content") + "<BR><BR><CENTER>\n" +
          OpenTable("##", "40%", "3", "0", "0");
  // The label is put into a cell here, but the value must bring its own cell tags.
  const auto row = [&](const std::string& label, const std::string& value) {
    return OpenRow("#336699") + Cell(label, "TOP", "LEFT", "", "") + value + CloseRow();
  };
  const auto fontValue = [&](const std::string& text) {
    return "<TD>" + OpenFont(kFont, "3", "") + text + CloseFont() + "</TD>";
  };
  // The date is turned into local time while the browser reads the page. Without a date the ten
  // blanks go through ChangeToLocalTime as its argument.
  page += row(dateLabel, "<TD>" + OpenScript() + "var LocalDate = ChangeToLocalTime(\"" + dateText +
                             "\");\n" + kWriteLocalDate + CloseScript() + "</TD>");
  page += row(toLabel, fontValue(toText));
  page += row(ccLabel, fontValue(ccText));
  page += row(fromLabel, fontValue(fromText));
  page += row(subjectLabel,
              "<TD>&nbsp; " + OpenFont(kFont, "3", "") + subjectText + CloseFont() + "</TD>");
  // The attachments share one cell across both columns, with a table of their own inside.
  page += OpenRow("#FFFFCC") + "<TD COLSPAN=2>" + Input("WarnFaxDlg", "HIDDEN", "") +
          OpenTable("##", "", "", "", "") + "<TR>" + attachmentCell + CloseRow() + CloseTable() +
          "</TD>" + CloseRow();
  page += CloseTable() + CloseCenter() + CloseForm() + CloseBody() + CloseHtml();
  return page;
}

// ---------------------------------------------------------------- address list

std::string CHTMLRenderer::RenderAddressListPage(CAddressListView* view) {
  if (view == nullptr) return DocType() + CloseHtml();
  // The label is escaped here, the text is not, as it arrives as finished markup. The middle part
  // ends inside a FONT tag, just before the colour that this function supplies, so neither can be
  // changed alone.
  const auto row = [](const std::string& label, const char* between, const std::string& text) {
    return std::string("<TR> <TD VALIGN=TOP ALIGN=LEFT> <FONT COLOR=\"#FFFFFF\">&nbsp; <B>") +
           esc::HtmlText(label) + between + "#FFFFFF\">" + text + "</FONT></TD> </TR>\n";
  };
  const char kBetween[] = ": </B></FONT></TD> <TD><FONT COLOR=\"";
  // Differs from the one above by a single blank before the font tag.
  const char kBetweenCopy[] = ": </B></FONT></TD> <TD> <FONT COLOR=\"";

  std::string page = DocType() + OpenHead() + CloseHead() +
                     OpenBody(view->GetBgColor(), view->GetTextColor(), "") +
                     Heading(esc::HtmlText(view->GetTitle()), "LEFT") + "<BR>\n" + OpenCenter() +
                     OpenTable("#336699", "40%", "3", "0", "0");
  page += row(view->toLabel, kBetween, AddressLines(view->toList));
  page += row(view->ccLabel, kBetweenCopy, AddressLines(view->ccList));
  page += row(view->fromLabel, kBetween, SenderLine(view->sender, true));
  page += CloseTable() + "</CENTER>\n" + CloseBody() + CloseHtml();
  return page;
}

// ---------------------------------------------------------------- button bar and message

std::string CHTMLRenderer::RenderButtonBarPage(CButtonBarView* view) {
  std::string page = DocType() + OpenHead() + StyleSheet("toolbar") + "\n" + CloseHead();
  if (view == nullptr) return page + OpenBody("", "##", "") + CloseBody() + CloseHtml();
  page += OpenBody(view->GetBgColor(), "##", "") + ButtonBarScriptBlock() +
          OpenForm("Toolbar", "", "", "");
  // The browser opens the table itself, with its own cell spacing.
  page += OpenScript() + "var SpaceVar = cellspacer();\n" +
          "document.write(\"<TABLE CELLSPACING =\" + SpaceVar + \", CELLPADDING = 0>\");\n" +
          CloseScript();
  std::string content = "<TD>" + OpenFont(kFont, "3", "") + esc::HtmlText(view->caption) +
                        ":&nbsp;" + CloseFont() + "</TD>";
  for (const CButtonItem* button : view->buttons) {
    if (button == nullptr) continue;
    // The button's script text has to end with the opening quote of the first argument, as the
    // quotes here start by closing it. With "go('" as script, "a.asp" as address and x and y as
    // arguments, a button that does not submit gives go('a.asp', 'x', 'y', 'false'). The last
    // argument is a string, not a boolean.
    const std::string onClick = button->script + button->url + "', '" +
                                esc::JsStringInAttribute(button->scriptArg2) + "', '" +
                                esc::JsStringInAttribute(button->scriptArg3) + "', '" +
                                (button->isSubmit != 0 ? "true" : "false") + "')";
    content += Cell(Button(esc::HtmlAttribute(button->label), esc::HtmlAttribute(button->name),
                           "BUTTON", onClick),
                    "TOP", "LEFT", "", "");
  }
  page += Row(content) + CloseTable() + CloseForm() + CloseBody() + CloseHtml();
  return page;
}

std::string CHTMLRenderer::RenderMessagePage(CMessageView* view) {
  if (view == nullptr) return DocType() + AlertPage("", 0, "") + CloseHtml();
  // The text is escaped for a script string only, without the HTML step that DateArgument adds for
  // dates.
  return DocType() + AlertPage(esc::JsString(view->text), view->flag, view->url) + CloseHtml();
}

// ---------------------------------------------------------------- top bar and new mail

std::string CHTMLRenderer::RenderTopBarPage(CTopBarView* view) {
  std::string page = DocType() + OpenHead() + StyleSheet("topbar") + "\n" + OpenScript() +
                     TopBarScript() + CloseScript() + CloseHead();
  if (view == nullptr) return page + OpenBody("", "", "") + CloseBody() + CloseHtml();
  page += OpenBody(view->GetBgColor(), view->GetTextColor(), "");

  const std::string mailboxText = view->GetMailboxText();
  const std::string countText = view->GetCountText();
  const std::string messageText = view->GetMessageText();
  // Made ahead because both layouts below begin with it; without a player link it is an empty
  // string and adds no cell.
  const std::string playerCell = view->playerLink != nullptr
                                     ? Cell(SafeLink(view->playerLink, kFont, "#FFFFFF"), "TOP", "LEFT", "", "140")
                                     : std::string();

  page += OpenTable("##", "100%", "0", "0", "0") + OpenRow("##");
  // A message text replaces everything else in the bar, so mailbox and count are not shown beside
  // it.
  if (!messageText.empty()) {
    // Before login: one heading; the cell and the row end with the table.
    page += playerCell + "<BR>" + OpenCell("TOP", "CENTER", "", "", "500") +
            OpenFont(kFont, "", "") + Strong("<H2>" + esc::HtmlText(messageText) + "</H2>") +
            CloseFont() + CloseTable();
    return page + CloseBody() + CloseHtml();
  }
  page += playerCell;
  if (!mailboxText.empty()) {
    page += OpenCell("CENTER", "LEFT", "", "", "375") + OpenFont(kFont, "4", "") +
            Strong(esc::HtmlText(mailboxText)) + CloseFont() + CloseCell() +
            OpenCell("", "", "", "", "25") + CloseCell();
  }
  if (!countText.empty()) {
    page += OpenCell("CENTER", "CENTER", "", "", "") + OpenFont(kFont, "4", "") +
            Strong("<CENTER>" + esc::HtmlText(countText) + "</CENTER>") + CloseFont() +
            CloseCell();
  }
  // The second row starts with an empty cell of width 140, the same as the player cell above it,
  // so that the format choice lines up under the mailbox name.
  page += CloseRow() + OpenRow("##") + OpenCell("", "", "", "", "140") + CloseCell();
  page += OpenForm("topbarinfo", "", "", "newmessageframe");
  if (!mailboxText.empty()) {
    // The choice 1 marks WAV and 0 marks VBK; any other value marks neither.
    page += OpenCell("BOTTOM", "", "", "", "400") + OpenFont(kFont, "", "") +
            Strong(esc::HtmlText(view->GetFormatLabel())) + CloseFont() + "&nbsp;&nbsp;" +
            OpenSelect("VBK_WAV", "1", "setVoiceFormat()") +
            Option("WAV", view->playerChoice == 1, esc::HtmlText(view->GetWavOptionText())) +
            Option("VBK", view->playerChoice == 0, esc::HtmlText(view->GetVbkOptionText())) + CloseSelect() +
            SafeLink(view->helpLink, kFont, "#FFFFFF") + CloseCell() + CloseForm() + OpenCell("", "", "", "", "10") +
            CloseCell();
    page += OpenForm("newmessage", "", "", "content") + OpenCell("BOTTOM", "CENTER", "", "", "");
    // The icon needs both a non-zero count and a picture, while the button below appears whether
    // or not there is new mail.
    if (view->newMessages != 0 && view->statusIcon != nullptr) {
      page += Image(esc::HtmlAttribute(view->statusIcon->image),
                    esc::HtmlAttribute(view->statusIcon->altText), "", "", "");
    }
    if (view->refreshButton != nullptr) {
      page += Button(esc::HtmlAttribute(view->refreshButton->label),
                     esc::HtmlAttribute(view->refreshButton->name), "BUTTON", "getNewMessages()");
    }
    page += CloseCell() + CloseForm() + "</P>";
  }
  page += CloseRow() + CloseTable() + CloseBody() + CloseHtml();
  return page;
}

std::string CHTMLRenderer::RenderNewMailPage(CNewMailView* view) {
  // With nothing to announce the page is an empty body in the bar's colour, without script or
  // form.
  if (view == nullptr || view->flag == 0) {
    const std::string colour = view != nullptr ? view->GetBgColor() : "#336699";
    return DocType() + "<BODY BGCOLOR=" + colour + ">\n" + CloseBody() + CloseHtml();
  }
  // The view's script runs as the body's load handler, after the form and its message count have
  // been read.
  return DocType() + OpenHead() + OpenScript() + NewMailScript() + CloseScript() + CloseHead() +
         OpenBody(view->GetBgColor(), view->GetTextColor(), view->GetScript()) +
         OpenForm("newmail", "", "", view->GetTargetFrame()) +
         Input("numMessages", "HIDDEN", esc::HtmlAttribute(view->GetMessageCount())) +
         CloseForm() + CloseBody() + CloseHtml();
}

// ---------------------------------------------------------------- fax information

std::string CHTMLRenderer::RenderFaxInfoPage(CFaxInfoView* view) {
  // A default view replaces a missing one; its texts are used in the same way, so the dialog keeps
  // its full layout.
  const CFaxInfoView empty;
  const CFaxInfoView& v = view != nullptr ? *view : empty;
  // The address comes back from the browser's query string: only a body
  // part's address may be opened, anything else leaves the opener alone.
  const bool openable = esc::IsOpenPartAddress(v.openFaxUrl);

  std::string page = DocType() + OpenHead() + Title(esc::HtmlText(v.faxText1)) + CloseHead() +
                     StyleSheet("faxinfodialog") + "\n";
  // The address is put into a script string, so it is escaped for that as well as checked. A
  // refused address leaves the string empty.
  page += OpenScript() + "function openFax(checkboxValue)\n{\n" + "    var faxURL = '" +
          (openable ? esc::JsString(v.openFaxUrl) : std::string()) + "';\n";
  // Without this early return an empty address would still send the opener to '&f_WarnDlg=0' or
  // '&f_WarnDlg=1'.
  if (!openable) page += "    if (faxURL == '')\n        return;\n";
  // In JavaScript, replace with a plain string changes the first match only: 'part/x=1/2' becomes
  // 'part&x=1/2', and the warning flag is then added at the end.
  page += "    var RealFaxURL = faxURL.replace('/','&');\n"
          "    if(checkboxValue == true)\n"
          "    {\n"
          "        opener.document.OpenMsgList.WarnFaxDlg.value=1;\n"
          "        LocUrl=RealFaxURL+'&f_WarnDlg=1';\n"
          "        opener.location.href=LocUrl;\n"
          "    }\n"
          "    else\n"
          "    {\n"
          "        opener.document.OpenMsgList.WarnFaxDlg.value=0;\n"
          "        LocUrl=RealFaxURL+'&f_WarnDlg=0';\n"
          "        opener.location.href=LocUrl;\n"
          "    }\n"
          "}\n" +
          CloseScript();
  page += OpenBody("#FFFFCC", "##", "") + "<form name=\"faxInfoDialog\">";
  page += OpenTable("", "400", "", "", "") + OpenRow("##");
  // These two texts serve both as the picture's address and as its alternative text.
  const std::string icon = esc::HtmlAttribute(v.faxText2);
  const std::string divider = esc::HtmlAttribute(v.faxText3);
  page += OpenCell("TOP", "", "", "2", "") + Image(icon, icon, "32", "32", "") + "<br>\n" +
          CloseCell();
  page += OpenCell("TOP", "", "", "2", "") + Image(divider, divider, "1", "295", "") + CloseCell();
  page += "<td id=normalTxt>" + std::string("\n<b>") + esc::HtmlText(v.faxText4) + "</b>" +
          "\n<p>" + esc::HtmlText(v.faxText5) + "</p>" + "\n<p>" + esc::HtmlText(v.faxText6) +
          "</p>" + "<input type=checkbox name=c1>\n" + "\n<b>" + esc::HtmlText(v.faxText8) +
          "</b>" + "<br><br>\n" + "<p>" + esc::HtmlText(v.faxText9) + "</p>" + CloseCell();
  page += CloseRow();
  // The handler can name the check box c1 directly because the button stands in the same form. The
  // window closes after openFax returns, also when openFax returned early and left the opener
  // alone.
  page += OpenRow("##") + OpenCell("", "CENTER", "", "", "") +
          "&nbsp;<p><input type=\"button\" value=\"" + " " + esc::HtmlAttribute(v.faxText7) + " " +
          "\" onClick=\"openFax(c1.checked);window.close()\"></p>\n" + CloseCell() + CloseRow();
  page += CloseTable() + CloseForm() + CloseBody() + CloseHtml();
  return page;
}
