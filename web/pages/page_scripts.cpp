// The browser scripts of the web mail window. They keep the message list's
// check marks in the cookie "SCB", add the chosen voice format to the links
// that open parts, warn about browser plug-ins, show message dates in local
// time, poll for new mail, reload frames and guard the login form.
//
// Frames: the top window holds "header" (with "topbar" and
// "newmessageframe"), "navbar" and "content" (with "dataarea" and
// "buttonbar"). Arguments land inside script string literals as they are.
#include "escape.h"
#include "html_renderer.h"

namespace {

// Saves the checked boxes of the list's form "TableList" as the UIDs of the
// same index in MsgUidList, each followed by "&". `list` is the list page's
// window as seen from the page the function is written into. A browser that
// finds the checked boxes itself is asked for them: a script's walk over a
// long list's controls costs 40 ms at 10,000 rows. Each box's value counts
// down to 1 from the number of rows, which gives its index; the walk serves
// where the index is not the box's. The form's length is read once: a
// browser counts the controls again on each read.
// clang-format off
std::string SaveChkBoxesFunction(const std::string& name, const std::string& list) {
  return "function " + name + "()\n"
         "{\n"
         "\tvar uids = " + list + "MsgUidList.split(\",\");\n"
         "\tvar form = " + list + "document.TableList;\n"
         "\tvar saved = \"\";\n"
         "\tvar boxes = form.querySelectorAll ? form.querySelectorAll(\"input[name=chk]:checked\") : null;\n"
         "\tfor (var k = 0; boxes && k < boxes.length; k++) {\n"
         "\t\tvar at = uids.length - 1 - boxes[k].value;\n"
         "\t\tif (form.elements[at] !== boxes[k]) {\n"
         "\t\t\tboxes = null;\n"
         "\t\t\tsaved = \"\";\n"
         "\t\t} else {\n"
         "\t\t\tsaved += uids[at] + \"&\";\n"
         "\t\t}\n"
         "\t}\n"
         "\tif (!boxes) {\n"
         "\t\tvar count = form.length;\n"
         "\t\tfor (var i = 0; i < count; i++) {\n"
         "\t\t\tif (form.elements[i].name == \"chk\" && form.elements[i].checked)\n"
         "\t\t\t\tsaved += uids[i] + \"&\";\n"
         "\t\t}\n"
         "\t}\n"
         "\tdocument.cookie = \"SCB=\" + saved;\n"
         "}\n";
}
// clang-format on

const char kOpenWindow[] = R"JS(function openWindow(func)
{
	var call = "";
	var pastHeight = false;
	for (var i = 0; i < func.length; i++) {
		var c = func.charAt(i);
		if (c == "(") {
			call += "('";
		} else if (c == ",") {
			if (pastHeight) {
				call += ",";
			} else {
				if (func.substr(i + 1, 6) == "height")
					pastHeight = true;
				call += "','";
			}
		} else if (c == ")") {
			call += "')" + func.substring(i + 1);
		} else {
			call += c;
		}
	}
	setTimeout(call, 0);
}
)JS";

const char kAppendFormatList[] = R"JS(function appendFormat(theURL)
{
	var header = parent.parent.header;
	if (!header || !header.topbar || !header.topbar.getNewMessages)
		return;
	theURL += "&f_Format=";
	var form = header.topbar.document.topbarinfo;
	for (var i = 0; i < form.length; i++) {
		var element = form.elements[i];
		if (element.name == "VBK_WAV")
			theURL += element.options[element.selectedIndex].value;
	}
	document.location.href = theURL;
}
)JS";

const char kAppendFormatPartHead[] = R"JS(function isNetscape()
{
	return navigator.appName.indexOf("Netscape") != -1;
}
function findPlugin(suffix)
{
	for (var i = 0; i < navigator.mimeTypes.length; i++) {
		var type = navigator.mimeTypes[i];
		if (type.suffixes.indexOf(suffix) != -1 && type.enabledPlugin)
			return type.enabledPlugin.name;
	}
	return null;
}
function appendFormat(theURL, imgtype)
{
	if (imgtype == "text") {
		var winName = theURL.replace(/[.?&=]/g, "_");
		theURL += "&f_Format=TEXT";
		var textWindow = window.open(theURL, winName, "height=400,width=500,scrollbars=yes,resizable=yes");
		if (textWindow)
			textWindow.focus();
		return;
	}
	if (imgtype == "image" && isNetscape()) {
		var tiffPlugin = findPlugin("tiff");
		if (tiffPlugin != null) {
			if (confirm(plugin_message1 + tiffPlugin + plugin_message2))
				window.open("help/en/qa.htm?#tiff", "Help", "height=370,width=600,scrollbars=yes");
			return;
		}
	}
)JS";

