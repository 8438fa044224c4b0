// Demo client of orvantserver's "/conn" WebSocket endpoint.
// The socket goes to the host that served this page; "?port=N" points it at port N of the same
// host instead, which shows the server refusing a page that it did not serve itself.
"use strict";

const statusView = document.getElementById("status");
const replyView = document.getElementById("reply");
const eventsView = document.getElementById("events");
const urlView = document.getElementById("url");
const buttons = {
  newSession: document.getElementById("new-session"),
  malformed: document.getElementById("malformed"),
  close: document.getElementById("close"),
  reconnect: document.getElementById("reconnect"),
};

const kMaxEvents = 50;
const kMalformed = '{"op":';

function socketUrl() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const port = new URLSearchParams(location.search).get("port");
  const host = port && /^[0-9]{1,5}$/.test(port) ? `${location.hostname}:${port}` : location.host;
  return `${scheme}//${host}/conn`;
}

function showState(state, text) {
  statusView.dataset.state = state;
  statusView.textContent = text;
  const open = state === "open";
  buttons.newSession.disabled = !open;
  buttons.malformed.disabled = !open;
  buttons.close.disabled = !open;
  buttons.reconnect.disabled = state === "open" || state === "connecting";
}

function note(text) {
  const item = document.createElement("li");
  item.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  eventsView.append(item);
  while (eventsView.childElementCount > kMaxEvents) eventsView.firstElementChild.remove();
}

// The server sends JSON values, each followed by a newline; show a string as its plain text.
function replyText(data) {
  if (typeof data !== "string") return "(binary message)";
  try {
    const value = JSON.parse(data);
    return typeof value === "string" ? value : JSON.stringify(value);
  } catch {
    return data;
  }
}

let socket = null;

function connect() {
  const url = socketUrl();
  urlView.textContent = url;
  showState("connecting", "connecting");
  let opened = false;
  const ws = new WebSocket(url);
  socket = ws;
  ws.addEventListener("open", () => {
    opened = true;
    showState("open", "open");
    note("connection open");
  });
  ws.addEventListener("message", (event) => {
    const text = replyText(event.data);
    replyView.textContent = text;
    note(`received: ${text}`);
  });
  ws.addEventListener("close", (event) => {
    if (opened) {
      showState("closed", `closed (code ${event.code})`);
      note(`connection closed, code ${event.code}`);
    } else {
      // Browsers do not tell a page why a handshake failed; the server's log does.
      showState("failed", `failed: the server refused the connection (code ${event.code})`);
      note("connection refused; see the server's log");
    }
  });
}

function send(text) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  socket.send(text);
  note(`sent: ${text}`);
}

buttons.newSession.addEventListener("click", () => send(JSON.stringify({ op: "newSession" })));
buttons.malformed.addEventListener("click", () => send(kMalformed));
buttons.close.addEventListener("click", () => {
  if (socket) socket.close(1000);
});
buttons.reconnect.addEventListener("click", connect);

connect();
