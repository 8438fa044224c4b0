// The Node.js peer of the WebSocket benchmarks: the session endpoint's job on the npm `ws`
// package. It logs the same events as orvantserver, one record per line through one write to
// standard error each (synchronous when standard error is a file), keeps every session it makes
// in memory, and answers nothing but "bye" to an undecodable message.
//
//   node ws_server.mjs PORT        listens on 127.0.0.1:PORT, path /conn
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] || 4300);
const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
const sessions = new Map();

let counter = 0;
let last = process.hrtime.bigint();

function pad(n, w) {
  return String(n).padStart(w, '0');
}

// One record: [number:time prefix]: message +elapsed file:line
function log(prefix, line, msg) {
  const now = process.hrtime.bigint();
  const ms = Number(now - last) / 1e6;
  last = now;
  const d = new Date();
  const time = `${d.getFullYear()}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)} ` +
    `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}`;
  const elapsed = ms < 100 ? `${ms.toFixed(2)}ms` : `${(ms / 1000).toFixed(2)}s`;
  process.stderr.write(`[\x1b[90m${counter++}\x1b[0m:\x1b[36m${time}\x1b[0m \x1b[32m${prefix}\x1b[0m]: ` +
    `${msg} \x1b[33m${elapsed}\x1b[0m \x1b[90mws_server.mjs:${line}\x1b[0m\n`);
}

function newId() {
  let s = '';
  for (let i = 0; i < 10; i++) s += letters[Math.floor(Math.random() * letters.length)];
  return s;
}

const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/conn' });

wss.on('listening', () => log('main', 41, `Listening at: 127.0.0.1:${port}`));

wss.on('connection', (ws, req) => {
  const remote = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
  log('ServeHTTP', 45, 'Receiving ws connection');
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      log('ServeHTTP', 48, 'Not a text message?');
      ws.close();
      return;
    }
    let m = {};
    try {
      m = JSON.parse(data);
    } catch (e) {
      log('ServeHTTP', 56, `Err parsing message: ${e.message}`);
      ws.send('"bye"\n');
    }
    if (m && m.op === 'newSession') {
      log('ServeHTTP', 60, 'We want a new session so');
      let id = newId();
      while (sessions.has(id)) id = newId();
      sessions.set(id, { id, clients: [ws] });
    }
  });
  ws.on('close', (code) => {
    log('ServeHTTP', 67, `Err: websocket: close ${code}`);
    log('ServeHTTP', 68, 'ws Is disconnecting');
    log('req', 69, `(${remote}) GET /conn - [200 OK]`);
  });
});