const char kAppendFormatPartFaxWarning[] = R"JS(	if (document.OpenMsgList.WarnFaxDlg.value != 1 && imgtype == "image") {
		var faxURL = "FaxInfoDialog.asp?openUrl=" + theURL.replace("&", "/");
		setTimeout(function () {
			window.open(faxURL, "FaxWarning", "height=330,width=430,scrollbars=no,resizable=yes");
		}, 0);
		return;
	}
)JS";

const char kAppendFormatPartTail[] = R"JS(	theURL += "&f_Format=";
	var form = parent.parent.header.topbar.document.topbarinfo;
	for (var i = 0; i < form.length; i++) {
		var element = form.elements[i];
		if (element.name != "VBK_WAV")
			continue;
		var format = element.options[element.selectedIndex].value;
		if (format == "WAV" && imgtype == "audio" && isNetscape()) {
			for (var j = 0; j < navigator.mimeTypes.length; j++) {
				var type = navigator.mimeTypes[j];
				if (type.suffixes.indexOf("wav") == -1 || !type.enabledPlugin)
					continue;
				var name = type.enabledPlugin.name;
				if ((name.indexOf("LiveAudio") != -1 && parseFloat(navigator.appVersion) < 4.5) ||
				    name.indexOf("QuickTime") != -1) {
					if (confirm(plugin_message1 + name + plugin_message2))
						window.open("help/en/qa.htm?#wav", "Help", "height=370,width=600,scrollbars=yes");
					return;
				}
			}
		}
		theURL += format;
	}
	document.location.href = theURL;
}
)JS";

const char kAutoOpen[] = R"JS(function AutoOpenMessageScript(messageURL, imageType)
{
	appendFormat(messageURL, imageType);
}
)JS";

