/*
 * Keeps the console's page, style sheet and script as string constants and hands them out by
 * request path, so no asset has to be read from disk. A browser that opens /console gets kPage,
 * which in turn asks for the other two by their absolute paths. From then on the script works by
 * itself: it polls the control calls under /control, follows the request log by long polling, and
 * fills the tables, which the page delivers without rows. Element ids and class names tie the
 * three constants together, so renaming one means changing it in each constant that uses it.
 */
#include "SandboxConsole.h"

namespace ky::sandbox {

namespace {

// The page names its script and style sheet; the Content-Security-Policy the server sends
// allows nothing else. Every value from the sandbox reaches the page as text (textContent),
// never as markup.
const char kPage[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kyaccount-sandbox console</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/console/console.css">
<script src="/console/console.js" defer></script>
</head>
<body>
<header>
  <h1>kyaccount-sandbox</h1>
  <span id="clock" class="muted"></span>
  <span id="status" role="status"></span>
</header>
<main>
  <section id="sessions-card">
    <h2>Live sessions</h2>
    <table id="sessions"><thead><tr><th>user</th><th>user ID</th><th>session ID</th><th>via</th><th>since</th><th></th></tr></thead><tbody></tbody></table>
    <p class="empty" id="sessions-empty">No live session.</p>
  </section>
  <section id="log-card">
    <h2>Requests <button id="log-clear" class="quiet">Empty</button></h2>
    <table id="log"><thead><tr><th>time</th><th>host</th><th>path</th><th>answer</th><th>fault</th><th>body</th></tr></thead><tbody></tbody></table>
    <p class="empty" id="log-empty">No request yet.</p>
  </section>
  <section id="accounts-card">
    <h2>Accounts</h2>
    <table id="accounts"><thead><tr><th>user</th><th>user ID</th><th>nick name</th><th>VIP</th><th>external</th><th></th></tr></thead><tbody></tbody></table>
  </section>
  <section id="faults-card">
    <h2>Faults <button id="faults-clear" class="quiet">Clear all</button></h2>
    <form id="fault-form">
      <label>server <select name="server"><option value="">any</option></select></label>
      <label>path <input name="path" placeholder="/login" size="10"></label>
      <label>kind <select name="kind">
        <option>status</option><option>error</option><option>reset</option><option>stall</option>
        <option>latency</option><option>malformed</option><option>oversized</option></select></label>
      <label>value <input name="value" size="6" placeholder="503"></label>
      <label>times <input name="count" size="4" placeholder="all"></label>
      <button type="submit">Inject</button>
    </form>
    <table id="faults"><thead><tr><th>id</th><th>server</th><th>path</th><th>fault</th><th>left</th><th>hits</th><th></th></tr></thead><tbody></tbody></table>
    <p class="empty" id="faults-empty">No fault in force.</p>
  </section>
  <section id="hosts-card">
    <h2>Hosts</h2>
    <table id="hosts"><thead><tr><th>host</th><th>port</th><th>state</th><th></th></tr></thead><tbody></tbody></table>
    <form id="clock-form">
      <label>server clock offset (s) <input name="offset" size="10" value="0"></label>
      <button type="submit">Set</button> <button type="button" id="clock-real" class="quiet">Real clock</button>
    </form>
    <p><button id="reset" class="danger">Reset the sandbox</button></p>
  </section>
</main>
</body>
</html>
)HTML";

// The script sets several of these classes while it builds rows, so they must match the names used
// in kScript. td.body pairs max-width 0 with width 100%: the cell takes what the other columns
// leave, and a long request body ends in an ellipsis instead of stretching the table; hovering
// lets it wrap. Nick names and session IDs may break at any character, because the general nowrap
// rule would make a long one widen its table. tr.fresh plays its highlight once, when a new log
// row enters the page. The raw string's CSS delimiter lets the text hold quotes and brackets
// freely.
const char kStyle[] = R"CSS(:root { --fg: #1d2330; --muted: #6b7385; --line: #dde1e8; --bg: #f5f6f8; --card: #fff;
  --accent: #2456c9; --bad: #b3261e; --good: #1b7f3b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg);
  background: var(--bg); }
header { display: flex; gap: 1rem; align-items: baseline; padding: .8rem 1.2rem; background: var(--card);
  border-bottom: 1px solid var(--line); }
h1 { font-size: 1.2rem; margin: 0; }
h2 { font-size: 1rem; margin: 0 0 .6rem; display: flex; justify-content: space-between; align-items: center; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(520px, 1fr)); gap: 1rem; padding: 1rem 1.2rem;
  align-items: start; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: .9rem 1rem;
  min-width: 0; overflow: auto; }
