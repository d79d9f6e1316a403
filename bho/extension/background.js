// Asks the host brivane_bho about every top-level http request: once before
// it goes out (by its address) and once when its headers arrive (by its
// content type). The host answers {id, cancel}; cancel means the program took
// the link. Whenever the host cannot be reached the browser goes on by
// itself, so a link is never lost.
"use strict";

const HOST = "brivane_bho";
// The host never takes an address this long; the rest of its limit is left
// to the header line.
const URL_MAX = 4096;
const HEADER_MAX = 1024;

let port = null;
let nextId = 1;
const waiting = new Map();

function connect() {
  const p = browser.runtime.connectNative(HOST);
  p.onMessage.addListener((reply) => {
    const done = waiting.get(reply.id);
    if (done) {
      waiting.delete(reply.id);
      done(reply.cancel === true);
    }
  });
  p.onDisconnect.addListener(() => {
    if (port === p) port = null;
    for (const done of waiting.values()) done(false);
    waiting.clear();
  });
  return p;
}

function ask(question) {
  return new Promise((resolve) => {
    question.id = nextId++;
    waiting.set(question.id, resolve);
    try {
      if (port === null) port = connect();
      port.postMessage(question);
    } catch (e) {
      waiting.delete(question.id);
      resolve(false);
    }
  });
}

browser.webRequest.onBeforeRequest.addListener(
  async (d) => {
    if (d.url.length > URL_MAX) return {};
    const cancel = await ask({ kind: "navigate", tab: d.tabId, request: d.requestId, url: d.url });
    return { cancel };
  },
  { urls: ["http://*/*"], types: ["main_frame"] },
  ["blocking"]
);

browser.webRequest.onHeadersReceived.addListener(
  async (d) => {
    if (d.url.length > URL_MAX) return {};
    // Only the content type travels: cookies and the rest stay in the browser.
    let headers = "";
    for (const h of d.responseHeaders || []) {
      if (h.name.toLowerCase() === "content-type" && typeof h.value === "string") {
        headers += h.name + ": " + h.value.slice(0, HEADER_MAX) + "\r\n";
      }
    }
    const cancel = await ask({ kind: "response", tab: d.tabId, request: d.requestId, url: d.url, headers });
    return { cancel };
  },
  { urls: ["http://*/*"], types: ["main_frame"] },
  ["blocking", "responseHeaders"]
);
