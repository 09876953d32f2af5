// The page side of the window shell's bridge. The GTK back end puts it into
// the top frame of every application page before the page's own scripts run
// (a user script, so the page's content-security policy does not apply to it).
// It installs the one host object the front end uses:
//
//   window.__FENNELSTOW__.invoke(name, argsJson) -> Promise<string>
//     name      a command of the application, or one of the shell operations
//               the front end uses: "plugin:window|is_focused",
//               "plugin:store|get", "plugin:store|set", "plugin:os|platform"
//     argsJson  the arguments as a JSON object text ("{}" for none)
//     resolves  with the result as JSON text ("null" for no result)
//     rejects   with the error text, a plain string
//
// Events travel the other way through the page's own delivery function,
// window.__fennelstowDeliver(name, payload), which the page defines and the
// back end calls (an event that arrives before it exists is dropped).
//
// Nothing else is offered: no files, processes, tray or menus.
//
// Calls go as DOM events to the relay (bridge_relay.js), which runs in a
// script world of its own, the only place that can reach the native handler.
// The relay exists only in the top frame of our own origin, so no frame and
// no other page has a way to the back end.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__FENNELSTOW__')) return;

  // Taken now, before any page script could replace them.
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const root = document;
  const pending = Object.create(null);
  let next = 0;

  listen.call(root, 'fennelstow:bridge-answer', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let answer;
    try {
      answer = parse(text);
    } catch {
      return;
    }
    const id = answer[0];
    const reply = answer[1];
    const entry = pending[id];
    if (entry === undefined || typeof reply !== 'string') return;
    delete pending[id];
    // "r" + result JSON, or "e" + error text.
    if (reply.charAt(0) === 'r') entry.resolve(reply.substring(1));
    else entry.reject(reply.substring(1));
  });

  const invoke = (name, argsJson) =>
    new Promise((resolve, reject) => {
      if (typeof name !== 'string' || typeof argsJson !== 'string') {
        reject('invalid bridge call: the name and the arguments must be texts');
        return;
      }
      const id = ++next;
      pending[id] = { resolve, reject };
      const call = new Custom('fennelstow:bridge-call', {
        detail: stringify({ id, name, args: argsJson }),
        cancelable: true,
      });
      // The relay takes a call by cancelling its event.
      if (dispatch.call(root, call)) {
        delete pending[id];
        reject('Back end unavailable');
      }
    });

  Object.defineProperty(window, '__FENNELSTOW__', {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