#log-card { grid-row: span 2; max-height: 80vh; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3rem .45rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: .8rem; text-transform: uppercase; letter-spacing: .03em; }
td.mono, .mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .82rem; }
td, th { white-space: nowrap; }
td.body { max-width: 0; width: 100%; overflow: hidden; text-overflow: ellipsis; }
td.nick, td.session-id { white-space: normal; word-break: break-all; }
td.body:hover { white-space: normal; word-break: break-all; }
tr.fresh { animation: fresh 1.5s ease-out; }
@keyframes fresh { from { background: #fff4c2; } to { background: transparent; } }
.ok { color: var(--good); } .bad { color: var(--bad); } .muted { color: var(--muted); }
.empty { color: var(--muted); margin: .5rem 0 0; }
button { font: inherit; padding: .2rem .7rem; border: 1px solid var(--accent); border-radius: 5px;
  background: var(--accent); color: #fff; cursor: pointer; }
button.quiet { background: transparent; color: var(--accent); }
button.danger { background: var(--bad); border-color: var(--bad); }
button:disabled { opacity: .5; cursor: default; }
form { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; margin: 0 0 .6rem; }
label { color: var(--muted); font-size: .85rem; }
input, select { font: inherit; padding: .15rem .3rem; border: 1px solid var(--line); border-radius: 4px; }
#status { margin-left: auto; }
)CSS";

// Two loops run side by side: refresh, at load, every three seconds and after each act, and
// pollLog, which keeps one log request open. fill compares the JSON of its data with what it last
// drew; the sessions table adds canPush as `also`, so a change in the available calls redraws the
// kick-out buttons even when no session changed. rank sorts hosts by their place in `order`, which
// has 13 names: control gives (0 + 14) % 14 = 0, daytime gives 12, and an unlisted name, whose
// indexOf is -1, gives 13 and comes last.
const char kScript[] = R"JS('use strict';
// The sandbox's console: reads and drives the control API of the server that served it.
// Every value is put in the page as text, never as markup.

const state = { lastLog: 0, calls: [], shown: {} };

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  const r = await fetch(path, init);
  let answer = {};
  try { answer = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error(answer.error || ('HTTP ' + r.status));
  return answer;
}

function say(text, bad) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.className = bad ? 'bad' : 'ok';
}

async function act(what, method, path, body) {
  try {
    await call(method, path, body);
    say(what);
  } catch (e) {
    say(what + ': ' + e.message, true);
  }
  refresh();
}

// Tables are rebuilt only when what they show changed, so a row stays put under the pointer.
function fill(id, data, rowOf, also) {
  const key = JSON.stringify([data, also]);
  if (state.shown[id] === key) return;
  state.shown[id] = key;
  const rows = data.map(rowOf);
  const body = document.querySelector('#' + id + ' tbody');
  body.replaceChildren(...rows);
  const empty = document.getElementById(id + '-empty');
  if (empty) empty.hidden = rows.length > 0;
}

function clockText(ms) { return new Date(ms).toLocaleTimeString([], { hour12: false }); }
function time(seconds) { return clockText(seconds * 1000); }

function canPush() { return state.calls.some((c) => c.startsWith('POST /control/channel/push')); }

async function refreshSessions() {
  const { sessions } = await call('GET', '/control/sessions');
  const push = canPush();
  fill('sessions', sessions, (s) => el('tr', { 'data-session': s.sessionID },
    el('td', {}, s.userName), el('td', { class: 'mono' }, s.userID),
    el('td', { class: 'mono session-id' }, s.sessionID), el('td', {}, s.via),
    el('td', {}, time(s.created)),
    el('td', {},
      el('button', { class: 'revoke', title: 'the client\'s next request with it is refused',
        onclick: () => act('session revoked', 'DELETE', '/control/sessions/' + encodeURIComponent(s.sessionID)) },
        'Revoke'),
      ...(push ? [' ', el('button', { class: 'quiet kickout',
        onclick: () => act('kick-out pushed', 'POST', '/control/channel/push', { userID: s.userID, type: 'kickout' }) },
        'Kick out')] : []))), push);
}

async function refreshAccounts() {
  const { accounts } = await call('GET', '/control/accounts');
  fill('accounts', accounts, (a) => el('tr', {},
    el('td', {}, a.userName), el('td', { class: 'mono' }, a.userID), el('td', { class: 'nick' }, a.nickName),
    el('td', {}, a.vipList.map((v) => v.vasid).join(', ')),
    el('td', {}, a.third.map((t) => t.thirdType + '/' + t.thirdID).join(', ')),
    el('td', {}, el('button', { class: 'quiet',
      title: 'the next password logins must carry this code',
      onclick: () => {
        const code = window.prompt('Verification code ' + a.userName + ' must type', '1234');
        if (code !== null) act('code demanded', 'POST', '/control/captcha', { userName: a.userName, code });
      } }, 'Demand code'))));
}

function faultText(f) {
  switch (f.kind) {
    case 'status': return 'HTTP ' + f.status;
    case 'error': return 'error ' + f.code;
    case 'latency': case 'stall': return f.kind + ' ' + f.ms + ' ms';
    case 'oversized': return 'oversized ' + f.bytes + ' bytes';
    default: return f.kind;
  }
}

async function refreshFaults() {
  const { faults } = await call('GET', '/control/faults');
  fill('faults', faults, (f) => el('tr', {},
    el('td', {}, f.id), el('td', {}, f.server || 'any'), el('td', { class: 'mono' }, f.path || 'any'),
    el('td', {}, faultText(f)), el('td', {}, f.remaining < 0 ? 'until cleared' : f.remaining),
    el('td', {}, f.hits),
    el('td', {}, el('button', { class: 'quiet clear-fault',
      onclick: () => act('fault cleared', 'DELETE', '/control/faults/' + f.id) }, 'Clear'))));
}

async function refreshHosts() {
  const about = await call('GET', '/control');
  state.calls = about.calls;
  const order = ['control', 'login1', 'login2', 'login3', 'portal', 'stat', 'channel1', 'channel2',
    'channel3', 'picture', 'update', 'avatar', 'daytime'];
  const rank = (name) => (order.indexOf(name) + order.length + 1) % (order.length + 1);
  const hosts = Object.entries(about.hosts).sort((a, b) => rank(a[0]) - rank(b[0]));
  const select = document.querySelector('#fault-form select[name=server]');
  if (select.options.length === 1) {
    for (const [name] of hosts)
      if (name !== 'control' && name !== 'daytime') select.append(el('option', { value: name }, name));
  }
  fill('hosts', hosts, ([name, h]) => el('tr', {},
    el('td', {}, name), el('td', { class: 'mono' }, h.port),
    el('td', { class: h.running ? 'ok' : 'bad' }, h.running ? 'running' : 'stopped'),
    el('td', {}, name === 'control' || name === 'daytime' ? '' : el('button', { class: 'quiet',
      onclick: () => act(name + (h.running ? ' stopped' : ' started'), 'POST',
        '/control/hosts/' + name + (h.running ? '/stop' : '/start')) }, h.running ? 'Stop' : 'Start'))));
  const clock = await call('GET', '/control/clock');
  document.getElementById('clock').textContent = 'server clock ' + new Date(clock.time * 1000).toISOString() +
    (clock.offset ? ' (offset ' + clock.offset + ' s)' : '');
}

// The hosts first: the list of control calls decides which buttons the other tables get.
function refresh() {
  refreshHosts()
    .then(() => Promise.all([refreshSessions(), refreshAccounts(), refreshFaults()]))
    .catch((e) => say('the sandbox does not answer: ' + e.message, true));
}

function logRow(e) {
  const answer = e.status === 0 ? 'dropped' : e.status + (e.code !== '' ? ' / ' + e.code : '');
  const good = e.status === 200 && (e.code === '' || e.code === '0');
  return el('tr', { class: 'fresh', 'data-path': e.path },
    el('td', {}, clockText(e.timeMs)), el('td', {}, e.host),
    el('td', { class: 'mono' }, e.method + ' ' + e.path),
    el('td', { class: good ? 'ok' : 'bad' }, answer), el('td', {}, e.fault),
    el('td', { class: 'mono body', title: e.body }, e.body));
}

// Long polling: each answer comes as soon as a request arrives (or after ten seconds).
async function pollLog() {
  for (;;) {
    try {
      const log = await call('GET', '/control/log?after=' + state.lastLog + '&wait=10000&limit=200');
      if (log.last < state.lastLog) state.lastLog = 0;  // emptied meanwhile
      if (log.entries.length) {
        const body = document.querySelector('#log tbody');
        for (const e of log.entries) body.prepend(logRow(e));
        while (body.rows.length > 300) body.deleteRow(-1);
        document.getElementById('log-empty').hidden = true;
        refreshSessions().catch(() => {});
      }
      state.lastLog = Math.max(state.lastLog, log.last);
    } catch (e) {
      say('the sandbox does not answer: ' + e.message, true);
      await new Promise((r) => setTimeout(r, 2000));
    }
  }
}

document.getElementById('fault-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  const wanted = { kind: f.get('kind') };
  if (f.get('server')) wanted.server = f.get('server');
  if (f.get('path')) wanted.path = f.get('path');
  const value = f.get('value').trim();
  const member = { status: 'status', error: 'code', latency: 'ms', stall: 'ms', oversized: 'bytes' }[wanted.kind];
  if (member && value !== '') wanted[member] = Number(value);
  if (f.get('count').trim() !== '') wanted.count = Number(f.get('count'));
  act('fault injected', 'POST', '/control/faults', wanted);
});
document.getElementById('faults-clear').addEventListener('click', () => act('faults cleared', 'DELETE', '/control/faults'));
document.getElementById('log-clear').addEventListener('click', () => {
  document.querySelector('#log tbody').replaceChildren();
  act('log emptied', 'DELETE', '/control/log');
});
document.getElementById('clock-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act('clock set', 'POST', '/control/clock', { offset: Number(new FormData(ev.target).get('offset')) });
});
document.getElementById('clock-real').addEventListener('click', () => act('real clock', 'POST', '/control/clock', {}));
document.getElementById('reset').addEventListener('click', () => {
  if (window.confirm('Back to the start accounts, with no sessions, faults or log?')) {
    document.querySelector('#log tbody').replaceChildren();
    act('sandbox reset', 'POST', '/control/reset', {});
  }
});