const char kLocalTime[] = R"JS(function ParseLocalDate(theDate)
{
	var year = "" + theDate.getYear();
	if (year.length == 2)
		year = "19" + year;
	else if (year.length == 3)
		year = "20" + year.substring(1);
	var month = "" + (theDate.getMonth() + 1);
	if (month.length < 2)
		month = "0" + month;
	var day = "" + theDate.getDate();
	if (day.length < 2)
		day = "0" + day;
	var hours = "" + theDate.getHours();
	if (hours.length < 2)
		hours = "0" + hours;
	var minutes = "" + theDate.getMinutes();
	if (minutes.length < 2)
		minutes = "0" + minutes;
	return year + "/" + month + "/" + day + " " + hours + ":" + minutes;
}
function ChangeToLocalTime(MessageDate)
{
	var index = MessageDate.lastIndexOf("-");
	if (index == -1)
		index = MessageDate.lastIndexOf("+");
	var TimezoneOffsetStr = MessageDate.substr(index, 5);
	if (TimezoneOffsetStr.charAt(3) == "3")
		TimezoneOffsetStr = TimezoneOffsetStr.substring(0, 3) + ".5";
	else
		TimezoneOffsetStr = TimezoneOffsetStr.substring(0, 3);
	var TimeZoneOffSetInt = parseFloat(TimezoneOffsetStr);
	var LocalDate = new Date(MessageDate);
	if (navigator.appName.indexOf("Microsoft Internet Explorer") != -1) {
		var dateStr = LocalDate.toString();
		var sign = dateStr.lastIndexOf("-");
		if (sign == -1)
			sign = dateStr.lastIndexOf("+");
		if (sign != -1) {
			var offset = dateStr.substr(sign, 5);
			var flipped = (offset.charAt(0) == "+" ? "-" : "+") + offset.substring(1);
			var year = dateStr.substring(dateStr.length - 4);
			var head = dateStr.substring(0, sign);
			head = head.substring(0, head.lastIndexOf(" ") + 1);
			LocalDate = new Date(head + year + " " + flipped);
		} else {
			var messageLetter = dateStr.lastIndexOf("D") != -1 ? "D" : (dateStr.lastIndexOf("S") != -1 ? "S" : "");
			var now = new Date();
			var nowOffset = now.getTimezoneOffset() / 60;
			if (parseFloat(navigator.appVersion) < 4.0)
				nowOffset = -nowOffset;
			var nowStr = now.toString();
			var nowLetter = nowStr.indexOf("D") != -1 ? "D" : (nowStr.indexOf("S") != -1 ? "S" : "");
			var HourDifference = TimeZoneOffSetInt + nowOffset;
			if (messageLetter == "D" && nowLetter == "S")
				HourDifference -= 1;
			else if (messageLetter == "S" && nowLetter == "D")
				HourDifference += 1;
			var difference = "" + HourDifference;
			if (difference.substring(difference.length - 2) == ".5")
				difference = difference.substring(0, difference.length - 2) + "30";
			if (HourDifference != 0)
				LocalDate = new Date(MessageDate.substring(0, index) + (HourDifference > 0 ? "+" : "") + difference);
			else
				LocalDate = new Date(MessageDate.substring(0, index));
		}
	}
	// A date the parser rejects has no time (its text, which costs a
	// browser more than the rest, says "Invalid Date" or "NaN").
	if (isNaN(LocalDate.getTime())) {
		LocalDate = new Date(MessageDate.substring(0, index));
		// No date at all (none sent, or none a browser reads): as it came.
		if (isNaN(LocalDate.getTime()))
			return MessageDate;
		return ParseLocalDate(LocalDate) + " (GMT" + TimezoneOffsetStr + ")";
	}
	return ParseLocalDate(LocalDate);
}
)JS";

// Runs in the head of the list: each frame, before the browser lays out
// what the parser added, the dates so far are shown in local time, so no
// date is laid out twice. The last one waits, as its text may not all be
// there yet. No layout is read. The list is a run of sibling tables of six
// rows: each frame goes on from the table it stopped in, past the dates it
// showed there, and asks the browser for each table's dates, so a frame
// visits only what was parsed since, a table at a time (a script's walk
// over every element cost a tenth of a second at 10,000 rows; a live list
// of the document's dates would be counted again from its start after each
// change).
// The list's form is told to keep no state: a browser keeps each check
// box's state in the page's history and passes it between its processes
// (megabytes, seconds at 50,000 rows); the page keeps the ticked boxes
// itself (TL_SaveChkBoxes, restored after the list). The form is looked up
// by name once only: the browser may search the whole document for a
// second element of that name.
const char kWatchListDates[] =
    R"JS(var LocalDates = document.getElementsByTagName && document.getElementsByClassName ? true : null;
var LocalDatesTable = null;
var LocalDatesDone = 0;
var LocalDatesEnd = false;
function LocalDatesNext(table)
{
	for (var next = table.nextSibling; next; next = next.nextSibling)
		if (next.nodeName == "TABLE")
			return next;
	return null;
}
function ShowLocalDates(all)
{
	if (!LocalDatesTable)
		LocalDatesTable = document.getElementsByTagName("TABLE")[0] || null;
	var fonts = [];
	for (var table = LocalDatesTable; table; ) {
		var next = LocalDatesNext(table);
		var dates = table.getElementsByClassName("LocalDate");
		var count = dates.length;
		if (!next && !all && count > LocalDatesDone)
			count--;
		for (var i = LocalDatesDone; i < count; i++)
			fonts.push(dates[i]);
		LocalDatesTable = table;
		LocalDatesDone = count;
		if (next)
			LocalDatesDone = 0;
		table = next;
	}
	for (var f = 0; f < fonts.length; f++)
		fonts[f].textContent = ChangeToLocalTime(fonts[f].textContent);
}
var ListFormStateOff = false;
function ListFormKeepsNoState()
{
	if (ListFormStateOff)
		return;
	var list = document.TableList;
	if (list) {
		list.setAttribute("autocomplete", "off");
		ListFormStateOff = true;
	}
}
function WatchLocalDates()
{
	if (LocalDatesEnd)
		return;
	ListFormKeepsNoState();
	ShowLocalDates(false);
	requestAnimationFrame(WatchLocalDates);
}
if (LocalDates && window.requestAnimationFrame)
	requestAnimationFrame(WatchLocalDates);
)JS";

