// The page scripts run in node against a stand-in for the browser
// (js/browser_stub.js): each test writes the scripts it needs and a scenario
// that drives them and asserts what the browser would do.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "html_renderer.h"
#include "platform/run_command.h"
#include "platform/test_dirs.h"

namespace {

// The fixture ties each test to node. A test passes RunScenario a map of names to script texts
// taken from the renderer, plus JavaScript that loads them with S(name) and runs them in windows
// built by b. The C++ side checks just that node ended well; the checks on behaviour sit in the
// scenario and reach the test log through node's output.
class PageScripts : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps googletest from entering the test body, so a build without
  // VQ_NODE reports these tests as skipped and not as passed.
  void SetUp() override {
#ifndef VQ_NODE
    GTEST_SKIP() << "node is not installed";
#endif
  }

  // Runs the scenario with S(name) giving the script written under that name,
  // b the browser stand-in and assert node's assertions.
  void RunScenario(const std::map<std::string, std::string>& scripts, const std::string& scenario) {
#ifdef VQ_NODE
    // The folder object has to outlive the RunCommand call below, since node reads the scenario
    // and the scripts from it while it runs.
    plat_test::TempFolder folder;
    // A fatal assertion returns from RunScenario alone, not from the test that called it. That is
    // enough while the call is the last statement of each test; code added after it would still
    // run.
    ASSERT_FALSE(folder.path().empty());
    for (const auto& [name, text] : scripts) {
      // Each name becomes a file name, so it must be usable as one, and "scenario" is taken by the
      // file written below. Binary mode keeps the line ends as the renderer gave them. The
      // temporary stream is destroyed at the end of the statement, which flushes and closes the
      // file before node starts.
      std::ofstream(folder / (name + ".js"), std::ios::binary) << text;
    }
    // The prologue declares assert, fs, b and S as constants at the top level, so a scenario that
    // declares one of them again there fails to compile. S reads latin1, which maps every byte to
    // one character; a UTF-8 read would replace bytes that are not valid UTF-8 and change the
    // script under test.
    std::ofstream(folder / "scenario.js")
        << "'use strict';\n"
           "const assert = require('assert');\n"
           "const fs = require('fs');\n"
           "const b = require('" BROWSER_STUB_JS "');\n"
           "const S = (name) => fs.readFileSync(__dirname + '/' + name + '.js', 'latin1');\n"
        << scenario << "\n";
    // TZ=UTC fixes the zone in which JavaScript dates show local time; without it the expected
    // times in the date tests would depend on the machine. Stderr is joined to stdout because node
    // prints a failed assertion there. The paths stand in single quotes for the shell, so spaces
    // are fine but a single quote in a path would end the quoting.
    const std::string command =
        "TZ=UTC '" VQ_NODE "' '" + (folder / "scenario.js") + "' 2>&1";
    std::string output;
    // An assertion that throws in the scenario makes node exit with an error. The captured output
    // is attached so that the failure shows the JavaScript message and stack and not just a false
    // result.
    EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
#else
    (void)scripts;
    (void)scenario;
#endif
  }

  // googletest builds a new fixture object for each test, so no renderer state passes from one
  // test to the next.
  CHTMLRenderer r_;
};

// The text between the SCRIPT lines of a whole script element.
std::string ScriptBody(const std::string& element) {
  // These two strings must match the renderer's wrapper byte for byte, the comment lines and the
  // line ends included. A change of the wrapper there has to be made here as well.
  const std::string open = "<SCRIPT language=\"JavaScript\">\n<!--\n";
  const std::string close = "//-->\n</SCRIPT>\n";
  // compare takes at most the characters the element has, so an element shorter than the opening
  // text, even an empty one, is unequal and returns here. The returned sentence is no valid
  // JavaScript, so a scenario that runs or compiles it stops with a syntax error and cannot pass
  // by running nothing.
  if (element.compare(0, open.size(), open) != 0) return "not a script element";
  // The length test comes first for two reasons: it keeps the subtraction from wrapping below
  // zero, which would make compare throw, and it rules out an element whose opening and closing
  // texts would have to share characters.
  if (element.size() < open.size() + close.size() ||
      element.compare(element.size() - close.size(), close.size(), close) != 0) {
    return "not a script element";
  }
  return element.substr(open.size(), element.size() - open.size() - close.size());
}

// vm.Script parses a script without running it, so this test needs no window or forms and finds
// syntax errors only. Empty arguments are the hard case: a value written into the script without
// quotes would leave a gap such as "x = ;", which does not parse.
TEST_F(PageScripts, EveryScriptCompilesEvenWithEmptyArguments) {
  // The names are listed twice, here and in the loop of the scenario. A script added to this map
  // alone is written to disk but never compiled, and a name added to the loop alone fails when S
  // reads the file. The button bar goes through ScriptBody because its renderer method returns the
  // whole element and not the bare script.
  RunScenario(
      {{"appendFormat", r_.AppendFormatScript()},
       {"plugin", r_.AppendFormatPluginScript("", "", "", 0)},
       {"pluginNoFax", r_.AppendFormatPluginScript("", "", "", 1)},
       {"autoOpen", r_.AutoOpenScript()},
       {"localTime", r_.LocalTimeScript()},
       {"openMessage", r_.OpenMessageScript("")},
       {"restore", r_.RestoreCheckBoxesScript()},
       {"watchDates", r_.WatchListDatesScript()},
       {"dates", r_.ListDatesScript()},
       {"callHeader", r_.CallHeaderScript("", "", "")},
       {"buttonBar", ScriptBody(r_.ButtonBarScriptBlock())},
       {"topBar", r_.TopBarScript()},
       {"newMail", r_.NewMailScript()},
       {"login", r_.LoginScript()},
       {"openWindow", r_.OpenWindowScript()},
       {"navBar", r_.NavBarScript()}},
      R"JS(
const vm = require('vm');
for (const name of ['appendFormat', 'plugin', 'pluginNoFax', 'autoOpen', 'localTime',
                    'openMessage', 'restore', 'watchDates', 'dates', 'callHeader', 'buttonBar', 'topBar', 'newMail',
                    'login', 'openWindow', 'navBar']) {
  new vm.Script(S(name), { filename: name });
}
)JS");
}