refresh();
setInterval(refresh, 3000);
pollLog();
)JS";

}  // namespace

// The path is compared whole, so it must come without its query: "/console?x=1" matches nothing.
// On a match both outputs are overwritten, the body with a copy of the constant that then belongs
// to the caller. On false neither output is touched. The function reads constants and writes to
// its arguments alone, so concurrent calls need no lock as long as each passes its own strings.
bool ConsoleAsset(const std::string& path, std::string& body, std::string& contentType) {
    // Both spellings get the page directly, without a redirect. That works because kPage names its
    // assets by absolute paths: a relative "console.css" would resolve to /console.css from
    // "/console" but to /console/console.css from "/console/", and the first of these is not
    // served here.
    if (path == "/console" || path == "/console/") {
        // fill(id, ...) in the script looks up the body of the table with that id and, where the
        // page has one, a paragraph named id plus "-empty" that shows while there are no rows;
        // accounts and hosts do without it. The script attaches its listeners as soon as it runs,
        // so `defer` in the page is needed to hold it back until the document is parsed. If a form
        // or button it looks up were missing, the script would stop with an error at that line,
        // before its first refresh.
        body = kPage;
        // The page repeats the charset in a meta tag, but the style sheet and the script carry no
        // such mark, so for them the type set here is where it is stated.
        contentType = "text/html; charset=utf-8";
    } else if (path == "/console/console.css") {
        // The grid places cards of at least 520 pixels side by side as the window allows. The log
        // card spans two grid rows and scrolls inside 80vh, so a full log of 300 rows does not
        // push the other cards far down the page.
        body = kStyle;
        // The type has to be text/css: a page with a doctype runs in standards mode, where
        // browsers ignore a style sheet sent as another type, and the console would appear
        // unstyled.
        contentType = "text/css; charset=utf-8";
    } else if (path == "/console/console.js") {
        // pollLog asks for entries after state.lastLog and waits up to 10000 ms, within the 25000
        // the log call accepts. An answer whose `last` is below lastLog means the log was emptied:
        // with lastLog 40 and `last` 3, lastLog drops to 0 and the final max makes it 3. New rows
        // go on top and the oldest are cut beyond 300, which bounds the table in a console left
        // open. Entries also trigger refreshSessions, so a login shows without waiting for the
        // next round. A failed call pauses two seconds, or an unreachable server would be asked in
        // a tight loop.
        body = kScript;
        // The script's fault form sends its value under the member that fits the chosen kind:
        // latency with 500 becomes {"kind": "latency", "ms": 500}. The kinds reset and malformed
        // have no such member, so a value typed for them is left out, as are an empty server, path
        // or count.
        contentType = "text/javascript; charset=utf-8";
    } else {
        // A new asset needs its own branch above as well as its mention in the page; until then
        // its path ends here.
        return false;
    }
    return true;
}

}  // namespace ky::sandbox