// Runs where the list has been written: the dates not yet shown in local time.
const char kListDates[] = R"JS((function ()
{
	LocalDatesEnd = true;
	ListFormKeepsNoState();
	if (LocalDates) {
		ShowLocalDates(true);
		return;
	}
	var dates = document.querySelectorAll("font.LocalDate");
	for (var i = 0; i < dates.length; i++)
		dates[i].textContent = ChangeToLocalTime(dates[i].textContent);
})();
)JS";

// Runs where the list has been written: the check boxes exist by then.
const char kRestoreCheckBoxes[] = R"JS((function ()
{
	var uids = MsgUidList.split(",");
	var cookie = document.cookie;
	var start = cookie.indexOf("SCB=");
	if (start == -1)
		return;
	var end = cookie.indexOf(";", start);
	if (end == -1)
		end = cookie.length;
	var checked = cookie.substring(start + 4, end).split("&");
	for (var i = 0; i < checked.length - 1; i++) {
		var entry = parseInt(checked[i], 10);
		var low = 0;
		var high = uids.length - 2;
		while (low <= high) {
			var middle = Math.floor((low + high) / 2);
			if (middle < 1)
				middle = 0;
			var uid = parseInt(uids[middle], 10);
			if (entry == uid) {
				document.TableList.elements[middle].checked = true;
				break;
			}
			if (entry > uid)
				high = middle - 1;
			else
				low = middle + 1;
		}
	}
})();
)JS";

// The form is sent as it is at submit(); its list is then emptied, as a
// browser keeps a field set by a script in the page's history state and
// hands that state between its processes again and again (megabytes for a
// long list).
const char kCallHeaderTail[] = R"JS(		document.dummyForm.submit();
		document.dummyForm.MsgListData.value = "";
	} else if (parent.name == "buttonbar") {
		parent.parent.parent.content.location.href = "refresh.asp";
	} else {
		parent.parent.header.location.href = "header.asp";
	}
}
)JS";

// Its loops over the list read the form's length once, and the browser
// finds the checked boxes itself where it can (see SaveChkBoxesFunction).
const char kButtonBar[] = R"JS(<SCRIPT language="JavaScript">
<!--
function cellspacer()
{
	if (navigator.appName == "Microsoft Internet Explorer")
		return 2;
	if (navigator.appName == "Netscape")
		return 0;
}
function get_checked_items()
{
	var form = parent.dataarea.document.TableList;
	var items = "";
	if (form.querySelectorAll) {
		var boxes = form.querySelectorAll("input:checked");
		for (var k = 0; k < boxes.length; k++)
			items += boxes[k].value + ",";
		return items;
	}
	var count = form.length;
	for (var i = 0; i < count; i++) {
		if (form.elements[i].checked)
			items += form.elements[i].value + ",";
	}
	return items;
}
function check_all_items()
{
	var form = parent.dataarea.document.TableList;
	var count = form.length;
	for (var i = 0; i < count; i++) {
		if (form.elements[i].name == "chk")
			form.elements[i].checked = true;
	}
}
function Uncheck_all_items()
{
	var form = parent.dataarea.document.TableList;
	var count = form.length;
	for (var i = 0; i < count; i++) {
		if (form.elements[i].name == "chk")
			form.elements[i].checked = false;
	}
}
function setURL(url_value, confirm_mess, alert_mess, context)
{
	if ("" + context == "true") {
		parent.parent.content.location.href = url_value;
		return;
	}
	var items = get_checked_items();
	var target = url_value + "?CheckboxIDs=" + items;
	if (items == "" && alert_mess != "") {
		alert(alert_mess);
		return;
	}
	if (confirm_mess == "" || confirm(confirm_mess)) {
		clearChkBoxCookie();
		document.location.href = target;
	}
}
function clearChkBoxCookie()
{
	parent.parent.content.dataarea.document.cookie = "SCB=;";
}
//-->
</SCRIPT>
)JS";