// The first two arguments are quoted one by one and everything from the third on becomes a single
// string, because a window's feature list has commas of its own: f(a,b,height=1,width=2) becomes
// f('a','b','height=1,width=2'). With no argument the call gets one empty string, so g() becomes
// g('').
TEST_F(PageScripts, OpenWindowQuotesTheArgumentsOfACall) {
  // Three scripts carry an openWindow, and each goes through the same cases so that they stay
  // alike. openWindow does not make the call itself but leaves it as text on a timer with delay 0.
  // splice(0) empties the timers after each case, so each comparison sees one entry. The last part
  // runs the timer to show that the quoted text is a working call; Array.from copies the result
  // because deepStrictEqual compares prototypes too.
  RunScenario({{"openWindow", r_.OpenWindowScript()},
               {"topBar", r_.TopBarScript()},
               {"navBar", r_.NavBarScript()}},
              R"JS(
const cases = [
  ['f(a,b,height=1,width=2)', "f('a','b','height=1,width=2')"],
  ['window.open(about.asp,About,height=300,width=400)',
   "window.open('about.asp','About','height=300,width=400')"],
  ['f(a,b)', "f('a','b')"],
  ['g()', "g('')"],
  ['f(a)x', "f('a')xx"],
];
for (const name of ['openWindow', 'topBar', 'navBar']) {
  const win = b.makeWindow(name);
  b.run(win, S(name));
  for (const [call, quoted] of cases) {
    win.openWindow(call);
    const timers = win.timers.splice(0);
    assert.deepStrictEqual(timers, [{ code: quoted, delay: 0 }], name + ': ' + call);
  }
}
// The quoted call runs.
const win = b.makeWindow('run');
b.run(win, S('openWindow'));
b.run(win, 'var seen = null; function f(a, b, features) { seen = [a, b, features]; }');
win.openWindow('f(a,b,height=1,width=2)');
b.runTimers(win);
assert.deepStrictEqual(Array.from(win.seen), ['a', 'b', 'height=1,width=2']);
)JS");
}

// Browsers differ in getYear: some return years since 1900 and some the full year. Hence 101 must
// give 2001 and 98 give 1998, while 2003 stays. Months count from 0, so month 2 prints as 03, and
// single digits are padded to two. The padded form has a fixed width.
TEST_F(PageScripts, LocalDatesAndTheirZones) {
  // With the clock in UTC, 10:00 -0500 becomes 15:00 and 10:00 +0530 becomes 04:30. The fake date
  // has just five getters, so ParseLocalDate may call no others. For the last part Date is
  // replaced inside the window after the script was loaded, which works because the script looks
  // Date up when it is called. The time then stays as written and the minutes of the zone turn
  // into a fraction: +0530 is 5 and 30/60 hours, shown as GMT+05.5, while -0800 is shown as
  // GMT-08.
  RunScenario({{"localTime", r_.LocalTimeScript()}}, R"JS(
const win = b.makeWindow('list');
b.run(win, S('localTime'));
const fake = (year, month, day, hours, minutes) => ({
  getYear: () => year, getMonth: () => month, getDate: () => day,
  getHours: () => hours, getMinutes: () => minutes,
});
assert.strictEqual(win.ParseLocalDate(fake(101, 2, 5, 7, 4)), '2001/03/05 07:04');
assert.strictEqual(win.ParseLocalDate(fake(98, 11, 14, 16, 5)), '1998/12/14 16:05');
assert.strictEqual(win.ParseLocalDate(fake(2003, 0, 31, 23, 59)), '2003/01/31 23:59');

// The browser's own parser shifts the date into local time (UTC here).
assert.strictEqual(win.ChangeToLocalTime('Mon, 14 Dec 1998 10:00:00 -0500'), '1998/12/14 15:00');
assert.strictEqual(win.ChangeToLocalTime('Mon, 14 Dec 1998 10:00:00 +0530'), '1998/12/14 04:30');
// A message without a date, or with one no browser reads, shows it as it came.
assert.strictEqual(win.ChangeToLocalTime(''), '');
assert.strictEqual(win.ChangeToLocalTime('sometime soon'), 'sometime soon');

// A parser that refuses the zone: the time as written and the zone in words.
b.run(win, `
  var RealDate = Date;
  Date = function (text) {
    if (arguments.length == 0) return new RealDate();
    if (/[-+][0-9]{4}$/.test(text)) return new RealDate(NaN);
    return new RealDate(text);
  };`);
assert.strictEqual(win.ChangeToLocalTime('Mon, 14 Dec 1998 10:00:00 +0530'),
                   '1998/12/14 10:00 (GMT+05.5)');
assert.strictEqual(win.ChangeToLocalTime('Tue, 2 Feb 1999 08:30:00 -0800'),
                   '1999/02/02 08:30 (GMT-08)');
)JS");
}

