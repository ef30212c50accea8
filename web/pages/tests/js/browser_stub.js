// A small stand-in for the browser that the page scripts run in: windows
// (frames) with a document, a cookie, forms, a location, timers, alert,
// confirm and window.open, each window its own script context.
'use strict';
const vm = require('vm');

function makeElement(spec) {
  const element = Object.assign({ value: '', checked: false, focused: 0 }, spec);
  element.focus = () => { element.focused++; };
  return element;
}

// A form with the given elements; each is also reachable by its name.
function makeForm(name, specs) {
  const form = { name, elements: [], length: 0, submitted: 0, target: '', action: '' };
  form.submit = () => { form.submitted++; };
  for (const spec of specs || []) {
    const element = makeElement(spec);
    form.elements.push(element);
    if (element.name && !(element.name in form)) form[element.name] = element;
  }
  form.length = form.elements.length;
  return form;
}

function checkBoxes(uids) {
  return uids.map((uid) => ({ name: 'chk', type: 'checkbox', value: String(uid) }));
}

function selectList(name, values, selectedIndex) {
  return { name, options: values.map((value) => ({ value })), selectedIndex };
}

function makeWindow(name, options) {
  const opts = options || {};
  const location = { href: '', replaced: null, reloads: 0 };
  location.replace = (url) => { location.replaced = url; };
  location.reload = () => { location.reloads++; };
  const document = { cookie: opts.cookie || '', location };
  const win = {
    name,
    document,
    location,
    navigator: Object.assign({ appName: 'Netscape', appVersion: '5.0', mimeTypes: [] },
                             opts.navigator || {}),
    timers: [],
    alerts: [],
    confirms: [],
    opened: [],
    confirmAnswer: true,
  };
  win.window = win;
  win.self = win;
  win.parent = win;
  win.top = win;
  win.setTimeout = (code, delay) => { win.timers.push({ code, delay }); return win.timers.length; };
  win.alert = (message) => { win.alerts.push(message); };
  win.confirm = (message) => { win.confirms.push(message); return win.confirmAnswer; };
  win.open = (url, target, features) => {
    const opened = { url, target, features, focused: 0 };
    opened.focus = () => { opened.focused++; };
    win.opened.push(opened);
    return opened;
  };
  vm.createContext(win);
  return win;
}

function addForm(win, form) {
  win.document[form.name] = form;
  return form;
}

// Makes child a frame of parent under the given name.
function frame(parent, name, child) {
  parent[name] = child;
  child.parent = parent;
  child.top = parent.top;
  child.name = name;
  return child;
}

// The web mail window: top with header (topbar, newmessageframe), navbar and
// content (dataarea, buttonbar).
function webMailWindow() {
  const top = makeWindow('top');
  const header = frame(top, 'header', makeWindow('header'));
  const topbar = frame(header, 'topbar', makeWindow('topbar'));
  const newmessageframe = frame(header, 'newmessageframe', makeWindow('newmessageframe'));
  const navbar = frame(top, 'navbar', makeWindow('navbar'));
  const content = frame(top, 'content', makeWindow('content'));
  const dataarea = frame(content, 'dataarea', makeWindow('dataarea'));
  const buttonbar = frame(content, 'buttonbar', makeWindow('buttonbar'));
  return { top, header, topbar, newmessageframe, navbar, content, dataarea, buttonbar };
}

function run(win, text) {
  vm.runInContext(text, win, { filename: win.name + '.js' });
}

// Runs the timers that are due, as the browser would once the page idles.
function runTimers(win) {
  const due = win.timers.splice(0);
  for (const timer of due) {
    if (typeof timer.code === 'function') timer.code();
    else run(win, timer.code);
  }
  return due;
}

module.exports = {
  makeForm, checkBoxes, selectList, makeWindow, addForm, frame, webMailWindow, run, runTimers,
};