const char kTopBarFunctions[] = R"JS(function getNewMessages()
{
	if (parent.parent.content.dataarea)
		TB_SaveChkBoxes();
	parent.parent.content.location.href = "refresh.asp";
}
function setVoiceFormat()
{
	var list = document.topbarinfo.VBK_WAV;
	parent.newmessageframe.location.href = "set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=" +
		list.options[list.selectedIndex].value;
}
)JS";

const char kNewMail[] = R"JS(var NS4 = document.layers;
var NM_width;
var NM_height;
if (NS4) {
	NM_width = window.innerWidth;
	NM_height = window.innerHeight;
	window.onresize = reDo;
}
function reDo()
{
	if (window.innerWidth != NM_width || window.innerHeight != NM_height) {
		window.location.reload();
		update_message_list();
	}
}
function check_for_new_messages()
{
	var numMessages = document.newmail.numMessages.value;
	setTimeout(function () {
		document.location.href = "check_for_new_mail.asp?numMessages=" + numMessages;
	}, 600000);
}
function update_header()
{
	parent.location.href = "header.asp";
}
function update_message_list()
{
	parent.parent.content.location.href = "refresh.asp";
}
function logout()
{
	parent.location.href = "logout.asp";
}
)JS";

const char kLogin[] = R"JS(var isNav = navigator.appName.indexOf("Netscape") != -1;
var isIE = navigator.appName.indexOf("Microsoft") != -1;
var submitted = false;
function handler(e)
{
	var key = 0;
	if (isNav)
		key = e.which;
	else if (isIE)
		key = window.event.keyCode;
	if (key != 13 || submitted)
		return;
	if (document.login1.mailbox.value == "")
		document.login1.mailbox.focus();
	else if (document.login2.f_password.value == "")
		document.login2.f_password.focus();
	else
		document.login2.f_mailbox.value = document.login1.mailbox.value;
}
function addhandlers(o)
{
	o.onkeydown = handler;
}
function start()
{
	clearChkBoxCookie();
	addhandlers(document.login1.mailbox);
	addhandlers(document.login2.f_password);
	document.login2.f_password.value = "";
	if (isIE)
		document.login1.mailbox.focus();
}
function validate_fields(return_needed)
{
	if (!submitted) {
		document.login2.f_mailbox.value = document.login1.mailbox.value;
		if (document.login1.mailbox.value == "") {
			document.login1.mailbox.focus();
			if (return_needed)
				return false;
		} else if (document.login2.f_password.value == "") {
			document.login2.f_password.focus();
			if (return_needed)
				return false;
		}
		submitted = true;
		document.login2.submit();
	}
	if (return_needed)
		return false;
}
function clearChkBoxCookie()
{
	document.cookie = "SCB=;";
}
function dummySubmit()
{
	if (!submitted && document.login1.mailbox.value != "" && document.login2.f_password.value != "") {
		document.login2.f_mailbox.value = document.login1.mailbox.value;
		submitted = true;
		document.login2.submit();
	}
	return false;
}
window.onpageshow = function (e)
{
	// Back from the secure login's failure the page is the one kept.
	if (e.persisted) {
		submitted = false;
		document.login2.f_password.value = "";
	}
};
)JS";

// A header being drawn again (after each list) has no new-mail frame for a
// moment: the click waits for it, up to 10 s, rather than being lost.
const char kNavBarFunctions[] = R"JS(function setupForm(tries)
{
	if (parent.parent.header && parent.parent.header.newmessageframe)
		document.location.href = "logout.asp";
	else if (parent.parent.header && (tries || 0) < 100)
		setTimeout(function () { setupForm((tries || 0) + 1); }, 100);
}
function DisplayMsgList()
{
	if (parent.content && parent.content.dataarea)
		NB_SaveChkBoxes();
	document.navlinks.submit();
}
)JS";

}  // namespace

std::string CHTMLRenderer::OpenWindowScript() const { return kOpenWindow; }

std::string CHTMLRenderer::AppendFormatScript() const { return kAppendFormatList; }