// The list's dates as the parser adds them: each frame shows those whose
// text is whole (all but the last so far), the script after the list the
// rest, and no date is converted twice. Without frames the script after
// the list shows them all.
TEST_F(PageScripts, ListDatesShowInLocalTimeFrameByFrameAndOnce) {
  // After 3 dates a frame converts 2, after 5 it converts up to the 4th. Ten more make 15, held by
  // tables of 5, 6 and 4, and 14 are shown. The last one waits for the script after the list,
  // since no later date proves it whole. Searching the whole document throws here, so the watch
  // must go from table to table. localTime runs first in each window because the other two scripts
  // convert with it. The frame left over at the end must not ask for another.
  RunScenario(
      {{"localTime", r_.LocalTimeScript()}, {"watch", r_.WatchListDatesScript()}, {"dates", r_.ListDatesScript()}},
      R"JS(
const written = 'Mon, 14 Dec 1998 10:00:00 -0500', shown = '1998/12/14 15:00';
// The document in its order: tables of six rows (the first five and its
// title), each row's date after a cell of another kind, a line between.
const parse = (win, count) => {
  for (let i = 0; i < count; i++) {
    let table = win.tables[win.tables.length - 1];
    if (!table || table.fonts.length == (win.tables.length == 1 ? 5 : 6)) {
      const line = { nodeName: '#text', nextSibling: null };
      table = { nodeName: 'TABLE', nextSibling: null, fonts: [] };
      table.getElementsByClassName = (name) => (name == 'LocalDate' ? table.fonts.slice() : []);
      if (win.tables.length) win.tables[win.tables.length - 1].nextSibling = line;
      line.nextSibling = table;
      win.tables.push(table);
    }
    const font = { className: 'LocalDate', textContent: written };
    table.fonts.push(font);
    win.fonts.push(font);
  }
};
const texts = (win) => win.fonts.map((f) => f.textContent);
const win = b.makeWindow('list');
win.fonts = [];
win.tables = [];
win.frames = [];
win.document.getElementsByTagName = (name) => (name == 'TABLE' ? win.tables.slice() : []);
win.document.getElementsByClassName = () => { throw new Error('the whole document searched'); };
win.requestAnimationFrame = (callback) => { win.frames.push(callback); };
b.run(win, S('localTime'));
b.run(win, S('watch'));
const frame = () => { const due = win.frames.splice(0); for (const f of due) f(); return due.length; };
assert.strictEqual(frame(), 1);  // nothing parsed yet
parse(win, 3);
frame();
assert.deepStrictEqual(texts(win), [shown, shown, written]);  // the last may not be whole
frame();
assert.deepStrictEqual(texts(win), [shown, shown, written]);
parse(win, 2);
frame();
assert.deepStrictEqual(texts(win), [shown, shown, shown, shown, written]);
// Across the tables: the first table's last date, then a whole table and two more.
parse(win, 10);
frame();
assert.deepStrictEqual(texts(win), Array(14).fill(shown).concat([written]));
frame();
assert.deepStrictEqual(texts(win), Array(14).fill(shown).concat([written]));
b.run(win, S('dates'));
assert.deepStrictEqual(texts(win), Array(15).fill(shown));
assert.strictEqual(frame(), 1);
assert.strictEqual(win.frames.length, 0);  // the watch ends with the list

const plain = b.makeWindow('old');
const fonts = [{ textContent: written }, { textContent: '' }];
plain.document.querySelectorAll = (selector) => (selector == 'font.LocalDate' ? fonts : []);
b.run(plain, S('localTime'));
b.run(plain, S('watch'));
b.run(plain, S('dates'));
assert.deepStrictEqual(fonts.map((f) => f.textContent), [shown, '']);
)JS");
}

// The check boxes carry no UID the cookie could use by itself: the list "30,20,10," pairs UIDs
// with boxes by position. Boxes 0 and 2 checked therefore save as SCB=30&10&, each UID followed by
// an ampersand. With four boxes against three UIDs the pairing no longer holds, so nothing is
// saved, but the message still opens.
TEST_F(PageScripts, CheckMarksSurviveLeavingAndReloadingTheList) {
  // callHeader runs before the other scripts in each window because it defines the UID list that
  // saving and restoring read. The second window gets the saved cookie between two others, so the
  // restore has to pick out SCB by name and not take the whole cookie text.
  RunScenario({{"callHeader", r_.CallHeaderScript("data", "1234", "30,20,10,")},
               {"openMessage", r_.OpenMessageScript("3")},
               {"restore", r_.RestoreCheckBoxesScript()}},
              R"JS(
const list = b.makeWindow('dataarea');
const form = b.addForm(list, b.makeForm('TableList', b.checkBoxes([30, 20, 10])));
b.run(list, S('callHeader'));
b.run(list, S('openMessage'));
form.elements[0].checked = true;
form.elements[2].checked = true;
list.OpenMessage('open.asp?f_MsgNum=3&f_BodyNum=0');
assert.strictEqual(list.document.cookie, 'SCB=30&10&');
assert.strictEqual(form.target, 'content');
assert.strictEqual(form.action, 'open.asp?f_MsgNum=3&f_BodyNum=0');
assert.strictEqual(form.submitted, 1);

// The list written again finds the same two boxes checked.
const again = b.makeWindow('dataarea', { cookie: 'lang=en; ' + list.document.cookie + '; x=1' });
const boxes = b.addForm(again, b.makeForm('TableList', b.checkBoxes([30, 20, 10])));
b.run(again, S('callHeader'));
b.run(again, S('restore'));
assert.deepStrictEqual(boxes.elements.map((e) => e.checked), [true, false, true]);

// A form of another length than the writer's is submitted without saving.
const other = b.makeWindow('dataarea');
const longer = b.addForm(other, b.makeForm('TableList', b.checkBoxes([30, 20, 10, 5])));
b.run(other, S('callHeader'));
b.run(other, S('openMessage'));
longer.elements[1].checked = true;
other.OpenMessage('open.asp');
assert.strictEqual(other.document.cookie, '');
assert.strictEqual(longer.submitted, 1);
)JS");
}

// The UIDs descend, as in the list. The cases check the first, the last and the middle entry, both
// ends together, a scattered group, all of them and none. The last case has UIDs that are not in
// the list: 950 above it, 50 below it and 450 between two entries; they must mark no box and not
// stop the search.
TEST_F(PageScripts, RestoreFindsEveryCheckedUidOfALongList) {
  // The expected marks are worked out from the same array that builds the cookie: [900, 100] gives
  // SCB=900&100& and checks the first and last box. With none checked the cookie is "SCB=;", the
  // form in which the other scripts clear it. The empty list has no assertion; it passes if
  // restoring a cookie of 5 against no rows throws nothing.
  RunScenario({{"callHeader", r_.CallHeaderScript("", "", "900,800,700,600,500,400,300,200,100,")},
               {"restore", r_.RestoreCheckBoxesScript()},
               {"emptyList", r_.CallHeaderScript("", "", "")}},
              R"JS(
const uids = [900, 800, 700, 600, 500, 400, 300, 200, 100];
for (const checked of [[900], [100], [500], [900, 100], [800, 600, 300, 200], uids, [],
                       [950, 50, 450]]) {
  const cookie = checked.length ? 'SCB=' + checked.map((u) => u + '&').join('') : 'SCB=;';
  const win = b.makeWindow('dataarea', { cookie });
  const form = b.addForm(win, b.makeForm('TableList', b.checkBoxes(uids)));
  b.run(win, S('callHeader'));
  b.run(win, S('restore'));
  assert.deepStrictEqual(form.elements.map((e) => e.checked), uids.map((u) => checked.includes(u)),
                         cookie);
}
// No cookie, and an empty list, change nothing.
const bare = b.makeWindow('dataarea', { cookie: 'other=1' });
const form = b.addForm(bare, b.makeForm('TableList', b.checkBoxes([1])));
b.run(bare, S('callHeader'));
b.run(bare, S('restore'));
assert.strictEqual(form.elements[0].checked, false);
const empty = b.makeWindow('dataarea', { cookie: 'SCB=5&' });
b.addForm(empty, b.makeForm('TableList', []));
b.run(empty, S('emptyList'));
b.run(empty, S('restore'));
)JS");
}

// The navigation bar and the top bar live in other frames than the list, so both must reach across
// the frames for its boxes and UIDs before they navigate, or the marks would be lost when the list
// is written again. One box gives SCB=20&, and after a second is checked the top bar writes
// SCB=20&10&.
TEST_F(PageScripts, NavigationAndTopBarSaveTheListsCheckMarks) {
  // The second window has its list frame removed, and both bars must still navigate there with the
  // cookie left empty. For the logout, the first runTimers finds the new-mail frame still missing,
  // so setupForm has to set a new timer; the second runTimers finds it and goes to logout.asp.
  // With no header at all no timer may be set, or the wait would never end.
  RunScenario({{"callHeader", r_.CallHeaderScript("", "", "30,20,10,")},
               {"navBar", r_.NavBarScript()},
               {"topBar", r_.TopBarScript()}},
              R"JS(
const w = b.webMailWindow();
const list = b.addForm(w.dataarea, b.makeForm('TableList', b.checkBoxes([30, 20, 10])));
b.run(w.dataarea, S('callHeader'));
list.elements[1].checked = true;

b.run(w.navbar, S('navBar'));
const navlinks = b.addForm(w.navbar, b.makeForm('navlinks', []));
w.navbar.DisplayMsgList();
assert.strictEqual(w.navbar.document.cookie, 'SCB=20&');
assert.strictEqual(navlinks.submitted, 1);

b.run(w.topbar, S('topBar'));
list.elements[2].checked = true;
w.topbar.getNewMessages();
assert.strictEqual(w.topbar.document.cookie, 'SCB=20&10&');
assert.strictEqual(w.content.location.href, 'refresh.asp');

// Without a list in the content frame nothing is saved.
const bare = b.webMailWindow();
delete bare.content.dataarea;
b.run(bare.navbar, S('navBar'));
b.addForm(bare.navbar, b.makeForm('navlinks', []));
bare.navbar.DisplayMsgList();
assert.strictEqual(bare.navbar.document.cookie, '');
b.run(bare.topbar, S('topBar'));
bare.topbar.getNewMessages();
assert.strictEqual(bare.topbar.document.cookie, '');
assert.strictEqual(bare.content.location.href, 'refresh.asp');

// The voice format goes to the new-mail frame as a cookie request.
b.addForm(w.topbar, b.makeForm('topbarinfo', [b.selectList('VBK_WAV', ['WAV', 'VBK'], 1)]));
w.topbar.setVoiceFormat();
assert.strictEqual(w.newmessageframe.location.href,
                   'set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK');

// The navigation bar logs out when it finds the header's new-mail frame,
// once the header being drawn again has it, and never without a header.
w.navbar.setupForm();
assert.strictEqual(w.navbar.location.href, 'logout.asp');
const frame = bare.header.newmessageframe;
delete bare.header.newmessageframe;
bare.navbar.setupForm();
b.runTimers(bare.navbar);
assert.strictEqual(bare.navbar.location.href, '');
bare.header.newmessageframe = frame;
b.runTimers(bare.navbar);
assert.strictEqual(bare.navbar.location.href, 'logout.asp');
const alone = b.webMailWindow();
delete alone.top.header;
b.run(alone.navbar, S('navBar'));
alone.navbar.setupForm();
assert.strictEqual(alone.navbar.timers.length, 0);
assert.strictEqual(alone.navbar.location.href, '');
)JS");
}