std::string CHTMLRenderer::AppendFormatPluginScript(const std::string& pluginMessage1,
                                                    const std::string& pluginMessage2,
                                                    const std::string& /*extra*/,
                                                    int noFaxWarning) const {
  std::string text = "var plugin_message1 = \"" + pluginMessage1 + "\";\n" +
                     "var plugin_message2 = \"" + pluginMessage2 + "\";\n" +
                     kAppendFormatPartHead;
  if (noFaxWarning == 0) text += kAppendFormatPartFaxWarning;
  return text + kAppendFormatPartTail;
}

std::string CHTMLRenderer::AutoOpenScript() const { return kAutoOpen; }

std::string CHTMLRenderer::LocalTimeScript() const { return kLocalTime; }

std::string CHTMLRenderer::OpenMessageScript(const std::string& formLength) const {
  return "function OpenMessage(openURL)\n"
         "{\n"
         "\tif (document.TableList.length == \"" + formLength + "\")\n"
         "\t\tTL_SaveChkBoxes();\n"
         "\tdocument.TableList.target = \"content\";\n"
         "\tdocument.TableList.action = openURL;\n"
         "\tdocument.TableList.submit();\n"
         "}\n" +
         SaveChkBoxesFunction("TL_SaveChkBoxes", "");
}

std::string CHTMLRenderer::RestoreCheckBoxesScript() const { return kRestoreCheckBoxes; }

std::string CHTMLRenderer::ListDatesScript() const { return kListDates; }

std::string CHTMLRenderer::WatchListDatesScript() const { return kWatchListDates; }

namespace {

// `put` appends each of the three texts, as they are or escaped.
template <typename Put>
void WriteCallHeader(std::string& out, const Put& put, const std::string& msgListData, const std::string& mailboxNo,
                     const std::string& msgUidList) {
  out += "var MsgUidList = \"";
  put(out, msgUidList);
  out +=
      "\";\n"
      "function callheader(sslLogin)\n"
      "{\n"
      "\tif (sslLogin) {\n"
      "\t\tif (navigator.appName.indexOf(\"Microsoft Internet Explorer\") != -1 &&\n"
      "\t\t    navigator.appVersion.indexOf(\"MSIE\") != -1) {\n"
      "\t\t\tdocument.dummyForm.InitialCookieSize.value = document.cookie.length;\n"
      "\t\t\tdocument.dummyForm.BrowserVersion.value = \"IE\";\n"
      "\t\t}\n"
      "\t\tdocument.dummyForm.MsgListData.value = \"";
  put(out, msgListData);
  out += "\";\n\t\tdocument.dummyForm.MailboxNo.value = \"";
  put(out, mailboxNo);
  out += "\";\n";
  out += kCallHeaderTail;
}

}  // namespace

std::string CHTMLRenderer::CallHeaderScript(const std::string& msgListData,
                                            const std::string& mailboxNo,
                                            const std::string& msgUidList) const {
  std::string out;
  WriteCallHeader(
      out, [](std::string& o, const std::string& t) { o += t; }, msgListData, mailboxNo, msgUidList);
  return out;
}

void CHTMLRenderer::AppendCallHeaderScript(std::string& page, const std::string& msgListData,
                                           const std::string& mailboxNo, const std::string& msgUidList) const {
  WriteCallHeader(
      page, [](std::string& o, const std::string& t) { page_escape::AppendJsString(o, t); }, msgListData, mailboxNo,
      msgUidList);
}

std::string CHTMLRenderer::ButtonBarScriptBlock() const { return kButtonBar; }

std::string CHTMLRenderer::TopBarScript() const {
  return OpenWindowScript() + kTopBarFunctions +
         SaveChkBoxesFunction("TB_SaveChkBoxes", "parent.parent.content.dataarea.");
}

std::string CHTMLRenderer::NewMailScript() const { return kNewMail; }

std::string CHTMLRenderer::LoginScript() const { return kLogin; }

std::string CHTMLRenderer::NavBarScript() const {
  return OpenWindowScript() + kNavBarFunctions +
         SaveChkBoxesFunction("NB_SaveChkBoxes", "parent.content.dataarea.");
}