// setURL takes an address, a question to confirm, an alert for an empty selection and a flag. With
// the flag 'false' and nothing checked it alerts and stays. With boxes checked it asks, and only a
// yes loads delete.asp?CheckboxIDs=20,10, into the button bar's own frame and clears the saved
// marks. With 'true' the address goes to the content frame, with no question and no selection
// needed.
TEST_F(PageScripts, ButtonBarActsOnTheCheckedMessages) {
  // setup builds new windows with a cookie already in place, so that each step can tell a kept
  // SCB=30& from a cleared SCB=;. The flag is passed as a string in most calls and as a boolean in
  // the select.asp call. That call has an empty alert text and goes ahead with an empty
  // CheckboxIDs.
  RunScenario({{"buttonBar", ScriptBody(r_.ButtonBarScriptBlock())}}, R"JS(
const setup = () => {
  const w = b.webMailWindow();
  const list = b.addForm(w.dataarea, b.makeForm('TableList', b.checkBoxes([30, 20, 10])));
  w.dataarea.document.cookie = 'SCB=30&';
  b.run(w.buttonbar, S('buttonBar'));
  return { w, list, bar: w.buttonbar };
};

let { w, list, bar } = setup();
bar.setURL('delete.asp', '', 'x', 'false');
assert.deepStrictEqual(bar.alerts, ['x']);
assert.strictEqual(bar.location.href, '');
assert.strictEqual(w.dataarea.document.cookie, 'SCB=30&');

list.elements[1].checked = true;
list.elements[2].checked = true;
assert.strictEqual(bar.get_checked_items(), '20,10,');
bar.confirmAnswer = false;
bar.setURL('delete.asp', 'Sure?', 'x', 'false');
assert.deepStrictEqual(bar.confirms, ['Sure?']);
assert.strictEqual(bar.location.href, '');
bar.confirmAnswer = true;
bar.setURL('delete.asp', 'Sure?', 'x', 'false');
assert.strictEqual(bar.location.href, 'delete.asp?CheckboxIDs=20,10,');
assert.strictEqual(w.dataarea.document.cookie, 'SCB=;');

({ w, list, bar } = setup());
bar.setURL('compose.asp', 'Sure?', 'x', 'true');
assert.strictEqual(w.content.location.href, 'compose.asp');
assert.strictEqual(bar.location.href, '');
assert.deepStrictEqual(bar.confirms, []);
bar.setURL('select.asp', '', '', false);
assert.strictEqual(bar.location.href, 'select.asp?CheckboxIDs=');

bar.check_all_items();
assert.deepStrictEqual(list.elements.map((e) => e.checked), [true, true, true]);
bar.Uncheck_all_items();
assert.deepStrictEqual(list.elements.map((e) => e.checked), [false, false, false]);

assert.strictEqual(bar.cellspacer(), 0);
bar.navigator.appName = 'Microsoft Internet Explorer';
assert.strictEqual(bar.cellspacer(), 2);
)JS");
}

// Where the browser finds the checked boxes itself, the scripts take them
// from it, walking no control: the marks are those the walk finds. A box
// whose value does not give its index has its marks found by the walk.
TEST_F(PageScripts, CheckedBoxesTheBrowserFindsGiveTheSameMarks) {
  // In a list of 3 rows a box with value v stands at index 3 - v, so values 3 and 1 give rows 0
  // and 2 and the UIDs 30 and 10. The getter on length counts walks, and 0 shows that neither the
  // button bar nor either save touched the controls. With values 7, 2, 9 the checked 9 would give
  // index -6, so the save falls back to the walk, which reads length once and finds 20 and 10.
  RunScenario({{"buttonBar", ScriptBody(r_.ButtonBarScriptBlock())},
               {"callHeader", r_.CallHeaderScript("data", "1234", "30,20,10,")},
               {"openMessage", r_.OpenMessageScript("3")},
               {"topBar", r_.TopBarScript()}},
              R"JS(
const listOf = (w, values) => {
  const list = b.addForm(w.dataarea, b.makeForm('TableList', values.map((v) => ({ name: 'chk', value: String(v) }))));
  list.querySelectorAll = (selector) => list.elements.filter((e) => e.checked);
  let walked = 0;
  Object.defineProperty(list, 'length', { get: () => { walked++; return list.elements.length; } });
  b.run(w.buttonbar, S('buttonBar'));
  b.run(w.dataarea, S('callHeader'));
  b.run(w.dataarea, S('openMessage'));
  b.run(w.topbar, S('topBar'));
  return { list, walked: () => walked };
};
// The page's boxes count down to 1 from the number of rows.
let w = b.webMailWindow();
let { list, walked } = listOf(w, [3, 2, 1]);
list.elements[0].checked = true;
list.elements[2].checked = true;
assert.strictEqual(w.buttonbar.get_checked_items(), '3,1,');
w.dataarea.TL_SaveChkBoxes();
assert.strictEqual(w.dataarea.document.cookie, 'SCB=30&10&');
w.topbar.TB_SaveChkBoxes();
assert.strictEqual(w.topbar.document.cookie, 'SCB=30&10&');
assert.strictEqual(walked(), 0);
// Values that are not the rows' numbers: the walk.
w = b.webMailWindow();
({ list, walked } = listOf(w, [7, 2, 9]));
list.elements[1].checked = true;
list.elements[2].checked = true;
w.dataarea.TL_SaveChkBoxes();
assert.strictEqual(w.dataarea.document.cookie, 'SCB=20&10&');
assert.strictEqual(walked(), 1);
)JS");
}

// A browser counts a form's controls again on each read of its length, so a
// loop over the list's check boxes reads it once: with 50,000 rows the
// other way costs minutes.
TEST_F(PageScripts, LoopsOverTheListReadItsLengthOnce) {
  // The getter counts each read of the form's length, and once() sets the count back before each
  // call. It demands exactly 1, so a loop that stores the length passes and one that tests
  // list.length on every turn fails with 4 reads for 3 rows. The cookie is compared before
  // check_all_items changes the marks. A new loop over the list's boxes belongs here too.
  RunScenario({{"buttonBar", ScriptBody(r_.ButtonBarScriptBlock())},
               {"callHeader", r_.CallHeaderScript("data", "1234", "30,20,10,")},
               {"openMessage", r_.OpenMessageScript("3")}},
              R"JS(
const w = b.webMailWindow();
const list = b.addForm(w.dataarea, b.makeForm('TableList', b.checkBoxes([30, 20, 10])));
list.elements[1].checked = true;
let reads = 0;
Object.defineProperty(list, 'length', { get: () => { reads++; return list.elements.length; } });
b.run(w.buttonbar, S('buttonBar'));
b.run(w.dataarea, S('callHeader'));
b.run(w.dataarea, S('openMessage'));
const once = (what, call) => {
  reads = 0;
  call();
  assert.strictEqual(reads, 1, what);
};
once('get_checked_items', () => assert.strictEqual(w.buttonbar.get_checked_items(), '20,'));
once('TL_SaveChkBoxes', () => w.dataarea.TL_SaveChkBoxes());
assert.strictEqual(w.dataarea.document.cookie, 'SCB=20&');
once('check_all_items', () => w.buttonbar.check_all_items());
once('Uncheck_all_items', () => w.buttonbar.Uncheck_all_items());
assert.deepStrictEqual(list.elements.map((e) => e.checked), [false, false, false]);
)JS");
}

// appendFormat chooses by the kind of part. A fax with WarnFaxDlg at '0' opens the dialog from a
// timer; at '1', or in the script rendered with 1 as last argument, it opens at once. Audio takes
// the format selected in the top bar. Text gets its own window, whose name is the address with its
// punctuation turned into underscores, since a window name may not hold it.
TEST_F(PageScripts, OpeningAPartAddsTheVoiceFormatOrWarnsFirst) {
  // In the dialog's address the inner ampersand is written as a slash; otherwise f_BodyNum would
  // count as a parameter of the dialog and not of openUrl. The plug-in check must pass over a type
  // with other suffixes and one without an enabled plug-in before it reaches QuickTime. The
  // question is asked for WAV but not for VBK, and with LiveAudio for version 4.08 but not for
  // 4.5. A no opens no help and still does not load the part. For a TIFF plug-in the question
  // takes the place of the fax dialog.
  RunScenario({{"plugin", r_.AppendFormatPluginScript("Plug-in ", " may not play this. Help?", "", 0)},
               {"pluginNoFax", r_.AppendFormatPluginScript("", "", "", 1)},
               {"autoOpen", r_.AutoOpenScript()}},
              R"JS(
const open = (script, format, warnFax, navigator) => {
  const w = b.webMailWindow();
  const page = w.dataarea;
  if (navigator) Object.assign(page.navigator, navigator);
  b.addForm(page, b.makeForm('OpenMsgList', [{ name: 'WarnFaxDlg', value: warnFax }]));
  b.addForm(w.topbar, b.makeForm('topbarinfo', [b.selectList('VBK_WAV', ['WAV', 'VBK'],
                                                               format == 'WAV' ? 0 : 1)]));
  b.run(page, S(script));
  b.run(page, S('autoOpen'));
  return page;
};
const url = 'open.asp?f_MsgNum=1&f_BodyNum=2';

// A fax first opens the warning dialog with the address made one parameter.
let page = open('plugin', 'WAV', '0');
page.appendFormat(url, 'image');
assert.strictEqual(page.location.href, '');
assert.strictEqual(page.opened.length, 0);
b.runTimers(page);
assert.deepStrictEqual(page.opened.map((o) => [o.url, o.target, o.features]),
  [['FaxInfoDialog.asp?openUrl=open.asp?f_MsgNum=1/f_BodyNum=2', 'FaxWarning',
    'height=330,width=430,scrollbars=no,resizable=yes']]);

// Declined before, or written without the warning: the fax opens at once.
for (const [script, warn] of [['plugin', '1'], ['pluginNoFax', '0']]) {
  page = open(script, 'VBK', warn);
  page.appendFormat(url, 'image');
  assert.strictEqual(page.location.href, url + '&f_Format=VBK', script);
  assert.strictEqual(page.timers.length, 0);
}

// Voice goes with the chosen format; the auto-open call does the same.
page = open('plugin', 'WAV', '1');
page.AutoOpenMessageScript(url, 'audio');
assert.strictEqual(page.location.href, url + '&f_Format=WAV');

// Text opens in a window of its own named after the address.
page = open('plugin', 'WAV', '0');
page.appendFormat(url, 'text');
assert.deepStrictEqual(page.opened.map((o) => [o.url, o.target, o.features, o.focused]),
  [[url + '&f_Format=TEXT', 'open_asp_f_MsgNum_1_f_BodyNum_2', 'height=400,width=500,scrollbars=yes,resizable=yes', 1]]);
assert.strictEqual(page.location.href, '');

// A browser plug-in that cannot play the format: ask, offer help, go nowhere.
const quickTime = { appName: 'Netscape', appVersion: '4.7',
  mimeTypes: [{ suffixes: 'au', enabledPlugin: { name: 'Other' } },
              { suffixes: 'wav', enabledPlugin: null },
              { suffixes: 'wav,wave', enabledPlugin: { name: 'QuickTime Plug-in' } }] };
page = open('plugin', 'WAV', '1', quickTime);
page.appendFormat(url, 'audio');
assert.deepStrictEqual(page.confirms, ['Plug-in QuickTime Plug-in may not play this. Help?']);
assert.deepStrictEqual(page.opened.map((o) => o.url), ['help/en/qa.htm?#wav']);
assert.strictEqual(page.location.href, '');
page = open('plugin', 'VBK', '1', quickTime);
page.appendFormat(url, 'audio');
assert.strictEqual(page.location.href, url + '&f_Format=VBK');

const liveAudio = (version) => ({ appName: 'Netscape', appVersion: version,
  mimeTypes: [{ suffixes: 'wav', enabledPlugin: { name: 'LiveAudio' } }] });
page = open('plugin', 'WAV', '1', liveAudio('4.08'));
page.confirmAnswer = false;
page.appendFormat(url, 'audio');
assert.strictEqual(page.confirms.length, 1);
assert.strictEqual(page.opened.length, 0);
assert.strictEqual(page.location.href, '');
page = open('plugin', 'WAV', '1', liveAudio('4.5'));
page.appendFormat(url, 'audio');
assert.strictEqual(page.location.href, url + '&f_Format=WAV');

const tiff = { appName: 'Netscape', mimeTypes: [{ suffixes: 'tif,tiff', enabledPlugin: { name: 'Fax' } }] };
page = open('plugin', 'WAV', '0', tiff);
page.appendFormat(url, 'image');
assert.deepStrictEqual(page.confirms, ['Plug-in Fax may not play this. Help?']);
assert.deepStrictEqual(page.opened.map((o) => [o.url, o.target]), [['help/en/qa.htm?#tiff', 'Help']]);
assert.strictEqual(page.timers.length, 0);
)JS");
}

// The format comes from the top bar's form, so a click before that frame has loaded must do
// nothing rather than fail. Two unready states are tried: a top bar without its script and form,
// and no top bar frame at all.
TEST_F(PageScripts, ListLinksWaitForTheTopBar) {
  // The ready window gets a getNewMessages function and the form by hand in place of the real top
  // bar script. Another control stands before the VBK_WAV select, so the format has to be found by
  // name and not as the first element. Index 1 is selected, which adds f_Format=VBK.
  RunScenario({{"appendFormat", r_.AppendFormatScript()}}, R"JS(
const w = b.webMailWindow();
b.run(w.dataarea, S('appendFormat'));
w.dataarea.appendFormat('open.asp?f_MsgNum=1&f_BodyNum=1');
assert.strictEqual(w.dataarea.location.href, '');
delete w.header.topbar;
w.dataarea.appendFormat('open.asp?f_MsgNum=1&f_BodyNum=1');
assert.strictEqual(w.dataarea.location.href, '');

const ready = b.webMailWindow();
b.run(ready.dataarea, S('appendFormat'));
ready.topbar.getNewMessages = () => {};
b.addForm(ready.topbar, b.makeForm('topbarinfo', [{ name: 'other' },
                                                   b.selectList('VBK_WAV', ['WAV', 'VBK'], 1)]));
ready.dataarea.appendFormat('open.asp?f_MsgNum=1&f_BodyNum=1');
assert.strictEqual(ready.dataarea.location.href, 'open.asp?f_MsgNum=1&f_BodyNum=1&f_Format=VBK');
)JS");
}

// With false, callheader loads header.asp into the header frame, or refreshes the content when the
// page turns out to sit inside the button bar's frame. With true it fills dummyForm and submits
// it. For Internet Explorer the cookie size is the length of the cookie text, 11 for
// "SCB=18&;a=b", with IE as the version; for Netscape both stay empty.
TEST_F(PageScripts, CallHeaderHandsTheListToTheHeaderOrTheSecureForm) {
  // The form's submit is replaced by one that copies the values at the moment of sending. Reading
  // them afterwards would not do, because callheader empties MsgListData once the form is sent.
  RunScenario({{"callHeader", r_.CallHeaderScript("17|18", "1234", "18,17,")}}, R"JS(
const w = b.webMailWindow();
b.run(w.dataarea, S('callHeader'));
assert.strictEqual(w.dataarea.MsgUidList, '18,17,');
w.dataarea.callheader(false);
assert.strictEqual(w.header.location.href, 'header.asp');

// Loaded under the button bar's name, the whole content is refreshed.
const odd = b.webMailWindow();
const inner = b.frame(odd.buttonbar, 'list', b.makeWindow('list'));
b.run(inner, S('callHeader'));
inner.callheader(false);
assert.strictEqual(odd.content.location.href, 'refresh.asp');

for (const [appName, appVersion, size, version] of [
       ['Microsoft Internet Explorer', '4.0 (compatible; MSIE 5.5)', '11', 'IE'],
       ['Netscape', '4.7', '', '']]) {
  const page = b.makeWindow('dataarea', { cookie: 'SCB=18&;a=b', navigator: { appName, appVersion } });
  const form = b.addForm(page, b.makeForm('dummyForm', [
    { name: 'InitialCookieSize' }, { name: 'BrowserVersion' }, { name: 'MsgListData' },
    { name: 'MailboxNo' }]));
  let sent = null;
  form.submit = () => { form.submitted++; sent = form.elements.map((e) => String(e.value)); };
  b.run(page, S('callHeader'));
  page.callheader(true);
  assert.deepStrictEqual(sent, [size, version, '17|18', '1234']);
  assert.strictEqual(form.submitted, 1);
  // Sent, the list leaves the page's form (and so its history state).
  assert.strictEqual(form.MsgListData.value, '');
}
)JS");
}

// The poll is one timer of 600000 ms, which is ten minutes. The count of messages is fixed when
// the timer is set: the field changes from 7 to 9 before the timer fires, and the request still
// carries 7. The other functions each send a different frame on its way: header, content, or the
// header to logout.asp.
TEST_F(PageScripts, NewMailFramePollsEveryTenMinutesAndReloadsFrames) {
  // The script decides on load whether to set onresize, so document.layers and the inner size have
  // to be in place before b.run. reDo compares the present size with the one kept from loading: 10
  // by 20 again does nothing, and a width of 11 reloads the frame and refreshes the content.
  RunScenario({{"newMail", r_.NewMailScript()}}, R"JS(
const w = b.webMailWindow();
const page = w.newmessageframe;
b.addForm(page, b.makeForm('newmail', [{ name: 'numMessages', value: '7' }]));
b.run(page, S('newMail'));
assert.strictEqual(page.onresize, undefined);
page.check_for_new_messages();
assert.strictEqual(page.timers.length, 1);
assert.strictEqual(page.timers[0].delay, 600000);
page.document.newmail.numMessages.value = '9';
b.runTimers(page);
assert.strictEqual(page.location.href, 'check_for_new_mail.asp?numMessages=7');

page.update_header();
assert.strictEqual(w.header.location.href, 'header.asp');
page.update_message_list();
assert.strictEqual(w.content.location.href, 'refresh.asp');
page.logout();
assert.strictEqual(w.header.location.href, 'logout.asp');

// Old layer browsers reload on a real resize only.
const layered = b.webMailWindow().newmessageframe;
layered.document.layers = [];
layered.innerWidth = 10;
layered.innerHeight = 20;
b.run(layered, S('newMail'));
assert.strictEqual(layered.onresize, layered.reDo);
layered.reDo();
assert.strictEqual(layered.location.reloads, 0);
layered.innerWidth = 11;
layered.reDo();
assert.strictEqual(layered.location.reloads, 1);
assert.strictEqual(layered.parent.parent.content.location.href, 'refresh.asp');
)JS");
}

// The visible mailbox field is in login1 and the password in login2, which is the form that gets
// sent; the mailbox is copied into its f_mailbox first. validate_fields and dummySubmit return
// false even on success, because the script has submitted login2 itself and the browser must not
// submit as well. The submitted flag stops a second sending on a repeated click.
TEST_F(PageScripts, LoginFormIsSentOnceAndOnlyWhenFilled) {
  // start clears the saved check marks and a stale password, and sets the focus at once for
  // Internet Explorer but not for Netscape. The focus counts then follow the first missing field:
  // the mailbox, then the password. In the key handler 13 is Enter, and another key such as 65
  // moves nothing. Enter with both fields filled copies the mailbox but leaves the sending to the
  // form's own submit.
  RunScenario({{"login", r_.LoginScript()}}, R"JS(
const page = (appName) => {
  const win = b.makeWindow('content', { cookie: 'SCB=1&', navigator: { appName } });
  const one = b.addForm(win, b.makeForm('login1', [{ name: 'mailbox' }]));
  const two = b.addForm(win, b.makeForm('login2', [{ name: 'f_password', value: 'stale' },
                                                    { name: 'f_mailbox' }]));
  b.run(win, S('login'));
  return { win, one, two };
};

let { win, one, two } = page('Microsoft Internet Explorer');
win.start();
assert.strictEqual(win.document.cookie, 'SCB=;');
assert.strictEqual(two.f_password.value, '');
assert.strictEqual(one.mailbox.focused, 1);
assert.strictEqual(one.mailbox.onkeydown, win.handler);
assert.strictEqual(two.f_password.onkeydown, win.handler);

assert.strictEqual(win.validate_fields(true), false);
assert.strictEqual(one.mailbox.focused, 2);
one.mailbox.value = '1234';
assert.strictEqual(win.validate_fields(true), false);
assert.strictEqual(two.f_password.focused, 1);
assert.strictEqual(two.submitted, 0);
two.f_password.value = 'secret';
assert.strictEqual(win.validate_fields(true), false);
assert.strictEqual(two.f_mailbox.value, '1234');
assert.strictEqual(two.submitted, 1);
win.validate_fields(true);
assert.strictEqual(win.dummySubmit(), false);
assert.strictEqual(two.submitted, 1);

// Enter in the mailbox field moves on to what is missing.
({ win, one, two } = page('Netscape'));
win.start();
assert.strictEqual(one.mailbox.focused, 0);
win.handler({ which: 13 });
assert.strictEqual(one.mailbox.focused, 1);
one.mailbox.value = '55';
win.handler({ which: 65 });
assert.strictEqual(two.f_password.focused, 0);
win.handler({ which: 13 });
assert.strictEqual(two.f_password.focused, 1);
two.f_password.value = 'pw';
win.handler({ which: 13 });
assert.strictEqual(two.f_mailbox.value, '55');
assert.strictEqual(two.submitted, 0);

// The first form is never sent itself; it sends the second once.
({ win, one, two } = page('Netscape'));
assert.strictEqual(win.dummySubmit(), false);
assert.strictEqual(two.submitted, 0);
one.mailbox.value = '77';
two.f_password.value = 'pw';
assert.strictEqual(win.dummySubmit(), false);
assert.strictEqual(win.dummySubmit(), false);
assert.strictEqual(two.submitted, 1);
assert.strictEqual(two.f_mailbox.value, '77');
assert.strictEqual(win.submitted, true);
)JS");
}

// The dialog gets the part's address with a slash for the ampersand and has to turn it back:
// f_MsgNum=12/f_BodyNum=2.1.10 opens as f_MsgNum=12&f_BodyNum=2.1.10 with f_WarnDlg added. The
// choice is also written to WarnFaxDlg in the opener, as 1 or 0, where the list's own script reads
// it before the next fax.
TEST_F(PageScripts, TheFaxPageOpensOnlyABodyPartInItsOpenerWithTheWarningChoice) {
  // The page script is cut out of the fully rendered page, so the test covers the address as the
  // renderer writes it into the script.
  const auto script = [&](const char* address) {
    CFaxInfoView view;
    view.openFaxUrl = address;
    const std::string page = r_.RenderFaxInfoPage(&view);
    const size_t from = page.find("<SCRIPT");
    // If no opening tag was found, from is npos and this search gives npos too, so the one test
    // below covers both failures.
    const size_t to = page.find("</SCRIPT>\n", from);
    // The 10 is the length of the closing tag with its line end, which ScriptBody needs to
    // recognise the element.
    return from == std::string::npos || to == std::string::npos ? std::string("not a script element")
                                                                : ScriptBody(page.substr(from, to + 10 - from));
  };
  // The three refused addresses each fail in another way. The first is empty. The second has a
  // proper address inside but not at its start, and the third starts properly but goes on after
  // the body number, so the whole text has to match. The third also holds a quote: were it written
  // into the script bare, it would end the string and set opener.hit, which must stay undefined.
  RunScenario({{"part", script("open.asp?f_MsgNum=12/f_BodyNum=2.1.10")},
               {"none", script("")},
               {"foreign", script("javascript:opener.close()//open.asp?f_MsgNum=1/f_BodyNum=1")},
               {"quoted", script("open.asp?f_MsgNum=4/f_BodyNum=3';opener.hit=1;'")}},
              R"JS(
// The dialog's window and the message list that opened it.
const open = (name) => {
  const opener = b.makeWindow('list');
  b.addForm(opener, b.makeForm('OpenMsgList', [{ name: 'WarnFaxDlg', value: '' }]));
  const dialog = b.makeWindow('fax');
  dialog.opener = opener;
  b.run(dialog, S(name));
  return { dialog, opener };
};
for (const [warn, flag] of [[true, '1'], [false, '0']]) {
  const { dialog, opener } = open('part');
  dialog.openFax(warn);
  assert.strictEqual(opener.location.href, 'open.asp?f_MsgNum=12&f_BodyNum=2.1.10&f_WarnDlg=' + flag);
  assert.strictEqual(String(opener.document.OpenMsgList.WarnFaxDlg.value), flag);
}
// Anything but a body part's address leaves the opener as it was.
for (const name of ['none', 'foreign', 'quoted']) {
  const { dialog, opener } = open(name);
  dialog.openFax(true);
  assert.strictEqual(opener.location.href, '', name);
  assert.strictEqual(opener.document.OpenMsgList.WarnFaxDlg.value, '', name);
  assert.strictEqual(opener.hit, undefined, name);
}
)JS");
}

}  // namespace
